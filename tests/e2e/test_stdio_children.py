"""The stdio proxies keep one child for the life of the server: the commands
`serve` and `openapi2mcp` started for real, reached by separate MCP client
sessions, their children counted."""
from __future__ import annotations

import asyncio
import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time

import pytest
from fastmcp import Client, FastMCP

from cli_support import CALLER, cli_env, descendants, serving
from hosting_support import (
    COMPOSITION_SCRIPT_MODULE,
    children_running,
    make_certificate,
    make_remote,
    make_service,
    raw_tool_call,
    script_path,
    serve_remote,
    stub_starts,
    tool_json,
    tool_text,
    wait_until,
    write_stdio_stub,
)
from support import child_process, free_port, serve_asgi

from mirovex.core.proxy.mcp_proxy_local2http import get_local2http_proxy_mcp

# Parts of the children's command lines (the launcher's own command line names
# "proxy_openapi2mcp_serve", never these paths).
COMPOSITION_CHILD = os.path.join("core", "composition", "mcp_composition")
BRIDGE_CHILD = os.path.join("core", "openapi", "openapi2mcp")


def children_of(served, marker: str) -> list[int]:
    """Live descendants of a serving command whose command line holds MARKER."""
    found = []
    for pid in descendants(served.proc.pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if marker in cmdline:
            found.append(pid)
    return found


@pytest.fixture
def service():
    """A real web service with an OpenAPI document; yields (base URL, request log)."""
    hits: list = []
    with serve_asgi(make_service(hits)) as base:
        yield base, hits


async def greet(url: str, who: str) -> dict:
    async with Client(url, timeout=60) as client:
        return (await client.call_tool("greet", {"who": who})).structured_content


async def count_once(url: str) -> int:
    async with Client(url, timeout=60) as client:
        return (await client.call_tool("count", {})).data


async def test_concurrent_first_requests_share_one_child_per_server_life(tmp_path):
    script = write_stdio_stub(tmp_path)
    proxy = get_local2http_proxy_mcp(str(script), "Bridge")
    with serve_asgi(proxy.http_app(path="/mcp")) as base:
        # Eight sessions at once before any child runs: one child starts, and
        # its state (the call count) is shared by all of them.
        counts = await asyncio.gather(*(count_once(f"{base}/mcp") for _ in range(8)))
        assert sorted(counts) == list(range(1, 9))
        assert await count_once(f"{base}/mcp") == 9
        assert len(stub_starts(tmp_path)) == 1
    # The child ends with the server.
    assert wait_until(lambda: children_running(str(script)) == [])
    # Served again, the same proxy starts a child of its own.
    with serve_asgi(proxy.http_app(path="/mcp")) as base:
        assert await count_once(f"{base}/mcp") == 1
        assert len(stub_starts(tmp_path)) == 2
    assert wait_until(lambda: children_running(str(script)) == [])


async def test_serve_keeps_mounts_across_client_sessions(tmp_path):
    with serve_remote("Far") as remote_url, serving(["serve"], tmp_path) as s:
        url = s.url("/mcp")
        async with Client(url, timeout=60) as manager:
            added = tool_json(await manager.call_tool("add_mcp_server", {"url": remote_url, "name": "Far"}))
            assert len(added) == 1 and "Far" in added[0]["server"]
        # A second, separate session sees the mount and reaches the remote.
        async with Client(url, timeout=60) as client:
            assert {t.name for t in await client.list_tools()} == {
                "add_mcp_server", "delete_mcp_server", "list_mcp_servers", "echo", "add",
            }
            assert (await client.call_tool("echo", {"text": "hi"})).data == "Far:hi"
            assert (await client.call_tool("add", {"a": 2, "b": 3})).data == 5
            await client.call_tool("delete_mcp_server", {"url": remote_url, "name": "Far"})
        async with Client(url, timeout=60) as client:
            assert tool_json(await client.call_tool("list_mcp_servers", {})) == []
        assert len(children_of(s, COMPOSITION_CHILD)) == 1


async def test_openapi2mcp_starts_one_bridge_for_many_requests(service, tmp_path):
    base, hits = service
    with serving(["openapi2mcp", "--target-url", base], tmp_path) as s:
        url = s.url("/mcp")
        # Ten requests in sessions of their own, one after the other...
        for i in range(10):
            assert await greet(url, f"s{i}") == {"greeting": f"hello s{i}!"}
        # ...and ten at once, sharing the child's session.
        answers = await asyncio.gather(*(greet(url, f"c{i}") for i in range(10)))
        assert answers == [{"greeting": f"hello c{i}!"} for i in range(10)]
        # The document is fetched by a starting bridge, once per bridge.
        assert hits.count("/openapi.json") == 1
        assert len(children_of(s, BRIDGE_CHILD)) == 1
        assert sorted(h for h in hits if h.startswith("/greet/")) == sorted(
            [f"/greet/s{i}" for i in range(10)] + [f"/greet/c{i}" for i in range(10)]
        )


async def test_openapi2mcp_replaces_a_dead_bridge_at_the_next_request(service, tmp_path):
    base, hits = service
    with serving(["openapi2mcp", "--target-url", base], tmp_path) as s:
        url = s.url("/mcp")
        assert await greet(url, "before") == {"greeting": "hello before!"}
        (first,) = children_of(s, BRIDGE_CHILD)
        os.kill(first, signal.SIGKILL)
        assert wait_until(lambda: first not in children_of(s, BRIDGE_CHILD))
        # The very next request is served, by a new child.
        assert await greet(url, "after") == {"greeting": "hello after!"}
        assert await greet(url, "again") == {"greeting": "hello again!"}
        (second,) = children_of(s, BRIDGE_CHILD)
        assert second != first
        assert hits.count("/openapi.json") == 2


async def test_bridge_fetch_error_goes_to_stderr_not_to_the_protocol(tmp_path):
    down = f"http://127.0.0.1:{free_port()}"
    with serving(["openapi2mcp", "--target-url", down], tmp_path) as s:
        async with Client(s.url("/mcp"), timeout=60) as client:
            failed = await client.call_tool("greet", {"who": "x"}, raise_on_error=False)
            assert failed.is_error
            await client.ping()
        assert wait_until(lambda: "Request error: " in s.errors())
        # Nothing but protocol reached the proxy from the child's standard output.
        assert "Failed to parse JSONRPC message" not in s.errors()
        assert "Request error" not in s.output()


# A call that the remote holds until the test lets it go.
HELD_SECONDS = 120


@contextlib.contextmanager
def two_remotes():
    """Two MCP servers on 127.0.0.1 with tools of their own: `north` and a
    `hold` that answers only when released (or after HELD_SECONDS), and
    `south`. Yields (north URL, south URL, the event set when `hold` starts)."""
    north, south = FastMCP("North"), FastMCP("South")
    started = threading.Event()

    @north.tool
    def north_tool() -> str:
        return "north"

    @north.tool
    async def hold() -> str:
        started.set()
        await asyncio.sleep(HELD_SECONDS)
        return "held"

    @south.tool
    def south_tool() -> str:
        return "south"

    with serve_asgi(north.http_app(path="/mcp")) as n, serve_asgi(south.http_app(path="/mcp")) as s:
        yield f"{n}/mcp", f"{s}/mcp", started


async def mounted_answers(url: str) -> tuple:
    async with Client(url, timeout=60) as client:
        return ((await client.call_tool("north_tool", {}, raise_on_error=False)).data,
                (await client.call_tool("south_tool", {}, raise_on_error=False)).data)


async def mount(url: str, remote: str, name: str) -> None:
    async with Client(url, timeout=60) as client:
        await client.call_tool("add_mcp_server", {"url": remote, "name": name})


@pytest.mark.parametrize("arguments", [
    '{"url": "{north}", "name": "\\ud800"}',
    '{"url": "{north}/\\udfff", "name": "bad"}',
], ids=["name", "url"])
async def test_serve_refuses_text_the_child_cannot_read_and_keeps_its_mounts(arguments, tmp_path):
    with two_remotes() as (north, south, _), serving(["serve"], tmp_path) as s:
        url = s.url("/mcp")
        await mount(url, north, "North")
        await mount(url, south, "South")
        (child,) = children_of(s, COMPOSITION_CHILD)
        answer = await raw_tool_call(url, "add_mcp_server", arguments.replace("{north}", north))
        assert answer["result"]["isError"] is True
        assert "cannot be sent as UTF-8" in answer["result"]["content"][0]["text"]
        # Nothing was mounted, the same child goes on, both mounts answer.
        assert await mounted_answers(url) == ("north", "south")
        async with Client(url, timeout=60) as client:
            assert len(tool_json(await client.call_tool("list_mcp_servers", {}))) == 2
        assert children_of(s, COMPOSITION_CHILD) == [child]


async def test_serve_gives_a_replacement_child_the_mounts_in_force(tmp_path):
    with two_remotes() as (north, south, started), serving(["serve"], tmp_path) as s:
        url = s.url("/mcp")
        await mount(url, north, "North")
        await mount(url, south, "South")
        await mount(url, south, "Gone")
        async with Client(url, timeout=60) as client:
            await client.call_tool("delete_mcp_server", {"url": "", "name": "Gone"})

        async with Client(url, timeout=HELD_SECONDS * 2) as client:
            in_flight = asyncio.ensure_future(client.call_tool("hold", {}, raise_on_error=False))
            assert await asyncio.to_thread(started.wait, 60)
            (first,) = children_of(s, COMPOSITION_CHILD)
            os.kill(first, signal.SIGKILL)
            # The call in flight ends with an error as soon as the child is
            # gone, long before the remote would have answered.
            done, _ = await asyncio.wait([in_flight], timeout=HELD_SECONDS / 4)
            assert done, "the call in flight on the dead child did not end"
            assert in_flight.result().is_error
            assert "Connection closed" in tool_text(in_flight.result())

        # The next calls are served by a new child that has the mounts that
        # were in force (the deleted one not among them).
        assert await mounted_answers(url) == ("north", "south")
        (second,) = children_of(s, COMPOSITION_CHILD)
        assert second != first
        async with Client(url, timeout=60) as client:
            names = [m["server"] for m in tool_json(await client.call_tool("list_mcp_servers", {}))]
        assert names == ["FastMCPProxy('North')", "FastMCPProxy('South')"]


@contextlib.asynccontextmanager
async def holding(command: str, tmp_path):
    """COMMAND serving a tool `hold` that its stdio child forwards and that
    does not answer for minutes: `serve` with a remote mounted, `openapi2mcp`
    on a web service. Yields (the served command, the event set when the
    call has reached the remote or service, the marker of the child)."""
    if command == "serve":
        with two_remotes() as (north, _, started), serving(["serve"], tmp_path) as s:
            await mount(s.url("/mcp"), north, "North")
            yield s, started, COMPOSITION_CHILD
        return
    from fastapi import FastAPI

    service, started = FastAPI(title="Slow service"), threading.Event()

    @service.get("/hold", operation_id="hold")
    async def hold() -> dict:
        started.set()
        await asyncio.sleep(HELD_SECONDS)
        return {}

    with serve_asgi(service) as base, serving(["openapi2mcp", "--target-url", base], tmp_path) as s:
        yield s, started, BRIDGE_CHILD


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM, signal.SIGQUIT], ids=lambda s: s.name)
@pytest.mark.parametrize("command", ["serve", "openapi2mcp"])
async def test_a_signal_to_the_command_leaves_nothing_of_it_while_a_call_is_in_flight(command, signum, tmp_path):
    # The stdio child holds a call that would not end for minutes; the
    # command ends however it is told to, and its stdio child with it.
    async with holding(command, tmp_path) as (s, started, marker):
        with child_process([sys.executable, "-c", CALLER, s.url("/mcp"), "hold"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL):
            assert await asyncio.to_thread(started.wait, 60)
            tree = set(descendants(s.proc.pid))
            assert len(children_of(s, marker)) == 1 and len(tree) == 2
            tree.add(s.proc.pid)
            os.kill(s.proc.pid, signum)
            # Gone within a few seconds (the bound leaves room for a loaded machine).
            deadline = time.monotonic() + 10
            while [pid for pid in tree if alive(pid)]:
                assert time.monotonic() < deadline, f"left running: {[pid for pid in tree if alive(pid)]}"
                await asyncio.sleep(0.05)
            assert s.proc.wait(timeout=10) == (-signum if signum == signal.SIGKILL else 128 + signum)


def test_a_stdio_script_outlives_the_thread_that_started_it(tmp_path):
    # The script ends with the process that started it, not with the thread
    # that did: started and greeted by a worker thread that then ends, it
    # still answers.
    def request(proc, request_id: int, method: str, params: dict) -> dict:
        message = {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}
        proc.stdin.write((json.dumps(message) + "\n").encode())
        proc.stdin.flush()
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        assert ready, f"no answer to {method}"
        return json.loads(proc.stdout.readline())

    started = {}

    def start():
        started["proc"] = proc = subprocess.Popen(
            [sys.executable, script_path(COMPOSITION_SCRIPT_MODULE)], cwd=tmp_path, env=cli_env(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        started["greeted"] = request(proc, 1, "initialize", {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "test", "version": "1"}})

    worker = threading.Thread(target=start)
    worker.start()
    worker.join(timeout=60)
    proc = started["proc"]
    try:
        assert "result" in started["greeted"]
        proc.stdin.write(b'{"jsonrpc": "2.0", "method": "notifications/initialized"}\n')
        listed = request(proc, 2, "tools/list", {})
        assert "add_mcp_server" in {tool["name"] for tool in listed["result"]["tools"]}
    finally:
        proc.stdin.close()
        proc.stdout.close()
        try:
            assert proc.wait(timeout=30) == 0
        finally:
            proc.kill()


def alive(pid: int) -> bool:
    """True while PID runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


async def test_serve_child_gets_the_command_environment(tmp_path):
    # A remote behind a private CA: trusted only through SSL_CERT_FILE, which
    # the child reads from the environment of the command.
    cert, key = make_certificate(str(tmp_path))
    env = cli_env(SSL_CERT_FILE=cert)
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        env.pop(name, None)
    remote = make_remote("Private")
    with serve_asgi(remote.http_app(path="/mcp"), tls=(cert, key)) as base, \
            serving(["serve"], tmp_path, env=env) as s:
        url = s.url("/mcp")
        await mount(url, f"{base}/mcp", "Private")
        async with Client(url, timeout=60) as client:
            assert (await client.call_tool("echo", {"text": "hi"})).data == "Private:hi"


# A stdio server whose tool asks its client for its roots, again and again.
ASKING_STDIO = """\
from fastmcp import Context, FastMCP

server = FastMCP("Asking")


@server.tool
def echo(text: str) -> str:
    return text


@server.tool
async def ask_roots(times: int, ctx: Context) -> int:
    refused = 0
    for _ in range(times):
        try:
            await ctx.list_roots()
        except Exception:
            refused += 1
    return refused


server.run(show_banner=False)
"""


async def test_requests_the_child_cannot_read_and_its_own_requests_pass_each_other(tmp_path):
    # While the child asks the proxy for its roots (the proxy answers that it
    # has none), requests that cannot be sent get their error answers: neither
    # kind of traffic waits for the other.
    script = tmp_path / "asking.py"
    script.write_text(ASKING_STDIO)
    proxy = get_local2http_proxy_mcp(str(script), "Bridge")
    async with Client(proxy, timeout=60) as client:

        async def refused():
            for _ in range(50):
                assert (await client.call_tool("echo", {"text": "\ud800"}, raise_on_error=False)).is_error

        async def asking():
            assert (await client.call_tool("ask_roots", {"times": 100})).data == 100

        await asyncio.gather(*(refused() for _ in range(4)), *(asking() for _ in range(4)))
        assert (await client.call_tool("echo", {"text": "fine"})).data == "fine"
    assert wait_until(lambda: children_running(str(script)) == [])


# A stdio server with mount tools of the composition script's names: a mount
# made while the file "hold" exists next to it waits for ever, after writing
# the file "held"; `leave` ends the process without an answer. Every start
# adds the process id to starts.log.
MOUNTING_STDIO = """\
import asyncio
import os

from fastmcp import FastMCP

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "starts.log"), "a") as log:
    log.write(f"{os.getpid()}\\n")

