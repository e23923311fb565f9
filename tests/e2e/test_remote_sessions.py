"""The MCP sessions that proxies of remote servers keep and open, counted at a
real remote: the kept listing session ends when its mount is deleted, its
proxy dropped or its idle time is up; a call in flight ends when its remote
dies; what the remote sends during a call reaches the caller; a call of a tool
that no mount offers names the mounts that are down."""
from __future__ import annotations

import asyncio
import contextlib
import gc
import os
import signal
import subprocess
import sys
import time
import weakref

import pytest
from fastmcp import Client, Context, FastMCP
from fastmcp.client.transports import StdioTransport
from fastmcp.server.middleware import Middleware
from mcp import McpError

from cli_support import cli_env, serving
from hosting_support import COMPOSITION_SCRIPT_MODULE, make_remote, script_path, tool_text
from support import child_process, free_port, serve_asgi, stop_group, wait_for_port

from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer
from mirovex.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp

# Generous for a loaded 2-core machine: the proxies end these within about a second.
BOUND = 10.0


def live_sessions(app) -> int:
    """The MCP sessions that the remote's application APP holds open."""
    for route in app.routes:
        manager = getattr(getattr(route, "app", None), "session_manager", None)
        if manager is not None:
            return sum(not transport.is_terminated for transport in manager._server_instances.values())
    raise AssertionError("no MCP endpoint in the application")


async def until(predicate, timeout: float = BOUND) -> bool:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.05)
    return True


@contextlib.contextmanager
def counted_remote():
    """A small remote whose sessions can be counted; yields (url, app)."""
    app = make_remote("Counted").http_app(path="/mcp")
    with serve_asgi(app) as base:
        yield f"{base}/mcp", app


@contextlib.asynccontextmanager
async def composition_task_endpoint():
    """Yields (add, delete, task client) of a composition server."""
    with serve_asgi(MCPCompositionServer()) as base:
        async with Client(f"{base}/mcp_manager/manager") as manager, Client(f"{base}/mcp_task/task") as task:
            async def add(url, name):
                await manager.call_tool("add_mcp_server", {"url": url, "name": name})

            async def delete(url, name):
                await manager.call_tool("delete_mcp_server", {"name": name})

            yield add, delete, task


@contextlib.asynccontextmanager
async def composition_script():
    """The same for the composition stdio script, whose client is its own task client."""
    transport = StdioTransport(sys.executable, [script_path(COMPOSITION_SCRIPT_MODULE)], keep_alive=False)
    async with Client(transport, timeout=60) as client:
        async def add(url, name):
            await client.call_tool("add_mcp_server", {"url": url, "name": name})

        async def delete(url, name):
            await client.call_tool("delete_mcp_server", {"url": url, "name": name})

        yield add, delete, client


@pytest.mark.parametrize("composition, cycles", [(composition_task_endpoint, 200), (composition_script, 50)])
async def test_deleted_mounts_leave_no_session_at_the_remote(composition, cycles):
    with counted_remote() as (url, app):
        async with composition() as (add, delete, task):
            for n in range(cycles):
                await add(url, f"m{n}")
                assert "echo" in {t.name for t in await task.list_tools()}
                await delete(url, f"m{n}")
            assert await until(lambda: live_sessions(app) == 0), live_sessions(app)


async def test_a_dropped_proxy_closes_its_kept_session_and_is_collected():
    with counted_remote() as (url, app):
        proxy = get_http2http_proxy_mcp(base_url=url, proxy_name="dropped")
        async with Client(proxy) as client:
            assert {t.name for t in await client.list_tools()} == {"echo", "add"}
        assert live_sessions(app) == 1
        # What the proxy keeps of its remote, and the tools it listed, refer
        # to each other: only the collector can free them.
        state = weakref.ref(proxy._mirovex_remote)
        del proxy, client
        gc.collect()
        assert await until(lambda: live_sessions(app) == 0), live_sessions(app)
        gc.collect()
        assert state() is None


