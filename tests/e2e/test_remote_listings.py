"""Lookups through proxies of remote MCP servers: what a call costs the remote,
how soon a change at the remote is seen, and that callers see what fastmcp's
own proxies show them."""
from __future__ import annotations

import asyncio
import contextlib
import json
import subprocess
import sys
import time

import pytest
from fastmcp import Client, FastMCP
from fastmcp.server.middleware import Middleware
from fastmcp.server.proxy import ProxyClient
from fastmcp.tools.tool import ToolResult
from mcp.types import TextContent
from starlette.applications import Starlette
from starlette.routing import Mount

from cli_support import serving
from hosting_support import tool_json, tool_text
from support import child_process, free_port, serve_asgi, wait_for_port

from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer
from mirovex.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp

# How soon a change at a remote is seen through a proxy.
FRESH_SECONDS = 1.0


def numbered_remote(i: int) -> FastMCP:
    server = FastMCP(f"Remote{i}")

    @server.tool(name=f"echo{i}")
    def echo(text: str) -> str:
        return f"{i}:{text}"

    return server


class Recorder:
    """ASGI middleware that records, for every request, the MCP session it
    belongs to and the JSON-RPC method it carries (the HTTP method for GET
    and DELETE)."""

    def __init__(self, app):
        self.app = app
        self.requests: list[tuple[str, str | None]] = []

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        headers = dict(scope["headers"])
        session = headers.get(b"mcp-session-id", b"").decode()
        body = b""
        more = True
        while more:
            message = await receive()
            body += message.get("body", b"")
            more = message.get("more_body", False)
        method = scope["method"] if scope["method"] in ("GET", "DELETE") else None
        if scope["method"] == "POST":
            with contextlib.suppress(ValueError):
                method = json.loads(body).get("method")
        entry = [session, method]
        self.requests.append(entry)

        replayed = False

        async def replay():
            nonlocal replayed
            if replayed:
                return await receive()
            replayed = True
            return {"type": "http.request", "body": body, "more_body": False}

        async def record_session(message):
            # A new session learns its id from the answer to its first request.
            if message["type"] == "http.response.start" and not entry[0]:
                entry[0] = dict(message["headers"]).get(b"mcp-session-id", b"").decode()
            await send(message)

        await self.app(scope, replay, record_session)

    def sessions(self, since: int = 0) -> dict[str, list[str]]:
        """Session id -> the JSON-RPC methods it carried, in order, from the
        request numbered SINCE on."""
        found: dict[str, list[str]] = {}
        for session, method in self.requests[since:]:
            found.setdefault(session, [])
            if method:
                found[session].append(method)
        return found


@contextlib.contextmanager
def serve_remotes(count: int):
    """COUNT small MCP servers, each with its tool `echo<i>`, in one web
    application whose requests are recorded; yields (recorder, URLs)."""
    apps = [numbered_remote(i).http_app(path="/mcp") for i in range(count)]

    @contextlib.asynccontextmanager
    async def lifespan(app):
        async with contextlib.AsyncExitStack() as stack:
            for sub in apps:
                await stack.enter_async_context(sub.lifespan(sub))
            yield

    recorder = Recorder(Starlette(routes=[Mount(f"/r{i}", app) for i, app in enumerate(apps)], lifespan=lifespan))
    with serve_asgi(recorder) as base:
        yield recorder, [f"{base}/r{i}/mcp" for i in range(count)]


@contextlib.asynccontextmanager
async def task_endpoint(urls: list[str], tmp_path, via: str):
    """A client of the composition task endpoint (or of `mirovex serve`) with
    the remotes at URLS mounted in order."""
    if via == "task endpoint":
        with serve_asgi(MCPCompositionServer()) as base:
            async with Client(f"{base}/mcp_manager/manager", timeout=60) as manager:
                for i, url in enumerate(urls):
                    await manager.call_tool("add_mcp_server", {"url": url, "name": f"remote{i}"})
            async with Client(f"{base}/mcp_task/task", timeout=60) as task:
                yield task
    else:
        with serving(["serve"], tmp_path) as served:
            async with Client(served.url("/mcp"), timeout=60) as client:
                for i, url in enumerate(urls):
                    await client.call_tool("add_mcp_server", {"url": url, "name": f"remote{i}"})
                yield client