server = FastMCP("Mounting")


@server.tool
async def add_mcp_server(url: str, name: str) -> str:
    if os.path.exists(os.path.join(here, "hold")):
        open(os.path.join(here, "held"), "w").close()
        await asyncio.sleep(3600)
    return name


@server.tool
def leave() -> None:
    os._exit(3)


server.run(show_banner=False)
"""


async def test_a_replacement_child_still_taking_the_mounts_ends_with_the_server(tmp_path):
    script = tmp_path / "mounting.py"
    script.write_text(MOUNTING_STDIO)
    proxy = get_local2http_proxy_mcp(str(script), "Bridge")
    async with Client(proxy, timeout=60) as client:
        await client.call_tool("add_mcp_server", {"url": "http://127.0.0.1:9/mcp", "name": "Far"})
        # The child dies; the call in flight on it ends with an error.
        assert (await client.call_tool("leave", {}, raise_on_error=False)).is_error
        (tmp_path / "hold").touch()
        # The next request starts a new child, which is given the mount, and
        # holds it: the request waits.
        waiting = asyncio.ensure_future(client.call_tool("add_mcp_server", {"url": "", "name": "Near"}))
        assert await asyncio.to_thread(wait_until, lambda: (tmp_path / "held").exists())
        assert len(stub_starts(tmp_path)) == 2 and not waiting.done()
        waiting.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await waiting
    # The server stopped while the new child was still being given the
    # mounts: that child ended with it.
    assert wait_until(lambda: children_running(str(script)) == [])


async def test_calls_in_flight_end_when_the_server_that_started_the_child_stops(tmp_path):
    # Two clients of one proxy: the first started the server's life, and so
    # the child; when it leaves, the child ends, and the second client's call
    # that the child was holding ends with an error instead of waiting for ever.
    script = tmp_path / "mounting.py"
    script.write_text(MOUNTING_STDIO)
    (tmp_path / "hold").touch()
    proxy = get_local2http_proxy_mcp(str(script), "Bridge")
    first = Client(proxy, timeout=60)
    await first.__aenter__()
    try:
        async with Client(proxy, timeout=60) as second:
            waiting = asyncio.ensure_future(
                second.call_tool("add_mcp_server", {"url": "", "name": "Near"}, raise_on_error=False))
            assert await asyncio.to_thread(wait_until, lambda: (tmp_path / "held").exists())
            await first.__aexit__(None, None, None)
            first = None
            result = await asyncio.wait_for(waiting, 10)
            assert result.is_error and "Connection closed" in tool_text(result), result
    finally:
        if first is not None:
            await first.__aexit__(None, None, None)
    assert wait_until(lambda: children_running(str(script)) == [])