async def test_the_kept_session_closes_when_idle(tmp_path):
    """The idle bound is 60 s; the test sets it to 3 s."""
    env = cli_env(MIROVEX_LISTING_IDLE_SECONDS="3")
    with counted_remote() as (url, app), serving(["splitserve"], tmp_path, env=env) as served:
        async with Client(served.url("/mcp_manager/manager")) as manager:
            await manager.call_tool("add_mcp_server", {"url": url, "name": "idle"})
        async with Client(served.url("/mcp_task/task")) as task:
            assert {t.name for t in await task.list_tools()} == {"echo", "add"}
        assert live_sessions(app) == 1
        assert await until(lambda: live_sessions(app) == 0), live_sessions(app)


# A remote in a process of its own whose tool, resource and prompt take 30 s
# each, and say when they start.
SLOW_REMOTE = """
import asyncio, sys, uvicorn
from fastmcp import FastMCP
server = FastMCP("Slow")

async def slowly() -> str:
    with open(sys.argv[2], "a") as started:
        started.write("started ")
    await asyncio.sleep(30)
    return "done"

server.tool(slowly, name="slow")
server.resource("slow://data")(slowly)
server.prompt(slowly, name="slow")

uvicorn.run(server.http_app(path="/mcp"), host="127.0.0.1", port=int(sys.argv[1]), log_level="warning")
"""


def command_for(shape: str, url: str) -> tuple[list[str], str]:
    """The command that serves SHAPE over the remote at URL, and the path of
    the endpoint that offers the remote's tools."""
    if shape == "mcp2mcp":
        return ["mcp2mcp", "--target-url", url], "/mcp"
    if shape == "toolmanager":
        return ["toolmanager", "--mcp-url", url], "/mcp_task/task"
    return [shape], "/mcp_task/task" if shape == "splitserve" else "/mcp"


async def call_tool(client: Client) -> str:
    result = await client.call_tool("slow", {}, raise_on_error=False)
    assert result.is_error
    return tool_text(result)


async def failed_text(request) -> str:
    with pytest.raises(McpError) as failed:
        await request
    return failed.value.error.message


# What the caller gets from each kind of request that fails.
REQUESTS = {
    "call": call_tool,
    "read": lambda client: failed_text(client.read_resource_mcp("slow://data")),
    "render": lambda client: failed_text(client.get_prompt_mcp("slow")),
}


@pytest.mark.parametrize("shape, named", [
    ("splitserve", "MCP server 'Slow' at {url} cannot be reached: "),
    ("serve", "MCP server 'Slow' at {url} cannot be reached: "),
    ("toolmanager", "MCP server at {url} cannot be reached: "),
    ("mcp2mcp", "MCP server at {url} cannot be reached: "),
])
async def test_requests_in_flight_when_their_remote_dies_end_with_the_named_error(shape, named, tmp_path):
    """A call, a read and a render, each running when the remote is killed."""
    port = free_port()
    url = f"http://127.0.0.1:{port}/mcp"
    started = tmp_path / "started"
    with child_process([sys.executable, "-c", SLOW_REMOTE, str(port), str(started)],
                       stdout=subprocess.DEVNULL) as remote:
        wait_for_port(port, proc=remote)
        args, path = command_for(shape, url)
        with serving(args, tmp_path) as served:
            async with Client(served.url(path), timeout=60) as client:
                if shape in ("splitserve", "serve"):
                    manager = served.url("/mcp_manager/manager") if shape == "splitserve" else served.url(path)
                    async with Client(manager) as control:
                        await control.call_tool("add_mcp_server", {"url": url, "name": "Slow"})
                requests = asyncio.gather(*(request(client) for request in REQUESTS.values()))
                assert await until(lambda: started.exists() and len(started.read_text().split()) == 3, 30)
                stop_group(remote)
                killed_at = time.monotonic()
                texts = await asyncio.wait_for(requests, BOUND)
                assert time.monotonic() - killed_at < BOUND
    # (Through `serve`, the outer proxy puts "Error rendering prompt 'slow': "
    # before the error of a render.)
    assert all(named.format(url=url) in text for text in texts), texts


