"""ApiTool: parameters checked and placed, bodies built, requests sent to a recording server."""
from __future__ import annotations

import inspect
import json
import subprocess
import sys

import httpx
import pytest

from api_tool_support import Answer
from support import call_error

MODULE = "mirovex.core.tools.http_tool.api_tool"


# ---------------------------------------------------------------- module

SETTING_CODE = f"import {MODULE} as m; print(list(m.API_TOOL_DEFAULT_TIMEOUT))"


@pytest.mark.parametrize("env, expected", [
    ({}, "[10, 60]"),
    ({"API_TOOL_DEFAULT_CONNECT_TIMEOUT": "5"}, "[5, 60]"),
    ({"API_TOOL_DEFAULT_READ_TIMEOUT": "7 "}, "[10, 7]"),
    ({"API_TOOL_DEFAULT_CONNECT_TIMEOUT": ""}, "ValueError"),
    ({"API_TOOL_DEFAULT_READ_TIMEOUT": "1.5"}, "ValueError"),
    ({"SSRF_DEFAULT_MAX_RETRIES": "many"}, "ValueError"),
])
def test_timeout_setting_is_read_at_import(env, expected, clean_env, tmp_path):
    done = subprocess.run([sys.executable, "-c", SETTING_CODE], env=clean_env(**env), cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    if expected == "ValueError":
        assert done.returncode != 0
        assert done.stderr.strip().splitlines()[-1].startswith("ValueError: invalid literal for int()")
    else:
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == expected


def test_module_and_class_interface(api_tool):
    names = [n for n in vars(api_tool) if not n.startswith("__")]
    assert names == ["json", "getenv", "Any", "Dict", "List", "Union", "urlencode", "httpx", "BaseModel",
                     "ssrf_proxy", "ApiToolBundle", "API_TOOL_DEFAULT_TIMEOUT", "ApiTool"]
    from mirovex.core.tools.http_tool import ssrf_proxy
    from mirovex.core.tools.http_tool.tool_bundle import ApiToolBundle

    assert api_tool.ssrf_proxy is ssrf_proxy and api_tool.ApiToolBundle is ApiToolBundle
    assert api_tool.API_TOOL_DEFAULT_TIMEOUT == (10, 60)
    cls = api_tool.ApiTool
    assert cls.__doc__ is None and list(cls.model_fields) == ["api_bundle"]
    assert cls.model_fields["api_bundle"].is_required()
    methods = ["assembling_request", "get_parameter_value", "do_http_request", "_convert_body_property_any_of",
               "_convert_body_property_type", "validate_and_parse_response"]
    assert [n for n in vars(cls) if n in methods] == methods
    assert isinstance(vars(cls)["get_parameter_value"], staticmethod)
    assert str(inspect.signature(cls.do_http_request)) == \
        "(self, url: str, method: str, headers: Dict[str, Any], parameters: Dict[str, Any]) -> httpx.Response"
    assert str(inspect.signature(cls._convert_body_property_any_of)) == (
        "(self, property_def: Dict[str, Any], value: Any, any_of: List[Dict[str, Any]], "
        "max_recursive: int = 10) -> Any")
    first_lines = {n: getattr(cls, n).__doc__.splitlines()[0] for n in methods}
    assert first_lines == {
        "assembling_request": "Assemble request headers and validate required parameters.",
        "get_parameter_value": "Get parameter value from parameters dict or schema default.",
        "do_http_request": "Do http request depending on api bundle.",
        "_convert_body_property_any_of": "Convert body property with anyOf schema.",
        "_convert_body_property_type": "Convert body property type.",
        "validate_and_parse_response": "Validate and parse the response.",
    }
    with pytest.raises(Exception, match="api_bundle"):
        cls()


# ---------------------------------------------------------------- assembling_request

@pytest.mark.parametrize("tool_parameters, given, after, error", [
    (None, {"x": 1}, {"x": 1}, None),
    ([], {}, {}, None),
    ([("a", False, 0), ("b", False, ""), ("c", False, None), ("d", False, "dflt")],
     {"d": None}, {"d": None, "a": 0, "b": ""}, None),
    ([("a", False, 1.5), ("b", True, "x"), ("c", False, 3)], {}, {"a": 1.5}, "Missing required parameter b"),
    ([("a", True, None)], {"a": ""}, {"a": ""}, None),
])
def test_assembling_request(tool_parameters, given, after, error, make_tool):
    tool = make_tool(tool_parameters=tool_parameters)
    if error:
        with pytest.raises(ValueError) as info:
            tool.assembling_request(given)
        assert str(info.value) == error
    else:
        headers = tool.assembling_request(given)
        assert headers == {} and type(headers) is dict
    assert given == after


# ---------------------------------------------------------------- get_parameter_value

@pytest.mark.parametrize("parameter, values, expected", [
    ({"name": "a"}, {"a": None}, None),
    ({"name": "a", "required": True}, {"a": ""}, ""),
    ({"name": "a"}, {}, ""),
    ({"name": "a", "schema": None}, {}, ""),
    ({"name": "a", "schema": {}}, {}, ""),
    ({"name": "a", "schema": {"type": "integer"}}, {}, ""),
    ({"name": "a", "schema": {"default": None}}, {}, None),
    ({"name": "a", "schema": {"default": 7}, "required": False}, {}, 7),
    ({"name": "a", "required": True}, {}, ValueError("Missing required parameter a")),
    ({"$ref": "#/components/parameters/a"}, {}, KeyError("name")),
])
def test_get_parameter_value(parameter, values, expected, api_tool, make_tool):
    for call in (api_tool.ApiTool.get_parameter_value, make_tool().get_parameter_value):
        if isinstance(expected, Exception):
            with pytest.raises(type(expected)) as info:
                call(parameter, values)
            assert info.value.args == expected.args
        else:
            assert call(parameter, values) == expected


# ---------------------------------------------------------------- do_http_request on the wire

FULL_OPERATION = {
    "operationId": "updateItem",
    "parameters": [
        {"name": "shop", "in": "path", "required": True},
        {"name": "item", "in": "path", "required": True},
        {"name": "q", "in": "query"},
        {"name": "empty", "in": "query", "schema": {"default": ""}},
        {"name": "none", "in": "query", "schema": {"default": None}},
        {"name": "zero", "in": "query", "schema": {"default": 0}},
        {"name": "X-Trace", "in": "header"},
        {"name": "X-Blank", "in": "header"},
        {"name": "session", "in": "cookie"},
        {"name": "legacy", "in": "formData"},
        {"name": "q", "in": "Query"},
    ],
    "requestBody": {"content": {
        "application/json": {"schema": {
            "required": ["count"],
            "properties": {
                "count": {"type": "integer"},
                "price": {"type": "number"},
                "tags": {"type": "array"},
                "note": {"type": "string", "default": 5},
                "flag": {"anyOf": [{"type": "null"}, {"type": "boolean"}]},
                "nothing": {"type": "string"},
            }}},
        "application/x-www-form-urlencoded": {"schema": {}},
    }},
}


def test_full_request(make_tool, server):
    tool = make_tool(FULL_OPERATION, operation_id="updateItem")
    headers = {"X-Trace": "caller", "Content-Type": "text/plain", "Accept": "application/json"}
    values = {"shop": "s1", "item": 42, "q": "find me", "X-Trace": "t-1", "X-Blank": "", "session": "abc",
              "legacy": "L", "count": "3", "price": "2.50", "tags": "['a', 'b']", "flag": "",
              "unrelated": "U"}
    before = dict(values)
    response = tool.do_http_request(server.url + "/shops/{shop}/items/{item}/{shop}", "PUT", headers, values)
    assert isinstance(response, httpx.Response) and response.status_code == 200
    (got,) = server.received
    assert got.method == "PUT"
    assert got.url_path == "/shops/s1/items/42/s1"
    assert got.query == [("q", "find me"), ("none", ""), ("zero", "0")]
    assert got.header("X-Trace") == "t-1" and got.header("X-Blank") == "" and got.header("Accept") == \
        "application/json"
    assert got.header("Content-Type") == "application/json"
    assert got.cookies() == {"session": "abc"}
    assert json.loads(got.body) == {"count": 3, "price": 2.5, "tags": ["a", "b"], "note": 5, "flag": None,
                                    "nothing": None}
    # The caller's headers received the header parameters and the body's media type; values are untouched.
    assert headers == {"X-Trace": "t-1", "Content-Type": "application/json", "Accept": "application/json",
                       "X-Blank": ""}
    assert values == before


@pytest.mark.parametrize("values, path", [
    ({"a": "../admin", "b": "x"}, "/base/..%2Fadmin/x"),
    ({"a": "a/b?x=1#f", "b": "x"}, "/base/a%2Fb%3Fx%3D1%23f/x"),
    ({"a": "", "b": "x"}, "/base//x"),
    ({"a": None, "b": 0}, "/base/None/0"),
    ({"a": "名 字", "b": "%41"}, "/base/%E5%90%8D%20%E5%AD%97/%2541"),
    # Dot segments would be resolved by httpx: they go out encoded, as one segment each.
    ({"a": "..", "b": ".."}, "/base/%2E%2E/%2E%2E"),
    ({"a": ".", "b": "x"}, "/base/%2E/x"),
    ({"a": "...", "b": ".x"}, "/base/%2E%2E%2E/.x"),
    # Encoded dots and slashes are text of the value, not of the path.
    ({"a": "%2e%2e", "b": "%2F"}, "/base/%252e%252e/%252F"),
    ({"a": "..%2F..", "b": "/"}, "/base/..%252F../%2F"),
])
def test_path_values_stay_in_their_segment(values, path, make_tool, server):
    operation = {"parameters": [{"name": "a", "in": "path"}, {"name": "b", "in": "path"}]}
    tool = make_tool(operation)
    tool.do_http_request(server.url + "/base/{a}/{b}", "get", {}, values)
    (got,) = server.received
    assert got.path == path


@pytest.mark.parametrize("template, values, path", [
    ("/api/users/{id}/delete", {"id": ".."}, "/api/users/%2E%2E/delete"),
    ("/two/{a}/{b}", {"a": "..", "b": ".."}, "/two/%2E%2E/%2E%2E"),
    ("/f/{a}{b}/x", {"a": ".", "b": "."}, "/f/%2E%2E/x"),
    ("/f/{b}.{a}/x", {"a": "", "b": "."}, "/f/%2E./x"),
    ("/f/.{a}/x", {"a": "b"}, "/f/.b/x"),
    ("/f/{a}/x", {"a": ""}, "/f//x"),
    # An empty value that would leave a "." or ".." segment is refused, naming the parameter.
    ("/f/.{a}/x", {"a": ""}, "a"),
    ("/f/..{b}/x", {"a": "1", "b": ""}, "b"),
    ("/f/.{a}{b}/x", {"a": "", "b": ""}, "b"),
])
def test_path_values_never_change_the_path(template, values, path, make_tool, server, backoff):
    operation = {"parameters": [{"name": n, "in": "path"} for n in ("id", "a", "b")]}
    values = {"id": "", "a": "", "b": "", **values}
    tool = make_tool(operation)
    if path.startswith("/"):
        tool.do_http_request(server.url + template, "get", {}, values)
        (got,) = server.received
        assert got.path == path
    else:
        with pytest.raises(ValueError) as info:
            tool.do_http_request(server.url + template, "get", {}, values)
        assert str(info.value) == f"Invalid value for path parameter {path}: it would change the request path"
        assert server.received == [] and server.connections == 0 and backoff.multipliers == []


BAD_COOKIE_CHARACTERS = [";", ",", "\r", "\n", "\0"]


@pytest.mark.parametrize("bad", BAD_COOKIE_CHARACTERS)
def test_cookie_values_that_would_add_cookies_are_refused(bad, make_tool, server, backoff):
    tool = make_tool({"parameters": [{"name": "session", "in": "cookie"}, {"name": "h", "in": "header"}]})
    with pytest.raises(ValueError) as info:
        tool.do_http_request(server.url, "get", {}, {"session": f"a{bad} admin=1", "h": "v"})
    assert str(info.value) == "Invalid value for cookie session: ';', ',', CR, LF and NUL are not allowed"
    assert server.received == [] and server.connections == 0 and backoff.multipliers == []


@pytest.mark.parametrize("bad", BAD_COOKIE_CHARACTERS)
def test_cookie_names_that_would_add_cookies_are_refused(bad, make_tool, server, backoff):
    name = f"s{bad}x"
    tool = make_tool({"parameters": [{"name": name, "in": "cookie"}]})
    with pytest.raises(ValueError) as info:
        tool.do_http_request(server.url, "get", {}, {name: "v"})
    assert str(info.value) == f"Invalid cookie name {name!r}"
    assert server.received == [] and server.connections == 0


def test_cookie_values_with_other_characters_go_out(make_tool, server):
    tool = make_tool({"parameters": [{"name": "session", "in": "cookie"}]})
    tool.do_http_request(server.url, "get", {}, {"session": 'a b="c"=d'})
    assert server.received[0].header("Cookie") == 'session=a b="c"=d'


@pytest.mark.parametrize("name, value, message", [
    ("X-Key", "a\rb", "Invalid value for header X-Key"),
    ("X-Key", "a\nInjected: 1", "Invalid value for header X-Key"),
    ("X-Key", "a\0b", "Invalid value for header X-Key"),
    ("X-Key", "a\x0bb", "Invalid value for header X-Key"),
    ("X-Key", "a\x1fb", "Invalid value for header X-Key"),
    ("X-Key", "a\x7fb", "Invalid value for header X-Key"),
    ("X-Key", "\x1b[31mred", "Invalid value for header X-Key"),
    ("X-Key", "a\x01b", "Invalid value for header X-Key"),
    ("X-Key", b"a\x7fb", "Invalid value for header X-Key"),
    ("X-Key", b"a\x1f", "Invalid value for header X-Key"),
    ("X-Key", "clé", "Invalid value for header X-Key"),
    ("X-Key", "\ud800", "Invalid value for header X-Key"),
    ("X-Key", " padded", "Invalid value for header X-Key"),
    ("X-Key", "padded\t", "Invalid value for header X-Key"),
    ("X-Key\r\nInjected", "v", "Invalid header name 'X-Key\\r\\nInjected'"),
    ("X-Key\0", "v", "Invalid header name 'X-Key\\x00'"),
    ("X Key", "v", "Invalid header name 'X Key'"),
    ("X-Key:", "v", "Invalid header name 'X-Key:'"),
    ("", "v", "Invalid header name ''"),
    ("Clé", "v", "Invalid header name 'Clé'"),
])
def test_headers_with_bad_characters_are_refused_before_sending(name, value, message, make_tool, server, backoff,
                                                                  caplog):
    tool = make_tool({"parameters": [{"name": name, "in": "header"}]})
    headers = {"Accept": "application/json"}
    with pytest.raises(ValueError) as info:
        tool.do_http_request(server.url, "get", headers, {name: value})
    assert str(info.value) == message
    assert headers == {"Accept": "application/json", name: value}
    assert server.received == [] and server.connections == 0 and backoff.multipliers == []
    assert caplog.records == []


def test_callers_own_bad_header_is_refused_too(make_tool, server, backoff):
    with pytest.raises(ValueError, match="^Invalid value for header X-Own$"):
        make_tool({}).do_http_request(server.url, "get", {"X-Own": "a\nb"}, {})
    assert server.connections == 0


def test_header_values_that_httpx_accepts_go_out(make_tool, server):
    tool = make_tool({"parameters": [{"name": "X-Tab", "in": "header"}, {"name": "X-Odd", "in": "header"},
                                     {"name": "X-Empty", "in": "header"}]})
    tool.do_http_request(server.url, "get", {"X-Raw": b"caf\xe9"},
                         {"X-Tab": "a\tb  c", "X-Odd": "!~\"(),/:;<=>?@[\\]{}", "X-Empty": ""})
    (got,) = server.received
    assert (got.header("X-Tab"), got.header("X-Odd"), got.header("X-Empty"), got.header("X-Raw")) == \
        ("a\tb  c", "!~\"(),/:;<=>?@[\\]{}", "", "caf\xe9")


REDIRECT_OPERATION = {"parameters": [{"name": "X-Api-Key", "in": "header"}, {"name": "session", "in": "cookie"},
                                     {"name": "q", "in": "query"}]}
SECRETS = {"X-Api-Key": "k-123", "session": "s-456", "q": "1"}


def carries_secrets(received) -> tuple[bool, bool]:
    return received.header("X-Api-Key") == "k-123", received.cookies().get("session") == "s-456"


# What the caller sets up for the tool: its credentials under names of the service's choosing, and the
# standard ones, beside headers that carry none.
CREDENTIALS = {"X-Token": "t-789", "Authorization": "Bearer b-1", "Proxy-Authorization": "Basic cHg="}
NEUTRAL = {"Accept": "text/plain", "User-Agent": "probe/1", "Accept-Language": "fr"}
BODY_OPERATION = dict(REDIRECT_OPERATION, requestBody={"content": {"application/json": {"schema": {
    "properties": {"n": {"type": "integer"}}}}}})


def carries_credentials(received) -> list[str]:
    found = [name for name in CREDENTIALS if received.header(name) is not None]
    return found + [v for v in ("k-123", "s-456", "t-789", "b-1", "c-2") if v in repr(received)]


@pytest.mark.parametrize("status, method, then_method", [
    (301, "post", "GET"),
    (302, "post", "GET"),
    (302, "delete", "GET"),
    (303, "put", "GET"),
    # The method stays, and the body with it: the redirect is the result.
    (301, "put", None),
    (302, "get", None),
    (307, "post", None),
    (307, "get", None),
    (308, "put", None),
    (308, "patch", None),
])
def test_redirect_to_another_origin_carries_no_credentials_or_body(status, method, then_method, make_tool,
                                                                  server, other_server):
    server.answer(Answer(status, b"moved", "text/plain", location=other_server.url + "/landing?x=2"))
    headers = dict(NEUTRAL, **CREDENTIALS)
    response = make_tool(BODY_OPERATION).do_http_request(server.url + "/start", method, headers,
                                                         dict(SECRETS, n="1"))
    (first,) = server.received
    assert carries_secrets(first) == (True, True) and first.path == "/start?q=1" and first.body == b'{"n": 1}'
    assert first.header("X-Token") == "t-789" and first.header("Authorization") == "Bearer b-1"
    if then_method is None:
        assert (response.status_code, response.text, response.history) == (status, "moved", [])
        assert response.headers["Location"] == other_server.url + "/landing?x=2"
        assert other_server.connections == 0
        return
    assert response.status_code == 200 and str(response.url) == other_server.url + "/landing?x=2"
    assert [r.status_code for r in response.history] == [status]
    (then,) = other_server.received
    assert (then.method, then.path, then.body) == (then_method, "/landing?x=2", b"")
    assert carries_credentials(then) == [] and then.header("Cookie") is None
    assert {name: then.header(name) for name in NEUTRAL} == NEUTRAL


def test_body_less_307_to_another_origin_is_followed_without_credentials(make_tool, server, other_server):
    server.answer(Answer(307, b"", None, location=other_server.url + "/landing"))
    headers = dict(CREDENTIALS, Cookie="sid=c-2")  # the caller's own cookie header
    response = make_tool({}).do_http_request(server.url, "get", headers, {})
    assert response.status_code == 200 and [r.status_code for r in response.history] == [307]
    (first,) = server.received
    assert first.header("Cookie") == "sid=c-2" and first.header("X-Token") == "t-789"
    (then,) = other_server.received
    assert (then.method, then.path, then.body) == ("GET", "/landing", b"")
    assert carries_credentials(then) == []


def test_307_within_the_origin_sends_body_and_credentials_again(make_tool, server):
    server.answer(Answer(307, b"", None, location="/again"))
    headers = dict(CREDENTIALS)
    response = make_tool(BODY_OPERATION).do_http_request(server.url + "/start", "post", headers,
                                                         dict(SECRETS, n="1"))
    assert response.status_code == 200 and [r.status_code for r in response.history] == [307]
    first, then = server.received
    assert (then.method, then.path, then.body) == ("POST", "/again", b'{"n": 1}')
    for got in (first, then):
        assert carries_secrets(got) == (True, True)
        assert (got.header("X-Token"), got.header("Authorization"), got.header("Proxy-Authorization")) == \
            ("t-789", "Bearer b-1", "Basic cHg=")


def test_redirect_within_the_origin_carries_them(make_tool, server):
    server.answer(Answer(302, b"", None, location="/second", set_cookie="srv=9; Path=/"),
                  Answer(301, b"", None, location=server.url + "/third"))
    response = make_tool(REDIRECT_OPERATION).do_http_request(server.url + "/first", "get", {}, dict(SECRETS))
    assert response.status_code == 200 and len(response.history) == 2
    assert [r.path for r in server.received] == ["/first?q=1", "/second", "/third"]
    assert [carries_secrets(r) for r in server.received] == [(True, True)] * 3
    # A cookie that the server set on the way is sent on, as httpx does.
    assert [r.cookies().get("srv") for r in server.received] == [None, "9", "9"]


def test_values_stay_away_once_the_chain_left_the_origin(make_tool, server, other_server):
    server.answer(Answer(302, b"", None, location=other_server.url + "/away"))
    other_server.answer(Answer(302, b"", None, location=server.url + "/back"))
    response = make_tool(REDIRECT_OPERATION).do_http_request(server.url + "/go", "get", {"X-Token": "t-789"},
                                                             dict(SECRETS))
    assert response.status_code == 200 and len(response.history) == 2
    assert [carries_secrets(r) for r in server.received] == [(True, True), (False, False)]
    assert [r.header("X-Token") for r in server.received] == ["t-789", None]
    assert [r.path for r in server.received] == ["/go?q=1", "/back"]


def test_endless_redirects_end(make_tool, server):
    server.default = Answer(302, b"", None, location="/again")
    with pytest.raises(httpx.TooManyRedirects, match="^Exceeded maximum allowed redirects.$"):
        make_tool({}).do_http_request(server.url, "get", {}, {})
    assert len(server.received) == 21


def test_unknown_placeholder_stays(make_tool, server):
    tool = make_tool({"parameters": [{"name": "a", "in": "path"}]})
    tool.do_http_request(server.url + "/{a}/{other}", "get", {}, {"a": "1"})
    assert server.received[0].path == "/1/%7Bother%7D"


@pytest.mark.parametrize("request_body, caller_headers, body, content_type", [
    ({"content": {"application/x-www-form-urlencoded": {"schema": {"properties": {
        "n": {"type": "integer"}, "s": {"type": "string"}, "d": {"default": "dv"}}}}}},
     {}, b"n=7&s=hi+there&d=dv", "application/x-www-form-urlencoded"),
    ({"content": {"multipart/form-data": {"schema": {"properties": {"n": {"type": "integer"}}}}}},
     {}, b"n=7", "multipart/form-data"),
    ({"content": {"application/json": {"schema": {"properties": {"s": {"type": "string"}, "u": {}}}}}},
     {"Content-Type": "text/plain"}, b'{"s": "hi there", "u": null}', "application/json"),
    ({"content": {"application/json; charset=utf-8": {"schema": {"properties": {"s": {}}}}}},
     {}, b"s=hi+there", "application/json; charset=utf-8"),
    (None, {}, b"", None),
    ({"description": "no content"}, {}, b"", None),
    ({"content": {}}, {}, b"", None),
    ({"content": {}}, {"Content-Type": "application/json"}, b"{}", "application/json"),
    (None, {"Content-Type": "application/x-www-form-urlencoded"}, b"", "application/x-www-form-urlencoded"),
])
def test_request_bodies(request_body, caller_headers, body, content_type, make_tool, server):
    tool = make_tool({"requestBody": request_body})
    headers = dict(caller_headers)
    tool.do_http_request(server.url + "/b", "POST", headers, {"n": "7", "s": "hi there", "x": "not sent"})
    (got,) = server.received
    assert got.body == body
    assert got.header("Content-Type") == content_type
    assert headers.get("Content-Type") == content_type


def test_non_ascii_json_body_is_escaped(make_tool, server):
    tool = make_tool({"requestBody": {"content": {"application/json": {"schema": {"properties": {
        "name": {"type": "string"}}}}}}})
    tool.do_http_request(server.url, "post", {}, {"name": "名字"})
    assert server.received[0].body == b'{"name": "\\u540d\\u5b57"}'


@pytest.mark.parametrize("method, sent", [
    ("GET", "GET"), ("Get", "GET"), ("head", "HEAD"), ("POST", "POST"), ("put", "PUT"),
    ("DELETE", "DELETE"), ("pAtCh", "PATCH"),
])
def test_methods(method, sent, make_tool, server):
    tool = make_tool({"parameters": [{"name": "q", "in": "query"}]})
    response = tool.do_http_request(server.url + "/m", method, {}, {"q": "1"})
    assert response.status_code == 200
    (got,) = server.received
    assert (got.method, got.path, got.body) == (sent, "/m?q=1", b"")


@pytest.mark.parametrize("operation, values, error", [
    ({"parameters": [{"name": "h", "in": "header"}],
      "requestBody": {"content": {"application/json": {"schema": {}}}}},
     {"h": "v"}, ValueError("Invalid http method options")),
    ({"parameters": [{"name": "h", "in": "header"}, {"name": "id", "in": "path", "required": True}]},
     {"h": "v"}, ValueError("Missing required parameter id")),
    ({"parameters": [{"name": "h", "in": "header"}],
      "requestBody": {"content": {"application/json": {"schema": {
          "required": ["need"], "properties": {"a": {"default": 1}, "need": {}}}}}}},
     {"h": "v"}, ValueError("Missing required parameter need in operation op")),
    ({"parameters": [{"name": "h", "in": "header"}, {"$ref": "#/components/parameters/p"}]},
     {"h": "v"}, KeyError("name")),
    ({"parameters": [{"name": "h", "in": "header"}, {"name": "p"}]}, {"h": "v"}, KeyError("in")),
    ({"parameters": [{"name": "h", "in": "header"}],
      "requestBody": {"content": {"application/json": {"examples": {}}}}}, {"h": "v"}, KeyError("schema")),
    ({"parameters": [{"name": "h", "in": "header"}],
      "requestBody": {"content": {"application/json": {"schema": {"properties": {"o": {}}}}}}},
     {"h": "v", "o": {1, 2}}, TypeError("Object of type set is not JSON serializable")),
])
def test_failures_leave_what_was_written(operation, values, error, make_tool, server):
    tool = make_tool(operation)
    headers = {"Keep": "me"}
    method = "OPTIONS" if "Invalid http method" in str(error) else "post"
    with pytest.raises(type(error)) as info:
        tool.do_http_request(server.url + "/{id}", method, headers, values)
    assert info.value.args == error.args
    assert server.received == []
    expected = {"Keep": "me", "h": "v"}
    if "requestBody" in operation:
        expected["Content-Type"] = "application/json"
    assert headers == expected


def test_dispatch_keywords(make_tool, api_tool, server, monkeypatch):
    calls = []
    real = api_tool.ssrf_proxy.patch

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(api_tool.ssrf_proxy, "patch", spy)
    tool = make_tool({"parameters": [{"name": "q", "in": "query"}, {"name": "c", "in": "cookie"}]})
    headers = {}
    tool.do_http_request(server.url, "PATCH", headers, {"q": "1", "c": ""})
    ((args, kwargs),) = calls
    assert args == (server.url,)
    assert list(kwargs) == ["params", "headers", "cookies", "data", "timeout", "follow_redirects"]
    assert kwargs["params"] == {"q": "1"} and kwargs["headers"] is headers and kwargs["cookies"] == {"c": ""}
    # Redirects are followed by the tool itself, hop by hop (see the redirect tests).
    assert kwargs["data"] == {} and kwargs["timeout"] == (10, 60) and kwargs["follow_redirects"] is False


# ---------------------------------------------------------------- methods reached through `self`

SIBLING_OPERATION = {
    "parameters": [{"name": "q", "in": "query"}],
    "requestBody": {"content": {"application/json": {"schema": {"properties": {
        "n": {"type": "integer"},
        "deep": {"anyOf": [{"anyOf": [{"type": "integer"}]}]},
    }}}}},
}


@pytest.mark.parametrize("how", ["patched on the class", "subclass"])
def test_siblings_are_looked_up_on_self(how, api_tool, make_tool, server, monkeypatch):
    """do_http_request and the conversions reach each other through `self`, as Python code would."""
    cls = api_tool.ApiTool
    calls = []
    real_value = cls.get_parameter_value
    real_type = cls._convert_body_property_type
    real_any_of = cls._convert_body_property_any_of

    def get_parameter_value(parameter, parameters):
        calls.append(("value", parameter["name"]))
        return "from-" + real_value(parameter, parameters)

    def _convert_body_property_type(self, property_def, value):
        calls.append(("type", value))
        return real_type(self, property_def, value)

    def _convert_body_property_any_of(self, *args):
        calls.append(("any_of", len(args), args[-1]))
        return real_any_of(self, *args)

    replacements = {"get_parameter_value": staticmethod(get_parameter_value),
                    "_convert_body_property_type": _convert_body_property_type,
                    "_convert_body_property_any_of": _convert_body_property_any_of}
    tool = make_tool(SIBLING_OPERATION)
    if how == "subclass":
        tool = type("Sub", (cls,), replacements)(api_bundle=tool.api_bundle)
    else:
        for name, fn in replacements.items():
            monkeypatch.setattr(cls, name, fn)
    tool.do_http_request(server.url, "post", {}, {"q": "x", "n": "4", "deep": "5"})
    (got,) = server.received
    assert got.query == [("q", "from-x")] and json.loads(got.body) == {"n": 4, "deep": 5}
    # The property's own anyOf list comes with the default depth left out; the nested one with 9.
    assert calls == [("value", "q"), ("type", "4"), ("type", "5"),
                     ("any_of", 3, [{"anyOf": [{"type": "integer"}]}]), ("any_of", 4, 9)]


def test_restored_methods_run_their_own_code_again(api_tool, make_tool, server, monkeypatch):
    cls = api_tool.ApiTool
    with monkeypatch.context() as m:
        m.setattr(cls, "_convert_body_property_type", lambda self, p, v: "patched")
        make_tool(SIBLING_OPERATION).do_http_request(server.url, "post", {}, {"n": "4"})
    make_tool(SIBLING_OPERATION).do_http_request(server.url, "post", {}, {"n": "4"})
    assert [json.loads(r.body)["n"] for r in server.received] == ["patched", 4]


@pytest.mark.parametrize("method, args, kwargs", [
    ("do_http_request", ("http://x",), {}),
    ("do_http_request", ("http://x", "get", {}, {}, {}), {}),
    ("do_http_request", ("http://x", "get", {}), {"parameters": {}, "params": {}}),
    ("do_http_request", ("http://x", "get", {}, {}), {"url": "again"}),
    ("get_parameter_value", ({"name": "a"},), {}),
    ("_convert_body_property_any_of", ({}, 1), {"any_of": [], "max_recursive": 2, "depth": 3}),
    ("_convert_body_property_type", (), {"value": 1}),
    ("validate_and_parse_response", (), {}),
])
def test_irregular_calls_fail_as_python_functions_do(method, args, kwargs, make_tool):
    bound = getattr(make_tool({}), method)
    expected = call_error(bound, args, kwargs)
    assert expected is not None
    with pytest.raises(TypeError) as info:
        bound(*args, **kwargs)
    assert str(info.value) == expected


def test_calls_by_keyword(make_tool):
    tool = make_tool({})
    assert tool._convert_body_property_any_of(property_def={}, any_of=[{"type": "integer"}], value="7") == 7
    assert tool._convert_body_property_type(value="7", property_def={"type": "integer"}) == 7
    assert tool.get_parameter_value(parameters={"a": 1}, parameter={"name": "a"}) == 1
    with pytest.raises(Exception, match="Max recursion depth reached"):
        tool._convert_body_property_any_of({}, "7", [{"type": "integer"}], max_recursive=0)


def test_redirects_followed_and_statuses_returned(make_tool, server):
    server.answer(Answer(302, b"", None, location="/moved"), Answer(404, b"gone", "text/plain"))
    response = make_tool({}).do_http_request(server.url + "/start", "get", {}, {})
    assert response.status_code == 404 and response.text == "gone"
    assert [r.url_path for r in server.received] == ["/start", "/moved"]


def test_retries_apply_to_the_tool(make_tool, server, backoff):
    server.answer(503, 429)
    response = make_tool({}).do_http_request(server.url, "delete", {}, {})
    assert response.status_code == 200 and len(server.received) == 3
    assert backoff.multipliers == [1, 2]


def test_through_the_forward_proxy(make_tool, api_tool, server, tinyproxy, monkeypatch):
    monkeypatch.setattr(api_tool.ssrf_proxy, "SSRF_PROXY_ALL_URL", tinyproxy.url)
    tool = make_tool({"parameters": [{"name": "id", "in": "path"}]})
    response = tool.do_http_request(server.url + "/p/{id}", "GET", {}, {"id": "7"})
    assert response.status_code == 200
    (got,) = server.received
    assert got.path == "/p/7" and "tinyproxy" in got.header("Via")


def test_anyof_depth_limit_reaches_the_caller(make_tool, server):
    schema = {"type": "boolean"}
    for _ in range(11):
        schema = {"anyOf": [schema]}
    tool = make_tool({"requestBody": {"content": {"application/json": {"schema": {
        "properties": {"deep": schema}}}}}})
    headers = {}
    with pytest.raises(Exception) as info:
        tool.do_http_request(server.url, "post", headers, {"deep": "maybe"})
    assert type(info.value) is Exception and str(info.value) == "Max recursion depth reached"
    assert server.received == [] and headers == {"Content-Type": "application/json"}


def test_parsed_document_end_to_end(api_tool, server):
    from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser

    document = {
        "openapi": "3.0.0",
        "info": {"title": "Pets", "version": "1"},
        "servers": [{"url": server.url + "/v1"}],
        "paths": {"/pets/{petId}": {"post": {
            "operationId": "renamePet",
            "parameters": [
                {"name": "petId", "in": "path", "required": True, "schema": {"type": "string"}},
                {"name": "dry", "in": "query", "schema": {"type": "boolean", "default": "no"}},
            ],
            "requestBody": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Rename"}}}},
        }}},
        "components": {"schemas": {"Rename": {"type": "object", "required": ["name"], "properties": {
            "name": {"type": "string"}, "age": {"type": "integer", "default": 1}}}}},
    }
    (bundle,) = ApiBasedToolSchemaParser.parse_openapi_to_tool_bundle(document)
    server.default = Answer(200, json.dumps({"名字": "Rex"}, ensure_ascii=False).encode(), "application/json")
    tool = api_tool.ApiTool(api_bundle=bundle)
    values = {"petId": "p/1", "name": 7}
    assert tool.assembling_request(values) == {}
    assert values == {"petId": "p/1", "name": 7, "dry": "no", "age": 1}
    headers = {}
    response = tool.do_http_request(bundle.server_url, bundle.method, headers, values)
    assert tool.validate_and_parse_response(response) == '{"名字": "Rex"}'
    (got,) = server.received
    assert (got.method, got.path) == ("POST", "/v1/pets/p%2F1?dry=no")
    assert json.loads(got.body) == {"name": "7", "age": 1}


# ---------------------------------------------------------------- body-value conversion

@pytest.mark.parametrize("schema, value, expected", [
    ({"type": "integer"}, "42", 42),
    ({"type": "int"}, 4.7, 4),
    ({"type": "integer"}, "4.2", "4.2"),
    ({"type": "integer"}, None, None),
    ({"type": "number"}, "3.14", 3.14),
    ({"type": "number"}, 3.14, 3.14),
    ({"type": "number"}, "3", 3),
    ({"type": "number"}, "1e5", "1e5"),
    ({"type": "number"}, "abc", "abc"),
    ({"type": "number"}, None, None),
    ({"type": "string"}, 5, "5"),
    ({"type": "string"}, None, "None"),
    ({"type": "boolean"}, "false", True),
    ({"type": "boolean"}, "0", True),
    ({"type": "boolean"}, "", False),
    ({"type": "boolean"}, 0, False),
    ({"type": "null"}, "x", "x"),
    ({"type": "object"}, "{'a': 1, 'b': [true, null]}", {"a": 1, "b": [True, None]}),
    ({"type": "array"}, '["x", 2]', ["x", 2]),
    ({"type": "object"}, "{'name': \"O'Brien\"}", '{"name": "O"Brien"}'),
    ({"type": "array"}, "not json", "not json"),
    ({"type": "object"}, {"a": "1"}, {"a": "1"}),
    ({"type": "array"}, ("t",), ("t",)),
    ({"type": "date"}, "2020-01-01", "2020-01-01"),
    ({"type": ["integer", "null"]}, "5", "5"),
    ({"anyOf": {"type": "integer"}}, "5", "5"),
    ({}, "5", "5"),
    (None, "5", "5"),
    ({"type": "string", "anyOf": [{"type": "integer"}]}, 5, "5"),
    ({"anyOf": [{"type": "null"}, {"type": "string"}]}, "", None),
    ({"anyOf": [{"type": "null"}, {"type": "string"}]}, "abc", "abc"),
    ({"anyOf": [{"type": "integer"}, {"type": "string"}]}, "abc", "abc"),
    ({"anyOf": [{"type": "integer"}, {"type": "string"}]}, "7", 7),
    ({"anyOf": [{"anyOf": [{"type": "boolean"}]}, {"type": "integer"}]}, "5", "5"),
    ({"anyOf": [{"type": "object"}]}, '{"a": 1}', '{"a": 1}'),
    ({"anyOf": [None, 3, "type", {"type": "integer"}]}, "8", 8),
    ({"anyOf": [{"type": "number"}]}, "2.5", 2.5),
    ({"anyOf": []}, "v", "v"),
])
def test_convert_body_property_type(schema, value, expected, make_tool):
    result = make_tool()._convert_body_property_type(schema, value)
    assert result == expected and type(result) is type(expected)


def test_conversion_leaves_the_callers_value(make_tool):
    value = ["keep"]
    assert make_tool()._convert_body_property_type({"type": "array"}, value) is value


def test_overflow_passes_to_the_caller(make_tool):
    with pytest.raises(OverflowError):
        make_tool()._convert_body_property_type({"type": "integer"}, float("inf"))


@pytest.mark.parametrize("value, expected", [
    ("false", False), ("FALSE", False), ("0", False), (0, False), ("True", True), (1, True), (True, True),
    ("yes", "yes"), (1.0, "1.0"),
])
def test_anyof_boolean_then_string(value, expected, make_tool):
    any_of = [{"type": "boolean"}, {"type": "string"}]
    result = make_tool()._convert_body_property_any_of({}, value, any_of)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value, expected", [("", None), (0, None), ([], None), ("x", "x")])
def test_anyof_null_option(value, expected, make_tool):
    assert make_tool()._convert_body_property_any_of({}, value, [{"type": "null"}]) == expected


def nested(lists: int) -> dict:
    schema = {"type": "integer"}
    for _ in range(lists):
        schema = {"anyOf": [schema]}
    return schema


@pytest.mark.parametrize("lists, outcome", [(10, 5), (11, "Max recursion depth reached")])
def test_anyof_depth(lists, outcome, make_tool):
    tool = make_tool()
    if isinstance(outcome, int):
        assert tool._convert_body_property_type(nested(lists), "5") == outcome
    else:
        with pytest.raises(Exception) as info:
            tool._convert_body_property_type(nested(lists), "5")
        assert type(info.value) is Exception and str(info.value) == outcome


@pytest.mark.parametrize("any_of", [[], None, [{"type": "string"}]])
def test_anyof_without_depth_left(any_of, make_tool):
    with pytest.raises(Exception, match="^Max recursion depth reached$"):
        make_tool()._convert_body_property_any_of({}, "v", any_of, max_recursive=0)


def test_anyof_converting_option_ends_before_depth_test(make_tool):
    any_of = [{"type": "string"}, nested(20)]
    assert make_tool()._convert_body_property_any_of({}, 3, any_of, 1) == "3"


# ---------------------------------------------------------------- response validation

@pytest.mark.parametrize("response, expected", [
    (httpx.Response(204), "Empty response from the tool, please check your parameters and try again."),
    (httpx.Response(200, content=b"plain words"), "plain words"),
    (httpx.Response(200, content='{"名": "值", "n": [1, 2]}'.encode()), '{"名": "值", "n": [1, 2]}'),
    (httpx.Response(200, content=b"null"), "null"),
    (httpx.Response(302, content=b'{"a":1}'), '{"a": 1}'),
    (httpx.Response(399, content=b"[1,2]"), "[1, 2]"),
    (httpx.Response(200, content=b"\xff\x00\xfe"), "\ufffd\x00\ufffd"),
    (httpx.Response(200, content=b'{"broken": '), '{"broken": '),
])
def test_validate_and_parse_response(response, expected, make_tool):
    result = make_tool().validate_and_parse_response(response)
    assert result == expected and type(result) is str


@pytest.mark.parametrize("response, message", [
    ({"status_code": 200}, "Invalid response type <class 'dict'>"),
    (None, "Invalid response type <class 'NoneType'>"),
    (httpx.Response(404, content=b"not found"), "Request failed with status code 404 and not found"),
    (httpx.Response(500, content=b""), "Request failed with status code 500 and "),
    (httpx.Response(400, content="坏".encode()), "Request failed with status code 400 and 坏"),
])
def test_invalid_responses(response, message, make_tool):
    with pytest.raises(ValueError) as info:
        make_tool().validate_and_parse_response(response)
    assert str(info.value) == message


def test_response_from_the_wire(make_tool, server):
    server.answer(Answer(200, b"", None), Answer(500, b"broken", "text/plain"),
                  Answer(200, '{"k":"é"}'.encode(), "application/json"), Answer(404, b"nope", None))
    tool = make_tool({})
    assert tool.validate_and_parse_response(tool.do_http_request(server.url, "get", {}, {})).startswith(
        "Empty response from the tool")
    # 500 is retried; 404 is not.
    assert tool.validate_and_parse_response(tool.do_http_request(server.url, "get", {}, {})) == '{"k": "é"}'
    with pytest.raises(ValueError, match="^Request failed with status code 404 and nope$"):
        tool.validate_and_parse_response(tool.do_http_request(server.url, "get", {}, {}))
    assert len(server.received) == 4
