import copy
import inspect
import re

import pydantic
import pytest

from mirovex.core.tools.http_tool import parser as parser_module
from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P
from mirovex.core.tools.http_tool.tool_bundle import ApiToolBundle
from mirovex.core.tools.http_tool.tool_entities import ToolParameter

PT = ToolParameter.ToolParameterType
PF = ToolParameter.ToolParameterForm
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def doc(paths, servers=None, **extra):
    d = {"info": {}, "servers": servers if servers is not None else [{"url": "http://h"}], "paths": paths}
    d.update(extra)
    return d


def params(bundle):
    return [(p.name, p.type, p.required, p.default, p.llm_description, p.human_description.en_US)
            for p in bundle.parameters]


def test_module_and_class_layout():
    names = [n for n in vars(parser_module) if not n.startswith("__")]
    assert names == ["re", "uuid", "Any", "Dict", "List", "Tuple", "Optional", "json_dumps", "json_loads",
                     "JSONDecodeError", "json", "get", "YAMLError", "safe_load", "MultilingualText",
                     "ToolParameter", "ApiToolBundle", "parser_tool", "ApiBasedToolSchemaParser",
                     "parser_tool_from_path"]
    methods = [n for n, v in vars(P).items() if isinstance(v, staticmethod)]
    assert methods == ["parse_openapi_to_tool_bundle", "_parse_request_body", "_parse_responses",
                       "_resolve_reference", "_get_property_type_flag", "_generate_operation_id",
                       "_get_tool_parameter_type", "parse_openapi_yaml_to_tool_bundle", "parse_swagger_to_openapi",
                       "parse_openai_plugin_json_to_tool_bundle", "auto_parse_to_tool_bundle"]
    assert P.__doc__ == "Parser for API-based tool schemas"
    assert P.__bases__ == (object,)
    sig = inspect.signature(P.parse_openapi_to_tool_bundle)
    assert str(sig).startswith("(openapi: dict, extra_info: Optional[dict] = None, warning: Optional[dict] = None)")
    assert P.parse_openapi_to_tool_bundle.__doc__.startswith("Parse OpenAPI specification to tool bundles.")
    assert P._resolve_reference.__doc__ == "Resolve a JSON reference"
    assert inspect.isfunction(P.auto_parse_to_tool_bundle)


def test_petstore_bundles(petstore):
    extra, warning = {"seen": 1}, {"seen": 1}
    bundles = P.parse_openapi_to_tool_bundle(petstore, extra_info=extra, warning=warning)
    assert [(b.method, b.server_url, b.operation_id, b.summary) for b in bundles] == [
        ("get", "https://api.example.com/v1/pets", "listPets", "List all pets"),
        ("post", "https://api.example.com/v1/pets", "pets_post", "Create a pet"),
        ("get", "https://api.example.com/v1/pets/{petId}", "petspetId_get", None),
    ]
    assert all(isinstance(b, ApiToolBundle) and b.author == "" and b.icon is None for b in bundles)
    assert extra == {"seen": 1, "description": "A pet store"}
    assert warning == {"seen": 1}

    assert params(bundles[0]) == [
        ("limit", PT.NUMBER, False, 20.0, "How many", "How many"),
        ("tag", PT.STRING, False, '["a", "b"]', None, ""),
    ]
    assert params(bundles[1]) == [
        ("name", PT.STRING, True, None, "The name", "The name"),
        ("age", PT.NUMBER, False, 0, "", ""),
        ("weight", PT.FLOAT, False, None, "", ""),
        ("tags", PT.STRING, False, '["x"]', "", ""),
        ("meta", PT.STRING, False, '{"k": 1}', "", ""),
    ]
    assert [(r.name, r.type, r.required) for r in bundles[1].returns] == [("id", PT.STRING, False),
                                                                         ("name", PT.STRING, False)]
    assert bundles[0].returns == [] and bundles[2].returns == []
    assert params(bundles[2]) == [("petId", PT.STRING, True, None, None, "")]
    for p in bundles[0].parameters + bundles[1].parameters + bundles[1].returns:
        assert p.form is PF.LLM and p.label.en_US == p.label.zh_Hans == p.name

    # Writes into the caller's document: ids, resolved body schemas and parameters.
    post = petstore["paths"]["/pets"]["post"]
    assert post["operationId"] == "pets_post"
    assert post["requestBody"]["content"]["application/json"]["schema"] is petstore["components"]["schemas"]["NewPet"]
    assert post["responses"]["200"]["content"]["application/json"]["schema"] is petstore["components"]["schemas"]["Pet"]
    get = petstore["paths"]["/pets"]["get"]
    assert get["parameters"][1] is petstore["components"]["parameters"]["Tag"]
    assert bundles[1].openapi == post
    # A second parse reads what the first one wrote.
    again = P.parse_openapi_to_tool_bundle(petstore)
    assert [b.operation_id for b in again] == ["listPets", "pets_post", "petspetId_get"]
    assert [params(b) for b in again] == [params(b) for b in bundles]


