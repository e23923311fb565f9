"""Any text the interpreter allows, lone surrogates included, through ApiTool and ssrf_proxy: each case
gives the result or the exception (type and arguments) that Python's own string handling gives."""
from __future__ import annotations

import json
import urllib.parse
from dataclasses import dataclass
from types import SimpleNamespace
from typing import Any, Callable

import httpx
import pytest

S = "\ud800"  # a lone high surrogate, as JSON "\ud800" gives it
T = "\udcff"  # a lone low surrogate, as a POSIX file name decodes to it


BROKEN = b"\xed\xa0\x80"  # a surrogate's UTF-8 form, which UTF-8 refuses


def outcome(call: Callable[[], Any]) -> tuple:
    try:
        return ("result", call())
    except Exception as error:  # the case table compares exceptions by type and arguments
        return (type(error), error.args)


@dataclass
class Ctx:
    make_tool: Callable
    url: str
    ssrf_proxy: Any
    dead_url: str
    monkeypatch: Any

    def per_scheme_proxy(self) -> None:
        self.monkeypatch.setattr(self.ssrf_proxy, "proxies", {"http://": self.dead_url, "https://": self.dead_url})


def body_operation(properties: dict, required: list | None = None) -> dict:
    schema = {"properties": properties}
    if required is not None:
        schema["required"] = required
    return {"requestBody": {"content": {"application/json": {"schema": schema}}}}


# (case, what the package does, what Python's string handling gives)
CASES = [
    ("string property", lambda c: c.make_tool()._convert_body_property_type({"type": "string"}, S),
     lambda c: str(S)),
    ("object property", lambda c: c.make_tool()._convert_body_property_type({"type": "object"}, f"{{'k{S}': '{T}'}}"),
     lambda c: json.loads(f"{{'k{S}': '{T}'}}".replace("'", '"'))),
    ("array text that is no JSON", lambda c: c.make_tool()._convert_body_property_type({"type": "array"}, f"'{S}"),
     lambda c: f"'{S}".replace("'", '"')),
    ("number property", lambda c: c.make_tool()._convert_body_property_type({"type": "number"}, f"{S}.5"),
     lambda c: f"{S}.5"),
    ("boolean property", lambda c: c.make_tool()._convert_body_property_type({"type": "boolean"}, S),
     lambda c: bool(S)),
    ("unknown type word", lambda c: c.make_tool()._convert_body_property_type({"type": T}, S), lambda c: S),
    ("anyOf boolean then string",
     lambda c: c.make_tool()._convert_body_property_any_of({}, S, [{"type": "boolean"}, {"type": "string"}]),
     lambda c: str(S)),
    ("missing parameter", lambda c: c.make_tool().get_parameter_value({"name": S, "required": True}, {}),
     lambda c: (_ for _ in ()).throw(ValueError(f"Missing required parameter {S}"))),
    ("schema default", lambda c: c.make_tool().get_parameter_value({"name": S, "schema": {"default": T}}, {}),
     lambda c: T),
    ("missing tool parameter", lambda c: c.make_tool(tool_parameters=[(S, True, None)]).assembling_request({}),
     lambda c: (_ for _ in ()).throw(ValueError(f"Missing required parameter {S}"))),
    ("JSON response", lambda c: c.make_tool().validate_and_parse_response(
        httpx.Response(200, content=b'{"k\\udcff": "\\ud800"}')),
     lambda c: json.dumps({"k" + T: S}, ensure_ascii=False)),
    ("failed response", lambda c: c.make_tool().validate_and_parse_response(httpx.Response(418, content=BROKEN)),
     lambda c: (_ for _ in ()).throw(ValueError(
         f"Request failed with status code 418 and {BROKEN.decode('utf-8', errors='replace')}"))),
    ("method", lambda c: c.make_tool({}).do_http_request(c.url, "GET" + S, {}, {}),
     lambda c: (_ for _ in ()).throw(ValueError(f"Invalid http method {('GET' + S).lower()}"))),
    ("body property missing", lambda c: c.make_tool(body_operation({S: {}}, [S]), operation_id="op" + T)
     .do_http_request(c.url, "post", {}, {}),
     lambda c: (_ for _ in ()).throw(ValueError(f"Missing required parameter {S} in operation op{T}"))),
    ("body value", lambda c: c.make_tool(body_operation({"s": {"type": "string"}}))
     .do_http_request(c.url, "post", {}, {"s": S}).request.content,
     lambda c: json.dumps({"s": S}).encode()),
    ("path value", lambda c: c.make_tool({"parameters": [{"name": "p", "in": "path"}]})
     .do_http_request(c.url + "/{p}", "get", {}, {"p": S}),
     lambda c: urllib.parse.quote(S, safe="")),
    ("query value", lambda c: c.make_tool({"parameters": [{"name": "q", "in": "query"}]})
     .do_http_request(c.url, "get", {}, {"q": S}),
     lambda c: httpx.request("GET", c.url, params={"q": S})),
    ("cookie value", lambda c: c.make_tool({"parameters": [{"name": "c", "in": "cookie"}]})
     .do_http_request(c.url, "get", {}, {"c": S}),
     lambda c: (_ for _ in ()).throw(ValueError("Invalid value for cookie c"))),
    ("header value", lambda c: c.make_tool({"parameters": [{"name": "X-K", "in": "header"}]})
     .do_http_request(c.url, "get", {}, {"X-K": S}),
     lambda c: (_ for _ in ()).throw(ValueError("Invalid value for header X-K"))),
    ("header name", lambda c: c.make_tool({"parameters": [{"name": "X" + T, "in": "header"}]})
     .do_http_request(c.url, "get", {}, {"X" + T: "v"}),
     lambda c: (_ for _ in ()).throw(ValueError(f"Invalid header name {'X' + T!r}"))),
    ("cookie value refused", lambda c: c.make_tool({"parameters": [{"name": "c" + S, "in": "cookie"}]})
     .do_http_request(c.url, "get", {}, {"c" + S: T + ";x=1"}),
     lambda c: (_ for _ in ()).throw(ValueError(f"Invalid value for cookie c{S}: ';', ',', CR, LF and NUL are not "
                                                "allowed"))),
    ("empty path value that would leave a dot segment",
     lambda c: c.make_tool({"parameters": [{"name": S, "in": "path"}]})
     .do_http_request(c.url + "/x/.{" + S + "}", "get", {}, {S: ""}),
     lambda c: (_ for _ in ()).throw(ValueError(f"Invalid value for path parameter {S}: it would change the "
                                                "request path"))),
    ("URL text", lambda c: c.make_tool({}).do_http_request(c.url + "/" + S, "get", {}, {}),
     lambda c: httpx.request("GET", c.url + "/" + S)),
    ("retries run out", lambda c: c.ssrf_proxy.get(c.url + "/" + T, max_retries=-1),
     lambda c: (_ for _ in ()).throw(Exception(f"Reached maximum retries (-1) for URL {c.url}/{T}"))),
    ("URL through the per-scheme proxy", lambda c: c.per_scheme_proxy() or c.ssrf_proxy.get(c.url + "/" + S, max_retries=0),
     lambda c: httpx.request("GET", c.url + "/" + S, proxy=c.dead_url)),
]