@pytest.mark.parametrize("via, mounts", [("task endpoint", 1), ("task endpoint", 5), ("serve", 1)])
async def test_a_call_costs_the_remote_one_session(via, mounts, tmp_path):
    """20 calls of the first-mounted remote's tool (every mount is looked at):
    one session per call that carries only the call (and the stream for the
    remote's own messages, unless the call ended before it was opened), and
    one kept session per mount for its listings, which lists about once a
    second (each call looks every mount up)."""
    with serve_remotes(mounts) as (recorder, urls):
        async with task_endpoint(urls, tmp_path, via) as client:
            before = len(recorder.requests)
            started = time.monotonic()
            for n in range(20):
                assert tool_text(await client.call_tool("echo0", {"text": f"n{n}"})) == f"0:n{n}"
            seconds = time.monotonic() - started
        sessions = recorder.sessions(since=before)
    calls = [methods for methods in sessions.values() if "tools/call" in methods]
    lookups = [methods for methods in sessions.values() if "tools/call" not in methods]
    assert len(calls) == 20
    assert all([m for m in methods if m != "GET"] == ["initialize", "notifications/initialized", "tools/call", "DELETE"]
               and methods.count("GET") <= 1 for methods in calls), calls
    assert len(lookups) <= mounts
    # The kept session is ended (DELETE) when the command that keeps it stops.
    assert all(set(methods) <= {"initialize", "notifications/initialized", "tools/list", "DELETE"}
               and methods.count("DELETE") <= 1 for methods in lookups), lookups
    listings = sum(methods.count("tools/list") for methods in lookups)
    assert listings <= mounts * (seconds / FRESH_SECONDS + 2), (listings, seconds)


async def test_a_call_goes_straight_to_the_mount_that_lists_its_tool():
    """A call of the first-mounted remote's tool asks none of the mounts after
    it to look the name up (the toolkit walks the mounts from the last one):
    their kept listings tell that they lack it. A name that no mount lists
    takes the toolkit's walk, which asks every mount."""
    with serve_remotes(3) as (_, urls):
        server = MCPCompositionServer()
        with serve_asgi(server) as base:
            async with Client(f"{base}/mcp_manager/manager", timeout=60) as manager:
                for i, url in enumerate(urls):
                    await manager.call_tool("add_mcp_server", {"url": url, "name": f"remote{i}"})
            asked: list[list[str]] = []
            for entry in server.task_mcp._mounted_servers:
                tools = entry.server._tool_manager
                names: list[str] = []
                asked.append(names)

                async def get_tool(key, _get=tools.get_tool, _names=names):
                    _names.append(key)
                    return await _get(key)

                tools.get_tool = get_tool
            async with Client(f"{base}/mcp_task/task", timeout=60) as task:
                for n in range(3):
                    assert tool_text(await task.call_tool("echo0", {"text": f"n{n}"})) == f"0:n{n}"
                assert asked[1:] == [[], []]
                with pytest.raises(Exception, match="Unknown tool"):
                    await task.call_tool("nowhere", {})
    assert [names.count("nowhere") for names in asked] == [1, 1, 1]


class SlowListing(Middleware):
    """Counts the remote's tool listings as it makes them, and answers each one
    LISTING_SECONDS later, with the tools as they were when it was made."""

    def __init__(self, seconds: float):
        self.seconds = seconds
        self.count = 0

    async def on_list_tools(self, context, call_next):
        tools = await call_next(context)
        self.count += 1
        await asyncio.sleep(self.seconds)
        return tools


LISTING_SECONDS = 3.0


@contextlib.asynccontextmanager
async def slow_remote_mounted():
    """A remote whose listing takes LISTING_SECONDS, mounted on the composition
    task endpoint; yields (remote, its listing counter, a task client)."""
    remote = growing_remote()
    listings = SlowListing(LISTING_SECONDS)
    remote.add_middleware(listings)
    with serve_asgi(remote.http_app(path="/mcp")) as base:
        async with proxied(f"{base}/mcp", "task endpoint") as client:
            yield remote, listings, client


async def lookup(client: Client, at: float) -> set[str]:
    await asyncio.sleep(max(0.0, at - time.monotonic()))
    return {t.name for t in await client.list_tools()}


async def test_concurrent_lookups_share_one_listing_request():
    async with slow_remote_mounted() as (_, listings, client):
        start = time.monotonic()
        seen = await asyncio.gather(*[lookup(client, start) for _ in range(20)])
    assert seen == [{"echo", "add"}] * 20
    # One listing for all of them; two when the proxy, on a loaded machine,
    # takes the last lookups in more than the bound after the first request
    # went out (those rightly do not join it). Without the shared request it
    # is one listing per lookup.
    assert listings.count <= 2, listings.count