@pytest.mark.parametrize("given", [None, {}])
def test_empty_dictionaries_are_replaced(given, petstore):
    petstore["paths"]["/pets"]["get"]["parameters"].append({"name": "limit"})
    extra, warning = given, (None if given is None else {})
    P.parse_openapi_to_tool_bundle(petstore, extra_info=extra, warning=warning)
    assert extra == given and warning == given


def test_duplicated_parameters_warning():
    d = doc({"/a": {"post": {
        "parameters": [{"name": "id"}, {"name": "q"}, {"name": "q"}],
        "requestBody": {"content": {"application/json": {"schema": {"properties": {"id": {}}}}}},
    }}})
    warning = {"x": 0}
    bundles = P.parse_openapi_to_tool_bundle(d, warning=warning)
    assert [p.name for p in bundles[0].parameters] == ["id", "q", "q", "id"]
    # The last duplicated name in order of first appearance is reported.
    assert warning["duplicated_parameter"] == "Parameter q is duplicated."


@pytest.mark.parametrize(
    "url, path, expected",
    [("http://h/", "/pets", "http://h//pets"), ("/api", "/pets", "/api/pets"),
     ("https://{region}.x.com", "/p", "https://{region}.x.com/p")],
)
def test_server_url_is_plain_concatenation(url, path, expected):
    bundles = P.parse_openapi_to_tool_bundle(doc({path: {"get": {}}}, servers=[{"url": url}]))
    assert bundles[0].server_url == expected


def test_operation_selection_and_order():
    d = doc({
        "/a": {"post": {}, "trace": {}, "GET": {}, "get": {}, "x-other": {}, "options": {}},
        "/only-params": {"parameters": [], "summary": "s"},
        "/ref": {"$ref": "#/x"},
    })
    assert [b.method for b in P.parse_openapi_to_tool_bundle(d)] == ["get", "post", "options", "trace"]
    assert P.parse_openapi_to_tool_bundle(doc({})) == []


@pytest.mark.parametrize(
    "operation, summary",
    [({"description": "", "summary": "s"}, "s"), ({}, None), ({"description": "d", "summary": "s"}, "d"),
     ({"description": None}, None)],
)
def test_summary_choice(operation, summary):
    assert P.parse_openapi_to_tool_bundle(doc({"/a": {"get": operation}}))[0].summary == summary


def test_generated_operation_ids():
    d = doc({"/pets": {"get": {}}, "/pets/": {"get": {}}, "/": {"delete": {}}, "/ü.x/{a b}": {"get": {}}})
    ids = [b.operation_id for b in P.parse_openapi_to_tool_bundle(d)]
    assert ids[:2] == ["pets_get", "pets_get"]
    assert re.fullmatch(UUID + "_delete", ids[2])
    assert ids[3] == "xab_get"
    assert all("operationId" in op for item in d["paths"].values() for op in item.values())


@pytest.mark.parametrize(
    "path, method, expected",
    [("/pets/{petId}", "get", "petspetId_get"), ("/api/users.list", "post", "apiuserslist_post"),
     ("//items", "get", "items_get"), ("/a_b-c", "put", "a_b-c_put")],
)
def test_generate_operation_id(path, method, expected):
    assert P._generate_operation_id(path, method) == expected


def test_generate_operation_id_random_for_empty_path():
    a, b = P._generate_operation_id("", "get"), P._generate_operation_id("/", "get")
    assert re.fullmatch(UUID + "_get", a) and re.fullmatch(UUID + "_get", b) and a != b


def test_reference_parameters_resolved_one_level():
    d = doc({"/a": {"get": {"parameters": [{"$ref": "#/components/parameters/P"}]}}},
            components={"parameters": {"P": {"name": "p", "description": "d", "schema": {"type": "boolean"}},
                                       "R": {"$ref": "#/components/parameters/P"}}})
    bundle = P.parse_openapi_to_tool_bundle(d)[0]
    assert params(bundle) == [("p", PT.BOOLEAN, False, None, "d", "d")]
    d["paths"]["/a"]["get"]["parameters"] = [{"$ref": "#/components/parameters/R"}]
    with pytest.raises(KeyError) as info:
        P.parse_openapi_to_tool_bundle(d)
    assert info.value.args == ("name",)
    d["paths"]["/a"]["get"]["parameters"] = [{"$ref": "#/components/parameters/Missing"}]
    with pytest.raises(KeyError) as info:
        P.parse_openapi_to_tool_bundle(d)
    assert info.value.args == ("Missing",)