@pytest.mark.parametrize("case, ours, python", CASES, ids=[c[0] for c in CASES])
def test_odd_text(case, ours, python, make_tool, server, ssrf_proxy, dead_url, monkeypatch):
    ctx = Ctx(make_tool, server.url, ssrf_proxy, dead_url, monkeypatch)
    got, expected = outcome(lambda: ours(ctx)), outcome(lambda: python(ctx))
    if got[0] == "result" and isinstance(got[1], httpx.Response):
        got = ("result", got[1].status_code)
    if expected[0] == "result" and isinstance(expected[1], httpx.Response):
        expected = ("result", expected[1].status_code)
    if case == "path value":  # the value cannot be encoded: the same error as urllib's quote
        assert expected[0] is UnicodeEncodeError
    assert got == expected
    assert type(got[1]) is type(expected[1])



def test_retry_warnings_keep_the_url(ssrf_proxy, monkeypatch, caplog):
    """httpx itself cannot parse or send such a URL, so its URL parser and client are replaced here: the
    warnings and the final error carry the caller's text as it is."""
    url = "http://odd.invalid/" + T
    answers = [httpx.ConnectError("refused " + S), SimpleNamespace(status_code=503)]

    class Client:
        timeout = httpx.Timeout(5.0)

        def __init__(self, **kwargs):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            pass

        def request(self, method, url, **kwargs):
            answer = answers.pop(0)
            if isinstance(answer, Exception):
                raise answer
            return answer

    fake = SimpleNamespace(**{name: getattr(httpx, name) for name in httpx.__all__})
    fake.URL = lambda text: SimpleNamespace(scheme="http", host="odd.invalid")
    fake.Client = Client
    monkeypatch.setattr(ssrf_proxy, "httpx", fake)
    with caplog.at_level("WARNING"), pytest.raises(Exception) as info:
        ssrf_proxy.get(url, max_retries=1)
    assert info.value.args == (f"Reached maximum retries (1) for URL {url}",)
    assert [r.getMessage() for r in caplog.records] == [
        f"Request to URL {url} failed on attempt 1: refused {S}",
        f"Received status code 503 for URL {url} which is in the force list",
    ]
