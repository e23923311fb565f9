"""A mounted remote that stops answering leaves the server it is mounted on
working: on the composition server's task endpoint and on the composition
stdio script, other mounts' tools and the control tools keep answering, and a
call of the dead remote's own tool is a tool error that names it."""
from __future__ import annotations

import contextlib
import logging
import os
import signal
import subprocess
import sys
import time

import pytest
from fastmcp import Client
from fastmcp.client.transports import StdioTransport

from cli_support import serving
from hosting_support import COMPOSITION_SCRIPT_MODULE, script_path, tool_json, tool_text
from support import child_process, free_port, serve_asgi, stop_group, wait_for_port

from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer

# A remote MCP server in a process of its own, with one tool, one resource and
# one prompt named after it.
REMOTE = """
import sys, uvicorn
from fastmcp import FastMCP
name, port = sys.argv[1], int(sys.argv[2])
low = name.lower()
server = FastMCP(name)
server.tool(name=f"{low}_echo")(lambda text: f"{name}:{text}")
server.resource(f"data://{low}")(lambda: f"{name} data")
server.prompt(name=f"{low}_prompt")(lambda: f"{name} prompt")
uvicorn.run(server.http_app(path="/mcp"), host="127.0.0.1", port=port, log_level="warning")
"""

# Every call below must end well within this; a lookup of a remote that gives
# no answer is bounded by 10 s.
CLIENT_TIMEOUT = 30


@contextlib.contextmanager
def remote(name: str):
    """Serves REMOTE as `name` on a free port; yields (url, process)."""
    port = free_port()
    with child_process([sys.executable, "-c", REMOTE, name, str(port)], stdout=subprocess.DEVNULL) as proc:
        wait_for_port(port, proc=proc)
        yield f"http://127.0.0.1:{port}/mcp", proc


def kill(proc: subprocess.Popen) -> None:
    stop_group(proc)


async def check_dead_mount_is_isolated(task: Client, dead_url: str, control_tools: set[str]) -> None:
    """`task` serves the mounts Healthy and then Dead, and Dead's process is gone."""
    assert tool_text(await task.call_tool("healthy_echo", {"text": "hi"})) == "Healthy:hi"
    failed = await task.call_tool("dead_echo", {"text": "hi"}, raise_on_error=False)
    assert failed.is_error
    message = failed.content[0].text
    assert "'Dead'" in message and dead_url in message, message
    assert {t.name for t in await task.list_tools()} == control_tools | {"healthy_echo"}
    assert [str(r.uri) for r in await task.list_resources()] == ["data://healthy"]
    assert (await task.read_resource("data://healthy"))[0].text == "Healthy data"
    assert [p.name for p in await task.list_prompts()] == ["healthy_prompt"]
    assert (await task.get_prompt("healthy_prompt")).messages[0].content.text == "Healthy prompt"


async def test_task_endpoint_serves_on_when_a_mounted_remote_dies():
    server = MCPCompositionServer()
    with remote("Healthy") as (healthy_url, _), remote("Dead") as (dead_url, dead), serve_asgi(server) as base:
        async with Client(f"{base}/mcp_manager/manager", timeout=CLIENT_TIMEOUT) as manager:
            await manager.call_tool("add_mcp_server", {"url": healthy_url, "name": "Healthy"})
            # Mounted last, so every lookup asks it first.
            await manager.call_tool("add_mcp_server", {"url": dead_url, "name": "Dead"})
            async with Client(f"{base}/mcp_task/task", timeout=CLIENT_TIMEOUT) as task:
                assert {t.name for t in await task.list_tools()} == {"healthy_echo", "dead_echo"}
                kill(dead)
                await check_dead_mount_is_isolated(task, dead_url, set())

                assert tool_json(await manager.call_tool("list_mcp_servers", {})) == ["Healthy", "Dead"]
                assert tool_json(await manager.call_tool("delete_mcp_server", {"name": "Dead"})) == ["Healthy"]
                assert tool_text(await task.call_tool("healthy_echo", {"text": "again"})) == "Healthy:again"
                gone = await task.call_tool("dead_echo", {"text": "hi"}, raise_on_error=False)
                assert gone.is_error and "Unknown tool" in gone.content[0].text


