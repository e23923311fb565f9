import json
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import yaml

from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P
from mirovex.core.tools.http_tool.parser import parser_tool, parser_tool_from_path
from mirovex.utils.file_db import AgentFileDB

from parser_documents import PETSTORE

OPENAPI_YAML = """
openapi: 3.0.0
info: {title: t, description: yaml doc}
servers: [{url: "http://h"}]
paths:
  /a:
    get:
      operationId: getA
      parameters: [{name: q, in: query, schema: {type: integer}}]
"""


class DocumentServer:
    """A local HTTP server answering every GET with a scripted status and body."""

    def __init__(self):
        self.status, self.body, self.requests = 200, "", []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append((self.path, dict(self.headers)))
                data = outer.body.encode()
                self.send_response(outer.status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


@pytest.fixture
def server():
    s = DocumentServer()
    try:
        yield s
    finally:
        s.close()


def manifest(url, kind="openapi"):
    return json.dumps({"schema_version": "v1", "api": {"type": kind, "url": url}})


# ---------------------------------------------------------------- YAML text


@pytest.mark.parametrize("text", ["", "   \n", "null", "# comment only\n"])
def test_yaml_that_loads_as_none(text):
    with pytest.raises(ValueError) as info:
        P.parse_openapi_yaml_to_tool_bundle(text)
    assert str(info.value) == "Invalid OpenAPI YAML."


def test_yaml_equals_mapping_parse_and_errors():
    extra = {"k": 0}
    from_yaml = P.parse_openapi_yaml_to_tool_bundle(OPENAPI_YAML, extra_info=extra)
    from_map = P.parse_openapi_to_tool_bundle(yaml.safe_load(OPENAPI_YAML))
    assert [b.model_dump() for b in from_yaml] == [b.model_dump() for b in from_map]
    assert extra["description"] == "yaml doc"
    with pytest.raises(yaml.YAMLError):
        P.parse_openapi_yaml_to_tool_bundle("a: [1,")
    with pytest.raises(TypeError):
        P.parse_openapi_yaml_to_tool_bundle("- a list")


# ---------------------------------------------------------------- Swagger


def swagger(**over):
    d = {
        "swagger": "2.0",
        "info": {"title": "T", "description": "D", "version": "2"},
        "host": "ignored.example.com",
        "servers": [{"url": "http://h"}],
        "paths": {"/a": {"get": {"operationId": "ga", "summary": "s", "parameters": [{"name": "q", "in": "query",
                                                                                      "type": "integer"}]},
                         "post": {"operationId": "pa", "description": "d",
                                  "requestBody": {"content": {}}, "responses": {"200": {}}}}},
        "definitions": {"Pet": {"properties": {"id": {}}}},
    }
    d.update(over)
    return d


def test_swagger_conversion():
    src = swagger()
    warning = {"k": 0}
    out = P.parse_swagger_to_openapi(src, warning=warning)
    assert list(out) == ["openapi", "info", "servers", "paths", "components"]
    assert out["openapi"] == "3.0.0" and out["info"] == {"title": "T", "description": "D", "version": "2"}
    assert out["servers"] is src["servers"]
    assert out["paths"]["/a"]["get"] == {"operationId": "ga", "summary": "s", "description": "",
                                         "parameters": src["paths"]["/a"]["get"]["parameters"], "responses": {}}
    post = out["paths"]["/a"]["post"]
    assert list(post) == ["operationId", "summary", "description", "parameters", "responses", "requestBody"]
    assert post["requestBody"] is src["paths"]["/a"]["post"]["requestBody"]
    assert out["components"] == {"schemas": {"Pet": src["definitions"]["Pet"]}}
    assert out["components"]["schemas"]["Pet"] is src["definitions"]["Pet"]
    assert warning == {"k": 0}
    # The converted document parses; Swagger parameters keep their form.
    bundles = P.parse_openapi_to_tool_bundle(out)
    assert bundles[0].parameters[0].type == ToolParameterType.NUMBER


from mirovex.core.tools.http_tool.tool_entities import ToolParameter  # noqa: E402

ToolParameterType = ToolParameter.ToolParameterType


@pytest.mark.parametrize(
    "over, info",
    [({"info": None}, AttributeError), ({}, {"title": "T", "description": "D", "version": "2"})],
)
def test_swagger_info(over, info):
    src = swagger(**over)
    if isinstance(info, type):
        with pytest.raises(info):
            P.parse_swagger_to_openapi(src)
        return
    assert P.parse_swagger_to_openapi(src)["info"] == info


def test_swagger_info_defaults():
    src = swagger()
    del src["info"]
    assert P.parse_swagger_to_openapi(src)["info"] == {"title": "Swagger", "description": "Swagger",
                                                        "version": "1.0.0"}
    src["info"] = {"title": "Only", "description": None}
    assert P.parse_swagger_to_openapi(src)["info"] == {"title": "Only", "description": None, "version": "1.0.0"}


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda d: d.pop("servers"), "No server found in the Swagger specification."),
        (lambda d: d.update(servers=[]), "No server found in the Swagger specification."),
        (lambda d: (d.pop("servers"), d.pop("paths")), "No server found in the Swagger specification."),
        (lambda d: d.pop("paths"), "No paths found in the Swagger specification."),
        (lambda d: d.update(paths={}), "No paths found in the Swagger specification."),
        (lambda d: d["paths"]["/a"].update(parameters=[{"name": "x"}]),
         "No operationId found in operation parameters /a."),
        (lambda d: d["paths"]["/a"]["get"].pop("operationId"), "No operationId found in operation get /a."),
    ],
)
def test_swagger_rejections(mutate, message):
    src = swagger()
    mutate(src)
    with pytest.raises(ValueError) as info:
        P.parse_swagger_to_openapi(src)
    assert str(info.value) == message


