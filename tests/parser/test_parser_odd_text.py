"""Any text the interpreter allows, lone surrogates included, through the parser's entry points: each
case gives the result or the exception that Python's own string handling gives (f-strings, str() of
the caught error), and the texts come back as the very strings of the document."""
import json

import pytest
import yaml

from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P

ODD = ["\ud800", "\udcff", "a\udc80b", "\x00", "données", "\U0001F600", "{name}"]


def openapi(operation, path="/p"):
    return {"info": {}, "servers": [{"url": "http://h"}], "paths": {path: {"get": operation}}}


def two_parameters(s):
    # One query and one header parameter with the same name.
    return openapi({"parameters": [{"name": s, "in": "query"}, {"name": s, "in": "header"}]})


def duplicated(s):
    warning = {"k": 0}
    bundles = P.parse_openapi_to_tool_bundle(two_parameters(s), None, warning)
    parameter = bundles[0].parameters[1]
    return warning, parameter.name, parameter.label.to_dict(), parameter.name is s and parameter.label.en_US is s


def swagger_summary(s):
    warning = {"k": 0}
    converted = P.parse_swagger_to_openapi({"servers": [{"url": "u"}], "paths": {"/" + s: {"get": {"operationId": "o"}}}},
                                           None, warning)
    return warning, list(converted["paths"])


def swagger_no_operation_id(s):
    P.parse_swagger_to_openapi({"servers": [{"url": "u"}], "paths": {"/" + s: {s: {}}}})


def auto(text):
    warning, extra = {"k": 0}, {"k": 0}
    bundles, kind = P.auto_parse_to_tool_bundle(text, extra, warning)
    return kind, warning, extra["description"], [p.name for p in bundles[0].parameters]


def auto_document(s):
    document = two_parameters(s)
    document["info"]["description"] = s
    return document


def missing_reference(s):
    document = openapi({"parameters": [{"$ref": "#/" + s}]})
    P.auto_parse_to_tool_bundle(json.dumps(document))


def neither_json_nor_yaml(text):
    errors = []
    for load, error in ((json.loads, json.JSONDecodeError), (yaml.safe_load, yaml.YAMLError)):
        try:
            load(text)
        except error as e:
            errors.append(e)
    json_error, yaml_error = errors
    return ValueError(f"Invalid API schema, schema is neither JSON nor YAML. JSON error: {json_error}, "
                      f"YAML error: {yaml_error}")


# (entry point, what Python string handling gives for the text s)
CASES = [
    pytest.param(duplicated,
                 lambda s: ({"k": 0, "duplicated_parameter": f"Parameter {s} is duplicated."}, s,
                            {"zh_Hans": s, "en_US": s}, True),
                 id="duplicated parameter"),
    pytest.param(swagger_summary,
                 lambda s: ({"k": 0, "missing_summary": f"No summary or description found in operation get /{s}."},
                            ["/" + s]),
                 id="swagger missing summary"),
    pytest.param(swagger_no_operation_id,
                 lambda s: ValueError(f"No operationId found in operation {s} /{s}."),
                 id="swagger missing operation id"),
    pytest.param(lambda s: auto(json.dumps(auto_document(s))),
                 lambda s: ("openapi", {"k": 0, "duplicated_parameter": f"Parameter {s} is duplicated."}, s, [s, s]),
                 id="auto parse, escaped JSON"),
    pytest.param(lambda s: auto(json.dumps(auto_document(s), ensure_ascii=False)),
                 lambda s: ("openapi", {"k": 0, "duplicated_parameter": f"Parameter {s} is duplicated."}, s, [s, s]),
                 id="auto parse, raw JSON text"),
    pytest.param(lambda s: P._generate_operation_id("/x" + s + "y", s),
                 lambda s: "x" + "".join(c for c in s if c.isascii() and (c.isalnum() or c in "_-")) + "y_" + s,
                 id="generated operation id"),
    pytest.param(lambda s: P._resolve_reference("#/" + s, {s: {"k": s}}), lambda s: {"k": s}, id="reference"),
    pytest.param(missing_reference,
                 lambda s: ValueError(f"Invalid API schema. OpenAPI error: {KeyError(s)}, "
                                      f"Swagger error: No operationId found in operation get /p., "
                                      f"OpenAI plugin error: Invalid OpenAI plugin JSON."),
                 id="all attempts fail on a missing reference"),
    pytest.param(lambda s: P.auto_parse_to_tool_bundle("[" + s), lambda s: neither_json_nor_yaml("[" + s),
                 id="neither JSON nor YAML"),
]


@pytest.mark.parametrize("s", ODD, ids=ascii)
@pytest.mark.parametrize("call, python", CASES)
def test_odd_text_as_python_gives_it(call, python, s):
    expected = python(s)
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as caught:
            call(s)
        assert str(caught.value) == str(expected)
    else:
        assert call(s) == expected
