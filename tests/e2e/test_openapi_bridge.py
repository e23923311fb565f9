"""The OpenAPI bridge: a web service's OpenAPI document turned into an MCP
server on standard input and output."""
from __future__ import annotations

import os
import subprocess
import sys

import pytest
from fastmcp import Client, FastMCP
from fastmcp.client.transports import PythonStdioTransport
from mcp.shared.exceptions import McpError

from hosting_support import (
    OPENAPI_SCRIPT_MODULE,
    children_running,
    make_non_json_service,
    make_rejected_document_service,
    make_service,
    run_script,
    script_path,
    wait_until,
)
from support import free_port, serve_asgi

import mirovex.core.openapi.openapi2mcp as bridge
from mirovex.core.proxy.mcp_proxy_local2http import get_local2http_proxy_mcp


@pytest.fixture
def service():
    """A real web service on loopback; yields (base URL, request log)."""
    hits: list = []
    with serve_asgi(make_service(hits)) as base:
        yield base, hits


@pytest.mark.parametrize(
    "path, printed",
    [
        ("/broken", "HTTP error: 500 - the service is broken\n"),
        ("/text", "Other error: "),
        (None, "Request error: "),
    ],
)
async def test_failed_fetch_prints_one_line_and_gives_none(service, capsys, path, printed):
    base, hits = service
    url = f"{base}{path}" if path else f"http://127.0.0.1:{free_port()}/openapi.json"
    assert await bridge.fetch_openapi_json(url) is None
    # Standard error: standard output is the protocol channel of the bridge.
    captured = capsys.readouterr()
    assert captured.err.startswith(printed) and captured.err.count("\n") == 1
    assert captured.out == ""
    if path:
        assert hits == [path]


async def test_fetch_returns_the_document(service):
    base, _ = service
    document = await bridge.fetch_openapi_json(f"{base}/openapi.json")
    assert document["info"]["title"] == "Greeting service"
    assert "/greet/{who}" in document["paths"]


async def test_server_built_from_the_fetched_document_calls_the_service(service):
    base, hits = service
    server = await bridge.get_mcp(base)
    assert isinstance(server, FastMCP) and server.name == "OpenAPI to MCP Converted Server"
    assert hits == ["/openapi.json"]
    async with Client(server) as client:
        assert {"greet", "sum_numbers"} <= {t.name for t in await client.list_tools()}
        result = await client.call_tool("greet", {"who": "ada", "punctuation": "?"})
        assert result.structured_content == {"greeting": "hello ada?"}
    assert hits[-1] == "/greet/ada"


async def test_given_document_is_used_without_a_document_request(service):
    base, hits = service
    document = await bridge.fetch_openapi_json(f"{base}/openapi.json")
    hits.clear()
    assert await bridge.get_mcp(base, openapi_spec={}) is None
    server = await bridge.get_mcp(base, openapi_spec=document)
    assert hits == []
    async with Client(server) as client:
        result = await client.call_tool("sum_numbers", {"numbers": [1, 2, 3]})
        assert result.structured_content == {"total": 6}
    assert hits == ["/sum"]


async def test_trailing_slash_is_kept_in_the_document_url(service, capsys):
    base, hits = service
    assert await bridge.get_mcp(base + "/") is None
    assert hits == ["//openapi.json"]
    assert capsys.readouterr().err.startswith("HTTP error: 404")


@pytest.mark.parametrize(
    "argv, expected",
    [
        (["openapi2mcp.py"], "http://0.0.0.0:10050"),
        (["openapi2mcp.py", "--base_url", "http://127.0.0.1:1/x"], "http://127.0.0.1:1/x"),
    ],
)
def test_config_reads_the_process_command_line(monkeypatch, argv, expected):
    monkeypatch.setattr(sys, "argv", argv)
    assert bridge.get_config().base_url == expected
    # A given list of words is not what is parsed.
    assert bridge.get_config(["--base_url", "http://other"]).base_url == expected


def test_unknown_option_ends_with_usage_error(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["openapi2mcp.py", "--port", "1"])
    with pytest.raises(SystemExit) as ended:
        bridge.get_config()
    assert ended.value.code == 2


async def test_script_serves_the_service_as_stdio_mcp_server(service):
    base, hits = service
    transport = PythonStdioTransport(
        script_path(OPENAPI_SCRIPT_MODULE), args=["--base_url", base], python_cmd=sys.executable, keep_alive=False
    )
    async with Client(transport) as client:
        assert client.initialize_result.serverInfo.name == "OpenAPI to MCP Converted Server"
        result = await client.call_tool("greet", {"who": "bob"})
        assert result.structured_content == {"greeting": "hello bob!"}
    assert hits == ["/openapi.json", "/greet/bob"]