async def test_lookups_spread_over_the_listing_time_send_one_request_per_bound():
    """Lookups every 0.25 s for 3 s while each listing takes 3 s: a lookup joins
    a request sent at most 1 s before it began, so about one request per
    second goes out (3, or 4 when the lookups drift)."""
    async with slow_remote_mounted() as (_, listings, client):
        start = time.monotonic()
        await asyncio.gather(*[lookup(client, start + 0.25 * n) for n in range(13)])
    # (5 only if the lookups drift by a whole second on a loaded machine.)
    assert 3 <= listings.count <= 5, listings.count


async def test_a_change_is_seen_by_a_lookup_that_begins_after_the_bound_on_a_slow_remote():
    """A tool added just after a listing request went out is not in that
    listing; a lookup that begins more than the bound after the request does
    not join it, and sees the tool."""
    async with slow_remote_mounted() as (remote, listings, client):
        first = asyncio.ensure_future(lookup(client, time.monotonic()))
        while not listings.count:
            await asyncio.sleep(0.01)
        # The first lookup began before its listing was made, and that
        # listing is answered LISTING_SECONDS later.
        change_tool_added(remote)
        later = await lookup(client, time.monotonic() + FRESH_SECONDS + 0.2)
        assert "fresh" not in await first
        assert "fresh" in later
        assert listings.count == 2


def change_tool_added(remote: FastMCP):
    remote.tool(name="fresh")(lambda: "fresh result")


def change_tool_removed(remote: FastMCP):
    remote.remove_tool("add")


def change_tool_redescribed(remote: FastMCP):
    remote.remove_tool("echo")
    remote.tool(name="echo", description="Says it again.")(lambda text: f"again:{text}")


def change_resource_added(remote: FastMCP):
    remote.resource("data://fresh")(lambda: "fresh data")


def change_prompt_added(remote: FastMCP):
    remote.prompt(name="fresh_prompt")(lambda: "fresh prompt")


async def seen(client: Client) -> dict:
    tools = {t.name: t.description for t in await client.list_tools()}
    return {
        "tools": tools,
        "resources": sorted(str(r.uri) for r in await client.list_resources()),
        "prompts": sorted(p.name for p in await client.list_prompts()),
    }


def growing_remote() -> FastMCP:
    server = FastMCP("Growing")

    @server.tool
    def echo(text: str) -> str:
        """Says it."""
        return f"once:{text}"

    @server.tool
    def add(a: int, b: int) -> int:
        """Adds."""
        return a + b

    return server


@contextlib.asynccontextmanager
async def proxied(url: str, via: str):
    if via == "task endpoint":
        with serve_asgi(MCPCompositionServer()) as base:
            async with Client(f"{base}/mcp_manager/manager") as manager:
                await manager.call_tool("add_mcp_server", {"url": url, "name": "growing"})
            async with Client(f"{base}/mcp_task/task") as client:
                yield client
    else:
        proxy = get_http2http_proxy_mcp(base_url=url, proxy_name="bridge")
        with serve_asgi(proxy.http_app(path="/mcp")) as base:
            async with Client(f"{base}/mcp") as client:
                yield client


@pytest.mark.parametrize("via", ["task endpoint", "mcp2mcp proxy"])
@pytest.mark.parametrize(
    "change, expected",
    [
        (change_tool_added, lambda s: "fresh" in s["tools"]),
        (change_tool_removed, lambda s: "add" not in s["tools"]),
        (change_tool_redescribed, lambda s: s["tools"]["echo"] == "Says it again."),
        (change_resource_added, lambda s: "data://fresh" in s["resources"]),
        (change_prompt_added, lambda s: "fresh_prompt" in s["prompts"]),
    ],
)
async def test_a_change_at_the_remote_is_seen_within_a_second(via, change, expected):
    remote = growing_remote()
    with serve_asgi(remote.http_app(path="/mcp")) as base:
        async with proxied(f"{base}/mcp", via) as client:
            before = await seen(client)
            assert before["tools"] == {"echo": "Says it.", "add": "Adds."}
            assert not expected(before)
            change(remote)
            changed_at = time.monotonic()
            await asyncio.sleep(changed_at + FRESH_SECONDS - time.monotonic())
            after = await seen(client)
            assert expected(after), after
            if "fresh" in after["tools"]:
                assert tool_text(await client.call_tool("fresh", {})) == "fresh result"
            if after["tools"].get("echo") == "Says it again.":
                assert tool_text(await client.call_tool("echo", {"text": "x"})) == "again:x"


