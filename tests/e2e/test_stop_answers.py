"""A stop answers what it cuts: a tool call still running when a command is
stopped is answered with an error that says the server is stopping, so that
both MCP clients raise instead of waiting for ever, and the stop logs one line
about it and no traceback."""
from __future__ import annotations

import asyncio
import os
import signal
import time

import pytest
from fastapi import FastAPI, Request
from fastmcp import Client, FastMCP
from mcp import ClientSession
from mcp.client.streamable_http import streamablehttp_client

from cli_support import cli_env, serving
from support import serve_asgi

# Stopping takes a few seconds; room for a loaded machine.
STOP_SECONDS = 10.0
STOPPING = "The server is stopping"

# A tool that notes in the file MARK that it started, then sleeps 60 s.
SLOW_TOOL = """\
import asyncio


@mcp.tool
async def slow(mark: str) -> str:
    with open(mark, "a") as f:
        f.write("started\\n")
    await asyncio.sleep(60)
    return "rested"
"""


def note_start(mark: str) -> None:
    with open(mark, "a") as f:
        f.write("started\n")


@pytest.fixture(scope="module")
def targets():
    """A remote MCP server and a web service whose `slow` each take 60 s."""
    remote = FastMCP("Remote")

    @remote.tool
    async def slow(mark: str) -> str:
        note_start(mark)
        await asyncio.sleep(60)
        return "rested"

    api = FastAPI(title="Slow")

    @api.get("/slow", operation_id="slow")
    async def slow_endpoint(mark: str, request: Request) -> dict:
        note_start(mark)
        # Ends with its client, so that the service stops at once after the test.
        for _ in range(300):
            if await request.is_disconnected():
                break
            await asyncio.sleep(0.2)
        return {"rested": True}

    with serve_asgi(remote.http_app(path="/mcp")) as remote_base, serve_asgi(api) as web:
        yield {"remote": remote_base + "/mcp", "web": web}


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "tools.py").write_text(SLOW_TOOL)
    (tmp_path / "tools.yaml").write_text("server:\n  name: Slow\n")
    (tmp_path / "server.py").write_text("from fastmcp import FastMCP\nmcp = FastMCP('FileServer')\n" + SLOW_TOOL)
    return tmp_path


# (command words, endpoint path of the call, endpoint path that mounts the remote or None)
COMMANDS = {
    "run": (["run", "tools.py", "--host", "127.0.0.1"], "/mcp", None),
    # The call's answer is one JSON body, which has not begun when the stop cuts it.
    "run, JSON responses": (["run", "tools.py", "--host", "127.0.0.1"], "/mcp", None),
    "mcp": (["mcp", "server.py", "--host", "127.0.0.1"], "/mcp", None),
    "mcp2mcp": (["mcp2mcp", "--target-url", "{remote}"], "/mcp", None),
    "toolmanager": (["toolmanager", "--mcp-url", "{remote}"], "/mcp_task/task", None),
    "splitserve": (["splitserve"], "/mcp_task/task", "/mcp_manager/manager"),
    "serve": (["serve"], "/mcp", "/mcp"),
    "openapi2mcp": (["openapi2mcp", "--target-url", "{web}"], "/mcp", None),
}


async def fastmcp_call(url: str, mark: str):
    async with Client(url, timeout=600) as client:
        return await client.call_tool("slow", {"mark": mark})


async def sdk_call(url: str, mark: str):
    async with streamablehttp_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            return await session.call_tool("slow", {"mark": mark})


async def wait_for_lines(path, count: int, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while not path.exists() or len(path.read_text().splitlines()) < count:
        if time.monotonic() > deadline:
            raise AssertionError(f"{count} calls did not start")
        await asyncio.sleep(0.05)


def texts(error: BaseException) -> str:
    """The text of an error and of the errors a group of them holds."""
    inner = getattr(error, "exceptions", ())
    return " | ".join([str(error), *(texts(e) for e in inner)])


@pytest.mark.parametrize("stop", ["Ctrl-C", "SIGTERM"])
@pytest.mark.parametrize("command", list(COMMANDS))
async def test_a_call_cut_by_a_stop_is_answered(command, stop, targets, workdir):
    words, path, mounting = COMMANDS[command]
    env = cli_env(FASTMCP_JSON_RESPONSE="true") if "JSON" in command else None
    with serving([w.format(**targets) for w in words], workdir, env=env) as s:
        if mounting:
            async with Client(s.url(mounting), timeout=60) as manager:
                await manager.call_tool("add_mcp_server", {"url": targets["remote"], "name": "remote"})
        mark = workdir / "started"
        calls = [asyncio.ensure_future(call(s.url(path), str(mark))) for call in (fastmcp_call, sdk_call)]
        try:
            await wait_for_lines(mark, 2)
        except BaseException:
            for call in calls:
                call.cancel()
            raise
        if stop == "Ctrl-C":
            os.killpg(s.proc.pid, signal.SIGINT)
        else:
            os.kill(s.proc.pid, signal.SIGTERM)
        # Both clients hear the end of their call, from the stopping server, and raise.
        results = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), STOP_SECONDS)
        assert [STOPPING in texts(result) for result in results] == [True, True], results
        s.proc.wait(timeout=STOP_SECONDS)
        signum = signal.SIGINT if stop == "Ctrl-C" else signal.SIGTERM
        # `mcp` serves in its own process, which ends by SIGTERM once stopped.
        assert s.proc.returncode == (-signum if command == "mcp" and stop == "SIGTERM" else 128 + signum)
        logged = s.output() + s.errors()
        assert "Traceback" not in logged
        assert "ERROR" not in logged
        assert logged.count("Stopping:") == 1