@pytest.mark.parametrize("kind, printed", [
    ("down", "Request error: "),
    ("non-JSON", "Other error: "),
    ("rejected", "ValueError: Invalid OpenAPI schema: "),
])
def test_script_without_a_document_ends_with_one_line_on_stderr(kind, printed):
    hits: list = []
    if kind == "down":
        url = f"http://127.0.0.1:{free_port()}"
        ended = run_script(OPENAPI_SCRIPT_MODULE, "--base_url", url)
    else:
        make = make_non_json_service if kind == "non-JSON" else make_rejected_document_service
        with serve_asgi(make(hits)) as url:
            ended = run_script(OPENAPI_SCRIPT_MODULE, "--base_url", url)
        assert hits == ["/openapi.json"]
    assert ended.returncode == 1
    # One line that names the document and why it cannot be used (the fetch's
    # own line, or the toolkit's error), nothing of what the toolkit logged.
    assert ended.stderr.startswith(f"openapi2mcp: no usable OpenAPI document at {url}/openapi.json: {printed}")
    assert ended.stderr.count("\n") == 1
    assert ended.stdout == ""


def test_script_without_a_document_leaves_a_terminal_unread():
    # Started from a terminal, the bridge waits for no client's request: a
    # request typed there is not read, and nothing answers it.
    master, slave = os.openpty()
    try:
        os.write(master, b'{"jsonrpc": "2.0", "id": 1, "method": "initialize"}\n')
        url = f"http://127.0.0.1:{free_port()}"
        ended = subprocess.run([sys.executable, script_path(OPENAPI_SCRIPT_MODULE), "--base_url", url],
                               stdin=slave, capture_output=True, text=True, timeout=60)
    finally:
        os.close(slave)
        os.close(master)
    assert ended.returncode == 1
    assert ended.stdout == ""
    assert ended.stderr.startswith(f"openapi2mcp: no usable OpenAPI document at {url}/openapi.json: Request error: ")


async def test_bridge_behind_script_proxy_reaches_the_service(service):
    base, hits = service
    script = script_path(OPENAPI_SCRIPT_MODULE)
    proxy = get_local2http_proxy_mcp(script, "openapi2mcp Local-to-HTTP Bridge", base_url=base)
    with serve_asgi(proxy.http_app(path="/mcp")) as proxy_base:
        async with Client(f"{proxy_base}/mcp") as client:
            assert client.initialize_result.serverInfo.name == "openapi2mcp Local-to-HTTP Bridge"
            assert {"greet", "sum_numbers"} <= {t.name for t in await client.list_tools()}
            result = await client.call_tool("greet", {"who": "eve"})
            assert result.structured_content == {"greeting": "hello eve!"}
    assert "/greet/eve" in hits
    assert wait_until(lambda: children_running(script) == [])


@pytest.mark.parametrize("kind, reason", [("down", "Request error: "), ("HTML", "Other error: Expecting value")])
async def test_bridge_without_service_gives_errors_and_proxy_keeps_serving(kind, reason):
    hits: list = []
    script = script_path(OPENAPI_SCRIPT_MODULE)

    async def exercise(url):
        proxy = get_local2http_proxy_mcp(script, "openapi2mcp Local-to-HTTP Bridge", base_url=url)
        # Every request that needs the bridge is told why it has none, in the
        # words of the bridge's own line: the document and the cause.
        told = f"openapi2mcp: no usable OpenAPI document at {url}/openapi.json: {reason}"
        with serve_asgi(proxy.http_app(path="/mcp")) as proxy_base:
            async with Client(f"{proxy_base}/mcp") as client:
                for _ in range(2):
                    failed = await client.call_tool("greet", {"who": "x"}, raise_on_error=False)
                    assert failed.is_error and told in failed.content[0].text
                with pytest.raises(McpError) as listed:
                    await client.list_tools()
                assert told in str(listed.value)
                await client.ping()

    if kind == "down":
        await exercise(f"http://127.0.0.1:{free_port()}")
    else:
        with serve_asgi(make_non_json_service(hits)) as url:
            await exercise(url)
        assert hits and set(hits) == {"/openapi.json"}
    assert wait_until(lambda: children_running(script) == [])