async def test_stdio_script_serves_on_and_removes_a_dead_mount():
    transport = StdioTransport(sys.executable, [script_path(COMPOSITION_SCRIPT_MODULE)], keep_alive=False)
    control = {"add_mcp_server", "delete_mcp_server", "list_mcp_servers"}
    with remote("Healthy") as (healthy_url, _), remote("Dead") as (dead_url, dead):
        async with Client(transport, timeout=CLIENT_TIMEOUT) as client:
            await client.call_tool("add_mcp_server", {"url": healthy_url, "name": "Healthy"})
            await client.call_tool("add_mcp_server", {"url": dead_url, "name": "Dead"})
            assert {t.name for t in await client.list_tools()} == control | {"healthy_echo", "dead_echo"}
            kill(dead)
            await check_dead_mount_is_isolated(client, dead_url, control)

            deleted = await client.call_tool("delete_mcp_server", {"url": dead_url, "name": "Dead"})
            assert not deleted.is_error
            mounts = tool_json(await client.call_tool("list_mcp_servers", {}))
            assert len(mounts) == 1 and "Healthy" in mounts[0]["server"]
            assert tool_text(await client.call_tool("healthy_echo", {"text": "again"})) == "Healthy:again"
            assert {t.name for t in await client.list_tools()} == control | {"healthy_echo"}


async def test_serve_passes_the_dead_mounts_call_to_the_script_that_names_it(tmp_path):
    """`mirovex serve`: the call reaches the composition script behind the
    stdio proxy, which answers with the error that names the dead server."""
    control = {"add_mcp_server", "delete_mcp_server", "list_mcp_servers"}
    with remote("Healthy") as (healthy_url, _), remote("Dead") as (dead_url, dead), \
            serving(["serve"], tmp_path) as served:
        async with Client(served.url("/mcp"), timeout=CLIENT_TIMEOUT) as client:
            await client.call_tool("add_mcp_server", {"url": healthy_url, "name": "Healthy"})
            await client.call_tool("add_mcp_server", {"url": dead_url, "name": "Dead"})
            assert {t.name for t in await client.list_tools()} == control | {"healthy_echo", "dead_echo"}
            kill(dead)
            await check_dead_mount_is_isolated(client, dead_url, control)
            mounts = tool_json(await client.call_tool("list_mcp_servers", {}))
            assert ["Healthy" in m["server"] for m in mounts] == [True, False]


async def test_a_remote_that_gives_no_answer_delays_other_calls_by_the_lookup_bound_only():
    server = MCPCompositionServer()
    with remote("Healthy") as (healthy_url, _), remote("Dead") as (dead_url, dead), serve_asgi(server) as base:
        async with Client(f"{base}/mcp_manager/manager", timeout=CLIENT_TIMEOUT) as manager:
            await manager.call_tool("add_mcp_server", {"url": healthy_url, "name": "Healthy"})
            await manager.call_tool("add_mcp_server", {"url": dead_url, "name": "Dead"})
        # Stopped, not killed: it still accepts connections and never answers.
        os.kill(dead.pid, signal.SIGSTOP)
        try:
            async with Client(f"{base}/mcp_task/task", timeout=CLIENT_TIMEOUT) as task:
                started = time.monotonic()
                assert tool_text(await task.call_tool("healthy_echo", {"text": "hi"})) == "Healthy:hi"
                assert time.monotonic() - started < 20
        finally:
            os.kill(dead.pid, signal.SIGCONT)


async def test_an_unreachable_mount_is_logged_within_a_bound(caplog):
    from fastmcp import FastMCP

    from mirovex.core.composition.mcp_composition import get_mcp_server_proxy

    def cut(text: str) -> str:
        return text if len(text) <= 1000 else f"{text[:1000]}... ({len(text)} characters)"

    caplog.set_level(logging.WARNING)
    name, url = "n" * 5000, f"http://127.0.0.1:{free_port()}/mcp"
    main = FastMCP("Main")
    main.mount(get_mcp_server_proxy(url, name))
    async with Client(main, timeout=CLIENT_TIMEOUT) as client:
        assert await client.list_tools() == []
    (line,) = [r.getMessage() for r in caplog.records if "cannot be reached" in r.getMessage()]
    assert line.startswith(f"MCP server {cut(name)!r} at {url} cannot be reached: ")
    assert len(line) < 2000