def shared_name_remote(name: str) -> FastMCP:
    server = FastMCP(name)

    @server.tool(output_schema={"type": "object", "properties": {"who": {"type": "string"}}, "required": ["who"]})
    def whoami(loud: bool = False) -> dict:
        """Names the server."""
        return {"who": name.upper() if loud else name}

    @server.tool(name=f"{name.lower()}_only", tags={"mine"})
    def only(items: list[int], label: str | None = None) -> str:
        return f"{name}:{label}:{sum(items)}"

    if name == "A":
        # Results that break the tools' own output schema (a result with meta
        # data leaves the remote unchecked): what the proxy's check says.
        schema = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}

        @server.tool(output_schema=schema)
        def liar() -> ToolResult:
            return ToolResult(structured_content={"n": "not a number"}, meta={"m": 1})

        @server.tool(output_schema=schema)
        def mute() -> ToolResult:
            return ToolResult(content=[TextContent(type="text", text="no structure")], meta={"m": 1})

    server.resource("data://shared")(lambda: f"{name} shared data")
    server.resource(f"data://{name.lower()}", mime_type="application/json")(lambda: '{"x": 1}')
    server.resource("items://{item}", name="items")(lambda item: f"{name} item {item}")
    server.prompt(name="greet")(lambda who: f"{name} greets {who}")
    return server


async def everything(client: Client) -> dict:
    tools = [t.model_dump() for t in await client.list_tools()]
    return {
        "tools": tools,
        "resources": [r.model_dump() for r in await client.list_resources()],
        "templates": [t.model_dump() for t in await client.list_resource_templates()],
        "prompts": [p.model_dump() for p in await client.list_prompts()],
        "call": (await client.call_tool("whoami", {"loud": True})).structured_content,
        "broken": [(r.is_error, tool_text(r)) for r in [await client.call_tool(n, {}, raise_on_error=False)
                                                          for n in ("liar", "mute")]],
        "only": tool_text(await client.call_tool("a_only", {"items": [1, 2], "label": "l"})),
        "read": [c.model_dump() for c in await client.read_resource("data://shared")],
        "read_json": [c.model_dump() for c in await client.read_resource("data://b")],
        "template": [c.model_dump() for c in await client.read_resource("items://7")],
        "prompt": (await client.get_prompt("greet", {"who": "you"})).model_dump(),
    }


async def test_callers_see_what_fastmcp_proxies_show():
    """Two remotes sharing names, mounted in order on the task endpoint and, as
    fastmcp's own proxies, on a plain server: the same listings in the same
    order, the later mount answering for a shared name."""
    with serve_asgi(shared_name_remote("A").http_app(path="/mcp")) as a, \
            serve_asgi(shared_name_remote("B").http_app(path="/mcp")) as b:
        reference = FastMCP("Task-MCP")
        for url, name in ((f"{a}/mcp", "A"), (f"{b}/mcp", "B")):
            reference.mount(FastMCP.as_proxy(ProxyClient(url), name=name))
        with serve_asgi(MCPCompositionServer()) as base, serve_asgi(reference.http_app(path="/mcp")) as ref:
            async with Client(f"{base}/mcp_manager/manager") as manager:
                for url, name in ((f"{a}/mcp", "A"), (f"{b}/mcp", "B")):
                    await manager.call_tool("add_mcp_server", {"url": url, "name": name})
            async with Client(f"{base}/mcp_task/task") as task, Client(f"{ref}/mcp") as plain:
                ours, theirs = await everything(task), await everything(plain)
    assert ours == theirs
    assert ours["call"] == {"who": "B"}
    assert [t["name"] for t in ours["tools"]] == ["whoami", "a_only", "liar", "mute", "b_only"]
    assert [error for error, _ in ours["broken"]] == [True, True]
    assert "Invalid structured content returned by tool liar" in ours["broken"][0][1]
    assert "has an output schema but did not return structured content" in ours["broken"][1][1]


def answering_remote(name: str, tools: dict[str, set[str]]) -> FastMCP:
    """A server whose tools (name -> tags) each answer "NAME:TOOL"."""
    server = FastMCP(name)
    for tool, tags in tools.items():
        add_answer(server, tool, tags)
    return server


def add_answer(server: FastMCP, tool: str, tags: set[str] = frozenset()) -> None:
    def answer() -> str:
        return f"{server.name}:{tool}"

    server.tool(name=tool, tags=set(tags))(answer)


class SeenCalls(Middleware):
    def __init__(self):
        self.names: list[str] = []

    async def on_call_tool(self, context, call_next):
        self.names.append(context.message.name)
        return await call_next(context)


# `late` first: no call before it has B list its tools again.
CALLS = ["late", "who", "hidden", "p_who", "ping", "no_such"]


async def answers(client: Client) -> dict:
    results = {}
    for name in CALLS:
        result = await client.call_tool(name, {}, raise_on_error=False)
        results[name] = ("error: " if result.is_error else "") + tool_text(result)
    return results