@pytest.mark.parametrize(
    "parameter, expected",
    [
        ({"name": "a"}, ("a", PT.STRING, False, None, None, "")),
        ({"name": "a", "type": "integer", "schema": {"type": "boolean"}}, ("a", PT.NUMBER, False, None, None, "")),
        ({"name": "a", "schema": {"type": "array"}}, ("a", PT.STRING, False, None, None, "")),
        ({"name": "a", "default": 5, "schema": {}}, ("a", PT.STRING, False, None, None, "")),
        ({"name": "a", "required": True, "schema": {"default": "x"}}, ("a", PT.STRING, True, "x", None, "")),
        ({"name": "a", "description": "", "schema": {"default": None}}, ("a", PT.STRING, False, None, "", "")),
    ],
)
def test_operation_parameter(parameter, expected):
    bundle = P.parse_openapi_to_tool_bundle(doc({"/a": {"get": {"parameters": [parameter]}}}))[0]
    assert params(bundle) == [expected]


def test_request_body_and_responses_edge_cases():
    shared = {"required": ["a", "ghost"], "properties": {"a": {"type": "bool"}, "b": {"type": "boolean"}}}
    d = doc({"/a": {"post": {
        "requestBody": {"content": {"x/a": {}, "x/b": {"schema": shared}, "x/c": {"schema": shared},
                                    "x/d": {"schema": {"type": "array", "items": {"properties": {"n": {}}}}}}},
        "responses": {200: {"content": {"x": {"schema": shared}}}, "201": {"content": {"x": {"schema": shared}}}},
    }, "put": {
        "requestBody": {"$ref": "#/components/requestBodies/B"},
        "responses": {"200": {"content": {"x": {"schema": {"$ref": "#/components/schemas/Ref"}}}}},
    }}}, components={"schemas": {"Ref": {"$ref": "#/components/schemas/Real"},
                                 "Real": {"properties": {"r": {}}}}})
    post, put = P.parse_openapi_to_tool_bundle(d)
    assert [(p.name, p.type, p.required) for p in post.parameters] == [
        ("a", PT.BOOL, True), ("b", PT.BOOLEAN, False), ("a", PT.BOOL, True), ("b", PT.BOOLEAN, False)]
    assert post.returns == []  # integer 200 and 201 are not looked at
    assert put.parameters == [] and put.returns == []
    # A reference to a reference is stored as it is, unresolved further.
    assert d["paths"]["/a"]["put"]["responses"]["200"]["content"]["x"]["schema"] == {
        "$ref": "#/components/schemas/Real"}


def test_response_types_differ_only_for_short_names():
    props = {n: {"type": n} for n in ["string", "number", "integer", "boolean", "int", "bool", "float", "array"]}
    d = doc({"/a": {"post": {"requestBody": {"content": {"j": {"schema": {"properties": props}}}},
                              "responses": {"200": {"content": {"j": {"schema": {"properties": props}}}}}}}})
    b = P.parse_openapi_to_tool_bundle(d)[0]
    assert [p.type for p in b.parameters] == [PT.STRING, PT.NUMBER, PT.NUMBER, PT.BOOLEAN, PT.INT, PT.BOOL,
                                              PT.FLOAT, PT.STRING]
    assert [p.type for p in b.returns] == [PT.STRING, PT.NUMBER, PT.NUMBER, PT.BOOLEAN, PT.STRING, PT.STRING,
                                           PT.STRING, PT.STRING]


@pytest.mark.parametrize(
    "ref, expected",
    [("#", "ROOT"), ("nohash", "ROOT"), ("#/a/b~1c", 1), ("other.json#/a/", 2), ("#/a/x/y", 3)],
)
def test_resolve_reference(ref, expected):
    root = {"a": {"b~1c": 1, "": 2, "x": {"y": 3}}}
    result = P._resolve_reference(ref, root)
    assert (result is root) if expected == "ROOT" else (result == expected)


@pytest.mark.parametrize(
    "ref, root, error",
    [("#/a/0", {"a": [1]}, TypeError), ("#/a/b", {"a": "text"}, TypeError), ("#/zz", {}, KeyError),
     (5, {}, AttributeError)],
)
def test_resolve_reference_errors(ref, root, error):
    with pytest.raises(error):
        P._resolve_reference(ref, root)


@pytest.mark.parametrize(
    "parameter, expected",
    [({"type": "integer"}, PT.NUMBER), ({"schema": {"type": "boolean"}}, PT.BOOLEAN),
     ({"type": "string", "schema": {"type": "integer"}}, PT.STRING), (None, None), ({}, None),
     ({"type": "array"}, None), ({"type": "INTEGER"}, None), ({"type": "int"}, None), ({"schema": {}}, None)],
)
def test_get_tool_parameter_type(parameter, expected):
    assert P._get_tool_parameter_type(parameter) is expected


