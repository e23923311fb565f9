"""The proxy factories: a remote MCP server, or a local stdio MCP script, as a
local MCP server served over HTTP."""
from __future__ import annotations

import sys
from pathlib import Path

import pytest
from mcp.shared.exceptions import McpError
from fastmcp import Client
from fastmcp.client.transports import PythonStdioTransport, SSETransport
from fastmcp.server.proxy import FastMCPProxy
from fastmcp.tools.tool_transform import ToolTransformConfig

from hosting_support import (
    COMPOSITION_SCRIPT_MODULE,
    write_stdio_stub,
    children_running,
    script_path,
    serve_remote,
    tool_json,
    wait_until,
)
from support import serve_asgi

from mirovex.core.composition.mcp_composition import get_mcp_server_proxy
from mirovex.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp
from mirovex.core.proxy.mcp_proxy_local2http import get_local2http_proxy_mcp


class Word(str):
    """A text whose identity shows that it was handed over unconverted."""


WORD = Word("w")


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, []),
        ((), {"base_url": "http://127.0.0.1:1234"}, ["--base_url", "http://127.0.0.1:1234"]),
        ((), {"port": 8000, "path": None, "tags": [1, "a"]}, ["--port", "8000", "--path", "None", "--tags", "[1, 'a']"]),
        ((), {"host": True}, ["--host"]),
        ((), {"host": False}, ["--host"]),
        ((WORD, "x y"), {"port": 8000}, ["w", "x y", "--port", "8000"]),
        ((), {"zeta": 1, "alpha": 2}, ["--zeta", "1", "--alpha", "2"]),
    ],
)
async def test_script_arguments_from_extra_arguments(tmp_path, args, kwargs, expected):
    script = write_stdio_stub(tmp_path)
    proxy = get_local2http_proxy_mcp(str(script), "Bridge", *args, **kwargs)
    assert isinstance(proxy, FastMCPProxy)
    assert children_running(str(script)) == []
    # The in-memory client runs the proxy's lifespan around its session.
    async with Client(proxy) as through:
        assert (await through.call_tool("argv", {})).data == expected
        # One child, one session: the factory hands out the same connected client.
        first, second = await proxy.client_factory(), await proxy.client_factory()
        assert first is second and first.is_connected()
        transport = first.transport
        assert isinstance(transport, PythonStdioTransport)
        assert transport.args == [str(script.resolve()), *expected]
        # The child runs under the interpreter that serves the proxy.
        assert transport.command == sys.executable
        # Positional extras are handed over as they are.
        assert all(given is passed for given, passed in zip(args, transport.args[1:]))
        assert len(children_running(str(script))) == 1
    # The child ends with the server's lifespan.
    assert wait_until(lambda: children_running(str(script)) == [])


async def test_script_proxy_tool_transformations_apply_to_calls(tmp_path):
    """Transformations given to the proxy rule its calls as they rule its
    listing: a renamed tool answers under its new name only, a disabled one
    not at all."""
    script = write_stdio_stub(tmp_path)
    proxy = get_local2http_proxy_mcp(str(script), "Bridge")
    proxy.add_tool_transformation("count", ToolTransformConfig(name="tally"))
    proxy.add_tool_transformation("argv", ToolTransformConfig(enabled=False))
    async with Client(proxy) as client:
        assert [t.name for t in await client.list_tools()] == ["tally"]
        assert (await client.call_tool("tally", {})).data == 1
        for hidden in ("count", "argv"):
            refused = await client.call_tool(hidden, {}, raise_on_error=False)
            assert refused.is_error and refused.content[0].text.startswith("Unknown tool")
            assert hidden in refused.content[0].text
        assert (await client.call_tool("tally", {})).data == 2
    assert wait_until(lambda: children_running(str(script)) == [])


async def test_positional_extras_are_not_turned_into_text(tmp_path):
    script = write_stdio_stub(tmp_path)
    proxy = get_local2http_proxy_mcp(str(script), "Bridge", 3)
    async with Client(proxy) as through:
        # A number is no command-line word: the child cannot be started.
        with pytest.raises(RuntimeError, match="input_value=3, input_type=int"):
            await proxy.client_factory()
        failed = await through.call_tool("argv", {}, raise_on_error=False)
        assert failed.is_error and "input_type=int" in failed.content[0].text
    assert children_running(str(script)) == []