@pytest.mark.parametrize("servers", [None, 5])
def test_swagger_servers_without_length(servers):
    with pytest.raises(TypeError):
        P.parse_swagger_to_openapi(swagger(servers=servers))


def test_swagger_missing_summary_warning():
    src = swagger()
    src["paths"]["/b"] = {"get": {"operationId": "gb", "summary": "", "description": ""},
                          "put": {"operationId": "pb"}}
    warning = {"k": 0}
    out = P.parse_swagger_to_openapi(src, warning=warning)
    assert warning["missing_summary"] == "No summary or description found in operation put /b."
    assert out["paths"]["/b"]["put"]["summary"] == "" and out["paths"]["/b"]["put"]["description"] == ""
    empty = {}
    P.parse_swagger_to_openapi(src, warning=empty)
    assert empty == {}


# ---------------------------------------------------------------- plugin manifests


def test_plugin_fetches_and_parses(server):
    server.body = OPENAPI_YAML
    extra = {"k": 0}
    bundles = P.parse_openai_plugin_json_to_tool_bundle(manifest(server.url + "/openapi.yaml"), extra_info=extra)
    assert [b.operation_id for b in bundles] == ["getA"]
    assert extra["description"] == "yaml doc"
    path, headers = server.requests[0]
    assert path == "/openapi.yaml"
    assert headers["User-Agent"] == "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) "


@pytest.mark.parametrize(
    "status, body, message",
    [(201, OPENAPI_YAML, "Cannot get OpenAPI YAML from URL."), (404, "", "Cannot get OpenAPI YAML from URL."),
     (200, "", "Invalid OpenAPI YAML.")],
)
def test_plugin_fetch_failures(server, status, body, message):
    server.status, server.body = status, body
    with pytest.raises(ValueError) as info:
        P.parse_openai_plugin_json_to_tool_bundle(manifest(server.url + "/doc"))
    assert str(info.value) == message


def test_plugin_document_whose_aliases_expand_too_far(server):
    # Nine levels of nine aliases each: 9**9 strings.
    server.body = "\n".join(["a0: &a0 x"] + [f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 9) + "]"
                                             for i in range(1, 10)])
    refusal = "Invalid OpenAPI YAML. found aliases that expand the document to more than 100000 nodes, the most " \
              f"for a text of {len(server.body)} characters"
    with pytest.raises(ValueError) as info:
        P.parse_openai_plugin_json_to_tool_bundle(manifest(server.url + "/doc"))
    assert str(info.value).startswith(refusal)
    with pytest.raises(ValueError) as info:
        P.auto_parse_to_tool_bundle(manifest(server.url + "/doc"))
    assert str(info.value).startswith("Invalid API schema. OpenAPI error: 'info', Swagger error: No server found in "
                                      f"the Swagger specification., OpenAI plugin error: {refusal}")


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("not json", ValueError, "Invalid OpenAI plugin JSON."),
        ('{"name": "x"}', ValueError, "Invalid OpenAI plugin JSON."),
        ('{"api": {"url": "http://127.0.0.1:9/"}}', ValueError, "Invalid OpenAI plugin JSON."),
        ('{"api": {"type": "OpenAPI", "url": "http://127.0.0.1:9/"}}', ValueError,
         "Only OpenAPI format is supported."),
        ('["api"]', TypeError, None),
        ('{"api": "text"}', TypeError, None),
    ],
)
def test_plugin_manifest_errors(text, error, message):
    with pytest.raises(error) as info:
        P.parse_openai_plugin_json_to_tool_bundle(text)
    if message is not None:
        assert str(info.value) == message
        assert isinstance(info.value.__context__, (KeyError, json.JSONDecodeError)) == (
            message == "Invalid OpenAI plugin JSON.")


# ---------------------------------------------------------------- format detection


@pytest.mark.parametrize("text", [json.dumps(PETSTORE, indent=1), "\n\t " + json.dumps(PETSTORE) + "\n ",
                                  OPENAPI_YAML, yaml.safe_dump(PETSTORE)])
def test_auto_parse_openapi(text):
    bundles, kind = P.auto_parse_to_tool_bundle(text)
    assert kind == "openapi" and len(bundles) >= 1