# A remote whose tool asks the caller for everything a server may ask for
# during a call, roots too whether or not its client offers them.
def asking_remote() -> FastMCP:
    server = FastMCP("Asking")

    @server.tool
    async def ask(ctx: Context) -> dict:
        await ctx.report_progress(1, 2, "half way")
        await ctx.info("a log line")
        sampled = await ctx.sample("say hi")
        elicited = await ctx.elicit("your name?", str)
        try:
            listed = [str(r.uri) for r in await ctx.list_roots()]
        except McpError as e:
            listed = e.error.message
        return {"sampled": sampled.text, "elicited": elicited.data, "roots": listed}

    return server


@pytest.mark.parametrize("via", ["task endpoint", "mcp2mcp proxy"])
@pytest.mark.parametrize("roots", [["file:///caller/root"], None])
async def test_what_the_remote_asks_during_a_call_reaches_the_caller(via, roots):
    """Sampling, elicitation, logs and progress come with the call's answer;
    roots are asked for on the session's own stream, and a remote that asks a
    caller that offers none is told so at once."""
    heard: dict[str, list] = {"progress": [], "logs": []}

    async def sampling(messages, params, context):
        return "hi from the caller"

    async def elicitation(message, response_type, params, context):
        return response_type(value="Ada")

    async def log(message):
        heard["logs"].append(message.data["msg"])

    async def progress(done, total, message):
        heard["progress"].append((done, total, message))

    with serve_asgi(asking_remote().http_app(path="/mcp")) as remote:
        url = f"{remote}/mcp"
        if via == "task endpoint":
            server = MCPCompositionServer()
            endpoint = "/mcp_task/task"
        else:
            server = get_http2http_proxy_mcp(base_url=url, proxy_name="asking").http_app(path="/mcp")
            endpoint = "/mcp"
        with serve_asgi(server) as base:
            if via == "task endpoint":
                async with Client(f"{base}/mcp_manager/manager") as manager:
                    await manager.call_tool("add_mcp_server", {"url": url, "name": "asking"})
            async with Client(f"{base}{endpoint}", sampling_handler=sampling, elicitation_handler=elicitation,
                              log_handler=log, progress_handler=progress, roots=roots, timeout=BOUND) as client:
                result = await client.call_tool("ask", {})
    listed = roots or "List roots not supported"
    assert result.structured_content == {"sampled": "hi from the caller", "elicited": "Ada", "roots": listed}
    assert heard == {"progress": [(1, 2, "half way")], "logs": ["a log line"]}


@pytest.mark.parametrize("composition", [composition_task_endpoint, composition_script])
async def test_an_unknown_tool_names_the_mounts_that_are_down(composition):
    dead = f"http://127.0.0.1:{free_port()}/mcp"
    with counted_remote() as (url, _):
        async with composition() as (add, delete, task):
            await add(url, "Healthy")
            failed = await task.call_tool("nosuch", {}, raise_on_error=False)
            assert failed.is_error and tool_text(failed) == "Unknown tool: nosuch"
            await add(dead, "Dead")
            failed = await task.call_tool("nosuch", {}, raise_on_error=False)
            assert failed.is_error
            assert tool_text(failed).startswith(f"Unknown tool: nosuch; MCP server 'Dead' at {dead} cannot be reached: ")
            assert tool_text(await task.call_tool("echo", {"text": "on"})) == "Counted:on"


# (command words, endpoint that mounts the remote or None, endpoint that lists its tools)
KEEPING = {
    "splitserve": (["splitserve"], "/mcp_manager/manager", "/mcp_task/task"),
    "serve": (["serve"], "/mcp", "/mcp"),
    "mcp2mcp": (["mcp2mcp", "--target-url", "{url}"], None, "/mcp"),
    "toolmanager": (["toolmanager", "--mcp-url", "{url}"], None, "/mcp_task/task"),
}