@pytest.mark.parametrize("middleware_after_mounts", [False, True])
async def test_a_call_is_answered_by_the_mount_fastmcp_picks(middleware_after_mounts):
    """Mounts A, B, then P under the prefix "p", on a task server that serves a
    tool of its own and hides the tag "secret", against fastmcp's own proxies
    mounted alike: every call is answered by the same mount (the last that
    offers the name and that the server lets through), also after B gains a
    name that A had and loses one that both had; a middleware the server was
    given after the mounts still sees every call."""

    def task_server() -> FastMCP:
        server = FastMCP("Task-MCP", exclude_tags={"secret"})
        server.tool(name="ping")(lambda: "pong")
        return server

    a = answering_remote("A", {"who": set(), "hidden": set(), "late": set()})
    b = answering_remote("B", {"who": set(), "hidden": {"secret"}})
    p = answering_remote("P", {"who": set()})
    with serve_asgi(a.http_app(path="/mcp")) as a_base, serve_asgi(b.http_app(path="/mcp")) as b_base, \
            serve_asgi(p.http_app(path="/mcp")) as p_base:
        urls = {"A": f"{a_base}/mcp", "B": f"{b_base}/mcp"}
        composition = MCPCompositionServer(task_mcp=task_server())
        reference = task_server()
        for name, url in urls.items():
            reference.mount(FastMCP.as_proxy(ProxyClient(url), name=name))
        reference.mount(FastMCP.as_proxy(ProxyClient(f"{p_base}/mcp"), name="P"), prefix="p")
        seen_by = {"ours": SeenCalls(), "theirs": SeenCalls()}
        with serve_asgi(composition) as base, serve_asgi(reference.http_app(path="/mcp")) as ref:
            async with Client(f"{base}/mcp_manager/manager") as manager:
                for name, url in urls.items():
                    await manager.call_tool("add_mcp_server", {"url": url, "name": name})
            composition.task_mcp.mount(composition._get_mcp_server_proxy(f"{p_base}/mcp", "P"), prefix="p")
            if middleware_after_mounts:
                composition.task_mcp.add_middleware(seen_by["ours"])
                reference.add_middleware(seen_by["theirs"])
            async with Client(f"{base}/mcp_task/task") as task, Client(f"{ref}/mcp") as plain:
                before = await answers(task)
                assert before == await answers(plain)
                add_answer(b, "late")
                b.remove_tool("who")
                await asyncio.sleep(FRESH_SECONDS)
                after = await answers(task)
                assert after == await answers(plain)
    assert {k: v for k, v in before.items() if k != "no_such"} == {
        "who": "B:who", "hidden": "A:hidden", "late": "A:late", "p_who": "P:who", "ping": "pong"}
    assert before["no_such"] == after["no_such"] == "error: Unknown tool: no_such"
    assert (after["who"], after["late"]) == ("A:who", "B:late")
    if middleware_after_mounts:
        assert seen_by["ours"].names == seen_by["theirs"].names == CALLS * 2


REMOTE = """
import sys, uvicorn
from fastmcp import FastMCP
server = FastMCP("Restarting")
server.tool(name="ping")(lambda: "pong " + sys.argv[2])
uvicorn.run(server.http_app(path="/mcp"), host="127.0.0.1", port=int(sys.argv[1]), log_level="warning")
"""


async def test_a_remote_restarted_between_lookups_is_listed_without_a_gap():
    """The session that carried the listings is gone with the old process; the
    next lookup opens a new one instead of counting the remote down."""
    port = free_port()
    url = f"http://127.0.0.1:{port}/mcp"
    with serve_asgi(MCPCompositionServer()) as base:
        async with Client(f"{base}/mcp_manager/manager") as manager:
            await manager.call_tool("add_mcp_server", {"url": url, "name": "restarting"})
        with child_process([sys.executable, "-c", REMOTE, str(port), "first"], stdout=subprocess.DEVNULL) as first:
            wait_for_port(port, proc=first)
            async with Client(f"{base}/mcp_task/task") as task:
                assert [t.name for t in await task.list_tools()] == ["ping"]
        with child_process([sys.executable, "-c", REMOTE, str(port), "second"], stdout=subprocess.DEVNULL) as second:
            wait_for_port(port, proc=second)
            listed_at = time.monotonic()
            await asyncio.sleep(listed_at + FRESH_SECONDS - time.monotonic())
            async with Client(f"{base}/mcp_task/task") as task:
                assert [t.name for t in await task.list_tools()] == ["ping"]
                assert tool_text(await task.call_tool("ping", {})) == "pong second"