@pytest.mark.parametrize(
    "type_str, expected",
    [("int", PT.INT), ("bool", PT.BOOL), ("number", PT.NUMBER), ("float", PT.FLOAT), ("string", PT.STRING),
     ("integer", PT.STRING), ("boolean", PT.STRING), (None, PT.STRING), (3, PT.STRING)],
)
def test_get_property_type_flag(type_str, expected):
    assert P._get_property_type_flag(type_str) is expected


@pytest.mark.parametrize("bad", [["string"], {"t": 1}])
def test_type_mappings_reject_unhashable(bad):
    with pytest.raises(TypeError):
        P._get_property_type_flag(bad)
    with pytest.raises(TypeError):
        P._get_tool_parameter_type({"type": bad})
    with pytest.raises(TypeError):
        P._get_tool_parameter_type({"schema": None})


def test_methods_call_each_other_through_the_class(monkeypatch, petstore):
    seen = []

    def marker(parameter):
        seen.append(parameter.get("name"))
        return PT.FILE

    monkeypatch.setattr(P, "_get_tool_parameter_type", staticmethod(marker))
    monkeypatch.setattr(P, "_generate_operation_id", staticmethod(lambda path, method: f"id:{method}:{path}"))
    bundles = P.parse_openapi_to_tool_bundle(petstore)
    assert all(p.type is PT.FILE for b in bundles for p in b.parameters + b.returns)
    assert seen[:2] == ["limit", "tag"]
    assert bundles[1].operation_id == "id:post:/pets"


@pytest.mark.parametrize(
    "mutate, error, args",
    [
        (lambda d: d.pop("info"), KeyError, ("info",)),
        (lambda d: d.pop("servers"), KeyError, ("servers",)),
        (lambda d: d.pop("paths"), KeyError, ("paths",)),
        (lambda d: d.update(servers=[{}]), KeyError, ("url",)),
        (lambda d: d.update(servers=None), TypeError, None),
        (lambda d: d.update(paths=[]), AttributeError, None),
        (lambda d: d["paths"]["/a"].update(get=None), TypeError, None),
        (lambda d: d["paths"]["/a"]["get"].update(parameters=[{"in": "query"}]), KeyError, ("name",)),
        (lambda d: d["paths"]["/a"]["get"].update(parameters=[{"name": "n", "type": ["string"]}]), TypeError, None),
        (lambda d: d["paths"]["/a"]["get"].update(parameters=[{"name": "n", "description": 5}]),
         pydantic.ValidationError, None),
        (lambda d: d["paths"]["/a"]["get"].update(requestBody=None), TypeError, None),
        (lambda d: d["paths"]["/a"]["get"].update(requestBody={"content": {"j": {"schema": []}}}),
         AttributeError, None),
        (lambda d: d["paths"]["/a"]["get"].update(
            requestBody={"content": {"j": {"schema": {"properties": None}}}}), AttributeError, None),
        (lambda d: d["paths"]["/a"]["get"].update(
            requestBody={"content": {"j": {"schema": {"required": None, "properties": {"p": {}}}}}}),
         TypeError, None),
        (lambda d: d["paths"]["/a"]["get"].update(
            requestBody={"content": {"j": {"schema": {"properties": {"p": "text"}}}}}), AttributeError, None),
        (lambda d: d["paths"]["/a"]["get"].update(responses={"200": {"content": {"j": {"schema": {
            "$ref": "#/nowhere"}}}}}), KeyError, ("nowhere",)),
        (lambda d: d["paths"]["/a"]["get"].update(responses={"200": 5}), TypeError, None),
    ],
)
def test_failures(mutate, error, args):
    d = doc({"/a": {"get": {}}})
    mutate(d)
    with pytest.raises(error) as info:
        P.parse_openapi_to_tool_bundle(d)
    if args is not None:
        assert info.value.args == args


def test_empty_servers_after_description_and_effects_kept():
    extra = {"k": 1}
    with pytest.raises(ValueError) as info:
        P.parse_openapi_to_tool_bundle({"info": {"description": None}, "servers": [], "paths": {}}, extra_info=extra)
    assert str(info.value) == "No server found in the OpenAPI specification."
    assert extra == {"k": 1, "description": None}

    d = doc({"/a": {"get": {}}, "/b": {"get": {"parameters": [{}]}}})
    with pytest.raises(KeyError):
        P.parse_openapi_to_tool_bundle(d)
    assert d["paths"]["/a"]["get"]["operationId"] == "a_get"
    assert "operationId" not in d["paths"]["/b"]["get"]