def test_auto_parse_swagger_without_info():
    src = swagger()
    del src["info"]
    warning = {"k": 0}
    bundles, kind = P.auto_parse_to_tool_bundle(json.dumps(src), warning=warning)
    assert kind == "swagger"
    assert [b.operation_id for b in bundles] == ["ga", "pa"]
    # Swagger-style with info, servers and paths parses directly.
    assert P.auto_parse_to_tool_bundle(json.dumps(swagger()))[1] == "openapi"


def test_auto_parse_plugin(server):
    server.body = OPENAPI_YAML
    bundles, kind = P.auto_parse_to_tool_bundle(manifest(server.url + "/x"))
    assert kind == "openai_plugin" and bundles[0].operation_id == "getA"


def test_auto_parse_neither_json_nor_yaml():
    with pytest.raises(ValueError) as info:
        P.auto_parse_to_tool_bundle("null")
    assert str(info.value) == ("Invalid API schema, schema is neither JSON nor YAML. JSON error: None, "
                               "YAML error: None")
    with pytest.raises(ValueError) as info:
        P.auto_parse_to_tool_bundle("  ")
    assert str(info.value) == ("Invalid API schema, schema is neither JSON nor YAML. JSON error: "
                               "Expecting value: line 1 column 1 (char 0), YAML error: None")
    with pytest.raises(ValueError) as info:
        P.auto_parse_to_tool_bundle("a: [1,")
    assert "JSON error: Expecting value" in str(info.value) and "YAML error: while parsing" in str(info.value)
    with pytest.raises(AttributeError):
        P.auto_parse_to_tool_bundle(5)


def test_auto_parse_all_attempts_fail():
    with pytest.raises(ValueError) as info:
        P.auto_parse_to_tool_bundle("{}")
    assert str(info.value) == ("Invalid API schema. OpenAPI error: 'info', Swagger error: No server found in the "
                               "Swagger specification., OpenAI plugin error: Invalid OpenAI plugin JSON.")
    assert info.value.__context__ is None
    with pytest.raises(ValueError) as info:
        P.auto_parse_to_tool_bundle("when: 2024-01-01\n")
    assert "OpenAI plugin error: Object of type date is not JSON serializable" in str(info.value)


def test_auto_parse_shares_warnings_between_attempts():
    src = swagger()
    del src["info"]
    src["paths"]["/a"]["get"]["summary"] = ""
    warning = {"k": 0}
    P.auto_parse_to_tool_bundle(json.dumps(src), warning=warning)
    assert warning["missing_summary"] == "No summary or description found in operation get /a."


# ---------------------------------------------------------------- file entry and helpers


class Reader:
    def __init__(self, value):
        self.value, self.calls = value, []

    def read_json(self, path):
        self.calls.append(path)
        return self.value


def test_parser_tool_from_path_with_reader():
    reader = Reader(PETSTORE)
    result = parser_tool_from_path("/data/tools/p.json", reader)
    expected = P.auto_parse_to_tool_bundle(json.dumps(PETSTORE))
    assert reader.calls == ["/data/tools/p.json"]
    assert result[1] == "openapi"
    assert [b.model_dump() for b in result[0]] == [b.model_dump() for b in expected[0]]
    with pytest.raises(TypeError):
        parser_tool_from_path("/x", Reader({"s": {1}}))


def test_parser_tool_from_path_default_store(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    AgentFileDB().write_json(PETSTORE, "/data/tools/pets.json")
    bundles, kind = parser_tool_from_path("/data/tools/pets.json")
    assert kind == "openapi" and len(bundles) == 3
    AgentFileDB().file_db.add_file("/data/tools/y.yml", content=OPENAPI_YAML)
    for missing in ("/data/tools/none.json", "/data/tools/y.yml"):
        with pytest.raises(ValueError) as info:
            parser_tool_from_path(missing)
        assert str(info.value).startswith("Invalid API schema. OpenAPI error: 'info'")


def test_parser_tool():
    assert parser_tool({"servers": [{"url": "u"}], "paths": {"/p": {"post": {"description": "d"}}}}) is None
    with pytest.raises(KeyError):
        parser_tool({"servers": [{"url": "u"}], "paths": {"/p": {"get": {}}}})
    with pytest.raises(IndexError):
        parser_tool({"servers": [{"url": "u"}], "paths": {}})


def test_script_mode(tmp_path):
    run = [sys.executable, "-m", "mirovex.core.tools.http_tool.parser"]
    out = subprocess.run(run, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 1 and "Invalid API schema" in out.stderr
    subprocess.run([sys.executable, "-c", "from mirovex.utils.file_db import AgentFileDB; import json, sys; "
                    "AgentFileDB().write_json(json.loads(sys.argv[1]), 'data/tools/SampleTool.json')",
                    json.dumps(PETSTORE)], cwd=tmp_path, check=True, timeout=120)
    out = subprocess.run(run, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    assert os.path.isfile(tmp_path / "tmp" / "test.db")
