"""The composition stdio script: an MCP server on standard input and output
whose control tools mount proxies of remote MCP servers on itself."""
from __future__ import annotations

import os
import sys

import pytest
from fastmcp import Client
from fastmcp.client.transports import StdioTransport
from fastmcp.server.proxy import FastMCPProxy

from hosting_support import COMPOSITION_SCRIPT_MODULE, script_path, serve_remote, tool_json

import mirovex.core.composition.mcp_composition as composition

LAUNCHES = {
    "script file": lambda: [script_path(COMPOSITION_SCRIPT_MODULE)],
    "python -m": lambda: ["-m", COMPOSITION_SCRIPT_MODULE],
}


@pytest.mark.parametrize("launch", LAUNCHES)
async def test_stdio_child_mounts_lists_and_removes_remote_servers(launch):
    # The child gets this process's environment, as the commands give it to
    # theirs (the toolkit's default would drop, say, a sanitizer's preload).
    transport = StdioTransport(sys.executable, LAUNCHES[launch](), env=dict(os.environ), keep_alive=False)
    with serve_remote("Far") as remote_url:
        async with Client(transport) as client:
            assert client.initialize_result.serverInfo.name == "MainAppLive"
            tools = {t.name: t for t in await client.list_tools()}
            assert {n: (t.description, t.inputSchema.get("required", [])) for n, t in tools.items()} == {
                "add_mcp_server": ("Add a remote MCP server to the main MCP server", ["url", "name"]),
                "delete_mcp_server": ("remove a remote MCP server", ["url", "name"]),
                "list_mcp_servers": ("List all mounted MCP servers", []),
            }
            assert all(t.meta["_fastmcp"]["tags"] == ["control_tool"] for t in tools.values())
            assert tool_json(await client.call_tool("list_mcp_servers", {})) == []

            added = tool_json(await client.call_tool("add_mcp_server", {"url": remote_url, "name": "X"}))
            assert len(added) == 1 and "X" in added[0]["server"]
            # The mounted server's tools are offered by the script's own server.
            assert (await client.call_tool("echo", {"text": "hi"})).data == "Far:hi"

            await client.call_tool("add_mcp_server", {"url": remote_url, "name": "Y"})
            await client.call_tool("add_mcp_server", {"url": remote_url, "name": "X"})
            assert len(tool_json(await client.call_tool("list_mcp_servers", {}))) == 3
            # Matched by name alone: the URL is not read.
            deleted = await client.call_tool("delete_mcp_server", {"url": "http://elsewhere/", "name": "X"})
            assert not deleted.is_error
            remaining = tool_json(await client.call_tool("list_mcp_servers", {}))
            assert len(remaining) == 1 and "Y" in remaining[0]["server"]

            # An unreachable remote can be mounted; a call that reaches it is a
            # tool error, and the server goes on answering.
            await client.call_tool("delete_mcp_server", {"url": "", "name": "Y"})
            await client.call_tool("add_mcp_server", {"url": "http://127.0.0.1:9/mcp", "name": "dead"})
            failed = await client.call_tool("echo", {"text": "x"}, raise_on_error=False)
            assert failed.is_error
            assert {t.name for t in await client.list_tools()} == set(tools)


@pytest.fixture
def main_mcp():
    """The module's own server, emptied again after the test."""
    mounted = composition.main_mcp._mounted_servers
    yield composition.main_mcp
    del mounted[:]


@pytest.mark.parametrize(
    "names, url, delete, remaining",
    [
        (["X", "Y", "X"], "u", "X", ["Y"]),
        (["R", "R"], "u", "R", []),
        (["Case"], "u", "case", ["Case"]),
        (["A"], "another-url", "A", []),
        ([], "u", "none", []),
    ],
)
def test_control_functions_act_on_the_mounted_list_in_place(main_mcp, names, url, delete, remaining):
    assert composition.list_mcp_servers.fn() is main_mcp._mounted_servers
    for name in names:
        result = composition.add_mcp_server.fn(f"http://127.0.0.1:9/{name}", name)
        assert result is main_mcp._mounted_servers
        assert isinstance(result[-1].server, FastMCPProxy) and result[-1].server.name == name
    assert composition.delete_mcp_server.fn(url, delete) is None
    assert [m.server.name for m in composition.list_mcp_servers.fn()] == remaining


def test_proxy_function_defaults():
    proxy = composition.get_mcp_server_proxy()
    assert isinstance(proxy, FastMCPProxy) and proxy.name == "Remote-to-Local Bridge"
    assert composition.get_mcp_server_proxy("http://127.0.0.1:9/mcp", "N").name == "N"


@pytest.mark.parametrize("url, name, field", [
    ("http://127.0.0.1:9/mcp", "a\ud800", "name"),
    ("http://127.0.0.1:9/\udfff", "fine", "url"),
])
async def test_text_the_answer_cannot_carry_is_a_tool_error_and_mounts_nothing(main_mcp, url, name, field):
    # The list of mounts is the answer; on standard output a lone surrogate in
    # it would end the server. In memory nothing encodes the request, so the
    # text reaches the tool, which refuses it.
    async with Client(main_mcp) as client:
        failed = await client.call_tool("add_mcp_server", {"url": url, "name": name}, raise_on_error=False)
        assert failed.is_error
        assert f"{field} cannot be sent as UTF-8 text" in failed.content[0].text
        assert main_mcp._mounted_servers == []
        assert tool_json(await client.call_tool("list_mcp_servers", {})) == []