def test_script_proxy_bears_its_display_name():
    proxy = get_local2http_proxy_mcp(script_path(COMPOSITION_SCRIPT_MODULE), "Local-to-HTTP Bridge")
    assert proxy.name == "Local-to-HTTP Bridge"


def test_value_without_text_form_fails_the_factory():
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        get_local2http_proxy_mcp(script_path(COMPOSITION_SCRIPT_MODULE), "Bridge", option=NoText())


async def test_script_proxy_served_over_http_runs_the_composition_script():
    script = script_path(COMPOSITION_SCRIPT_MODULE)
    proxy = get_local2http_proxy_mcp(script, "Local-to-HTTP Bridge")
    # The factory starts nothing by itself.
    assert children_running(script) == []
    with serve_remote("Far") as remote_url, serve_asgi(proxy.http_app(path="/mcp")) as base:
        async with Client(f"{base}/mcp") as client:
            assert client.initialize_result.serverInfo.name == "Local-to-HTTP Bridge"
            names = {t.name for t in await client.list_tools()}
            assert names == {"add_mcp_server", "delete_mcp_server", "list_mcp_servers"}
            assert tool_json(await client.call_tool("list_mcp_servers", {})) == []
            added = tool_json(await client.call_tool("add_mcp_server", {"url": remote_url, "name": "X"}))
            assert len(added) == 1 and "X" in added[0]["server"]
    # Every stdio child the proxy started has ended with the server.
    assert wait_until(lambda: children_running(script) == [])


async def test_url_proxy_served_over_http_forwards_to_the_remote():
    with serve_remote("Far") as remote_url:
        proxy = get_http2http_proxy_mcp(base_url=remote_url, proxy_name="mcp HTTP-to-HTTP Bridge")
        assert proxy.name == "mcp HTTP-to-HTTP Bridge"
        with serve_asgi(proxy.http_app(path="/mcp")) as base:
            async with Client(f"{base}/mcp") as client:
                assert client.initialize_result.serverInfo.name == "mcp HTTP-to-HTTP Bridge"
                assert {t.name for t in await client.list_tools()} == {"echo", "add"}
                assert (await client.call_tool("echo", {"text": "via proxy"})).data == "Far:via proxy"


@pytest.mark.parametrize("make", [get_http2http_proxy_mcp, get_mcp_server_proxy], ids=["url-proxy", "mount"])
async def test_a_url_longer_than_a_path_can_be_is_proxied_as_a_url(make):
    """fastmcp first asks the file system whether a target names a script; a
    URL longer than any path (4096 bytes on Linux) still names a remote."""
    pad = "a" * 5000
    with serve_remote("Far") as remote_url:
        async with Client(make(f"{remote_url}?pad={pad}", "Long")) as client:
            assert (await client.call_tool("echo", {"text": "x"})).data == "Far:x"
    sse = get_http2http_proxy_mcp(f"http://127.0.0.1:9/sse?pad={pad}", "Long").client_factory()
    assert isinstance(sse.transport, SSETransport)


async def test_unreachable_url_proxy_gives_errors_and_keeps_serving():
    proxy = get_http2http_proxy_mcp("http://127.0.0.1:9/mcp", "Dead Bridge")
    named = "MCP server at http://127.0.0.1:9/mcp cannot be reached: "
    with serve_asgi(proxy.http_app(path="/mcp")) as base:
        async with Client(f"{base}/mcp") as client:
            for _ in range(2):
                failed = await client.call_tool("echo", {"text": "x"}, raise_on_error=False)
                assert failed.is_error
                assert failed.content[0].text.startswith(named)
            with pytest.raises(McpError, match=named):
                await client.list_tools()
            await client.ping()


def test_keywords_reach_the_client_and_extra_positionals_do_nothing():
    proxy = get_http2http_proxy_mcp("http://127.0.0.1:9/mcp", "P", "ignored", 7, name="client-name", timeout=5)
    assert proxy.name == "P"
    # The proxy's clients are fresh copies of the one made with the keywords.
    assert proxy.client_factory().name.startswith("client-name")
    with pytest.raises(TypeError):
        get_http2http_proxy_mcp("http://127.0.0.1:9/mcp", "P", no_such_keyword=1)