@pytest.mark.parametrize("command,signum", [
    *[(command, signal.SIGTERM) for command in KEEPING],
    ("splitserve", signal.SIGINT),
    ("serve", signal.SIGINT),
    # Passed on to the launcher's group, it reaches the stdio child of
    # `serve` too, which keeps that command's sessions.
    ("serve", signal.SIGHUP),
    ("splitserve", signal.SIGHUP),
], ids=lambda v: v.name if isinstance(v, signal.Signals) else v)
async def test_a_stop_ends_the_kept_session_at_the_remote(command, signum, tmp_path):
    words, mounting, listing = KEEPING[command]
    with counted_remote() as (url, app), serving([w.format(url=url) for w in words], tmp_path) as served:
        if mounting:
            async with Client(served.url(mounting)) as manager:
                await manager.call_tool("add_mcp_server", {"url": url, "name": "kept"})
        async with Client(served.url(listing)) as task:
            assert {"echo", "add"} <= {t.name for t in await task.list_tools()}
        assert live_sessions(app) == 1
        if signum == signal.SIGINT:
            os.killpg(served.proc.pid, signum)
        else:
            os.kill(served.proc.pid, signum)
        served.proc.wait(timeout=BOUND)
        assert await until(lambda: live_sessions(app) == 0, timeout=5), live_sessions(app)


@pytest.mark.parametrize("composition", ["composition server", "composition script"])
async def test_a_deleted_mount_ends_its_session_at_once_while_its_proxy_is_held(composition):
    # The proxy stays referenced, so no finaliser can end the session for it.
    if composition == "composition server":
        server = MCPCompositionServer()
        manager, task, naming = server.manager_mcp, server.task_mcp, ("name",)
    else:
        import mirovex.core.composition.mcp_composition as script

        manager = task = script.main_mcp
        naming = ("url", "name")
    with counted_remote() as (url, app):
        async with Client(manager) as managing, Client(task) as tasks:
            await managing.call_tool("add_mcp_server", {"url": url, "name": "held"})
            assert "echo" in {t.name for t in await tasks.list_tools()}
            assert live_sessions(app) == 1
            held = [entry.server for entry in task._mounted_servers]
            await managing.call_tool("delete_mcp_server", {k: v for k, v in (("url", url), ("name", "held"))
                                                           if k in naming})
            assert await until(lambda: live_sessions(app) == 0), live_sessions(app)
            assert [proxy.name for proxy in held] == ["held"]


class ListingSessions(Middleware):
    """Notes the session of every tool listing; answers each one `seconds` later."""

    def __init__(self):
        self.sessions: set[str] = set()
        self.count = 0
        self.seconds = 0.0

    async def on_list_tools(self, context, call_next):
        self.count += 1
        self.sessions.add(context.fastmcp_context.session_id)
        await asyncio.sleep(self.seconds)
        return await call_next(context)


async def test_the_idle_close_spares_a_kept_session_that_a_listing_uses(tmp_path):
    """The idle bound is set to 2 s; a listing that begins 1.2 s after the last
    one ended takes 3 s, over the kept session, and outlasts the bound."""
    remote = make_remote("Listed")
    listings = ListingSessions()
    remote.add_middleware(listings)
    env = cli_env(MIROVEX_LISTING_IDLE_SECONDS="2")
    with serve_asgi(remote.http_app(path="/mcp")) as base, serving(["splitserve"], tmp_path, env=env) as served:
        async with Client(served.url("/mcp_manager/manager")) as manager:
            await manager.call_tool("add_mcp_server", {"url": f"{base}/mcp", "name": "listed"})
        async with Client(served.url("/mcp_task/task")) as task:
            assert "echo" in {t.name for t in await task.list_tools()}
            await asyncio.sleep(1.2)
            listings.seconds = 3.0
            before = listings.count
            assert "echo" in {t.name for t in await task.list_tools()}
            assert listings.count > before
        # One kept session carried both listings: it was not closed under the second.
        assert len(listings.sessions) == 1, listings.sessions
