"""The commands' MCP endpoints answer every request and keep nothing for one
they refuse: a request without a session id that is no `initialize` gets the
answer that the MCP SDK gives it (status, content type, body) without a
session being made for it, so a flood of them leaves the server's memory
flat; an answer whose text cannot be written as UTF-8 (a lone surrogate) is
sent with that text replaced by U+FFFD, so its request is still answered."""
from __future__ import annotations

import http.client
import json
import os
import textwrap
import threading

import pytest
from fastmcp import Client, FastMCP
from mcp.server.streamable_http_manager import StreamableHTTPSessionManager

from cli_support import descendants, serving
from hosting_support import raw_tool_call, serve_remote
from support import serve_asgi

TOOLS_SCRIPT = textwrap.dedent('''\
    @mcp.tool
    def add(a: int, b: int) -> int:
        return a + b

    @mcp.tool
    def odd_text() -> str:
        return "a\\ud800b"
''')

DESCRIPTIONS = "server:\n  name: Split\ntools:\n  add:\n    description: Adds.\n"

FILE_SERVER = textwrap.dedent('''\
    from fastmcp import FastMCP

    mcp = FastMCP("FileServer")

    @mcp.tool
    def odd_text() -> str:
        return "a\\ud800b"
''')


def write_files(tmp_path):
    (tmp_path / "tools.py").write_text(TOOLS_SCRIPT)
    (tmp_path / "tools.yaml").write_text(DESCRIPTIONS)
    (tmp_path / "server.py").write_text(FILE_SERVER)


# (command words, MCP endpoints); "{remote}" is a plain MCP server's URL.
COMMANDS = {
    "run": (["run", "tools.py", "--host", "127.0.0.1"], ["/mcp"]),
    "mcp": (["mcp", "server.py", "--host", "127.0.0.1"], ["/mcp"]),
    "splitserve": (["splitserve"], ["/mcp_manager/manager", "/mcp_task/task"]),
    "toolmanager": (["toolmanager", "--mcp-url", "{remote}"], ["/mcp_manager/toolmanager", "/mcp_task/task"]),
    "mcp2mcp": (["mcp2mcp", "--target-url", "{remote}"], ["/mcp"]),
}


@pytest.fixture(params=list(COMMANDS))
def command(request, tmp_path):
    """A serving command and its MCP endpoint URLs."""
    words, paths = COMMANDS[request.param]
    write_files(tmp_path)
    with serve_remote("R") as remote:
        with serving([w.format(remote=remote) for w in words], tmp_path) as s:
            yield request.param, [s.url(p) for p in paths]


SSE = "application/json, text/event-stream"
JSON = "application/json"
TOOLS_LIST = b'{"jsonrpc": "2.0", "id": 3, "method": "tools/list"}'

# (method, accept, content type, body): requests without a session id that
# the SDK refuses.
REFUSED = {
    "bad json": ("POST", SSE, JSON, b"{not json"),
    "empty list": ("POST", SSE, JSON, b"[]"),
    "wrong shape": ("POST", SSE, JSON, b'{"jsonrpc": "2.0", "id": 1}'),
    "tools/list": ("POST", SSE, JSON, TOOLS_LIST),
    "notification": ("POST", SSE, JSON, b'{"jsonrpc": "2.0", "method": "notifications/initialized"}'),
    "not UTF-8": ("POST", SSE, JSON, b'{"a": "\xff"}'),
    "no accept": ("POST", None, JSON, TOOLS_LIST),
    "json accept only": ("POST", JSON, JSON, TOOLS_LIST),
    "text body": ("POST", SSE, "text/plain", TOOLS_LIST),
    "json-ish content type": ("POST", SSE, "application/json-seq", TOOLS_LIST),
    "GET": ("GET", "text/event-stream", None, None),
    "GET without stream": ("GET", JSON, None, None),
    "DELETE": ("DELETE", SSE, None, None),
    "PUT": ("PUT", SSE, JSON, TOOLS_LIST),
}


def send(conn: http.client.HTTPConnection, path: str, kind: str) -> tuple[int, list, bytes]:
    """Sends the refused request KIND; (status, headers, body), the headers
    without the date and with any session id as "*" (a new one each time)."""
    method, accept, content_type, body = REFUSED[kind]
    headers = {k: v for k, v in (("accept", accept), ("content-type", content_type)) if v}
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    data = response.read()
    got = sorted((k.lower(), "*" if k.lower() == "mcp-session-id" else v)
                 for k, v in response.getheaders() if k.lower() != "date")
    return response.status, got, data


def answers(url: str) -> dict:
    host_port, path = url.removeprefix("http://").split("/", 1)
    conn = http.client.HTTPConnection(host_port, timeout=10)
    try:
        return {kind: send(conn, "/" + path, kind) for kind in REFUSED}
    finally:
        conn.close()


@pytest.fixture(scope="module")
def sdk_answers():
    """What the MCP SDK itself answers each refused request, on a plain server
    of this process (whose SDK the commands' mends never touched)."""
    assert StreamableHTTPSessionManager._handle_stateful_request.__module__ == "mcp.server.streamable_http_manager"
    with serve_asgi(FastMCP("plain").http_app(path="/mcp")) as base:
        yield answers(base + "/mcp")


async def test_refused_requests_get_the_sdk_answer_and_sessions_still_open(command, sdk_answers):
    name, urls = command
    for url in urls:
        got = answers(url)
        for kind, expected in sdk_answers.items():
            assert got[kind] == expected, f"{name} {url}: {kind}"
        async with Client(url, timeout=30) as client:
            await client.list_tools()


async def test_answers_with_text_that_cannot_be_written_are_sent_replaced(command):
    name, urls = command
    for url in urls:
        answer = await raw_tool_call(url, "\ud800", "{}")
        assert answer["id"] == 2 and ("result" in answer or "error" in answer), answer
    if name in ("run", "mcp"):
        answer = await raw_tool_call(urls[0], "odd_text", "{}")
        assert answer["id"] == 2
        assert answer["result"]["content"][0]["text"] == "a\ufffdb"
        answer = await raw_tool_call(urls[0], "\ud800", "{}")
        assert "\ufffd" in json.dumps(answer, ensure_ascii=False)


def tree_rss(pid: int) -> int:
    """Resident memory of the process PID and every process below it, bytes."""
    total = 0
    for p in {pid, *descendants(pid)}:
        try:
            with open(f"/proc/{p}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) * 1024
        except (OSError, StopIteration):
            pass
    return total


def flood(url: str, count: int, kinds: list[str]) -> None:
    """COUNT refused requests of KINDS, in turn, from 4 threads."""
    failures = []

    def worker(share: int) -> None:
        host_port, path = url.removeprefix("http://").split("/", 1)
        conn = http.client.HTTPConnection(host_port, timeout=10)
        try:
            for i in range(share):
                status = send(conn, "/" + path, kinds[i % len(kinds)])[0]
                if status < 400:
                    failures.append(status)
        except Exception as exc:  # reported below
            failures.append(exc)
        finally:
            conn.close()

    threads = [threading.Thread(target=worker, args=(count // 4,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []


async def test_refused_requests_leave_the_memory_flat(tmp_path):
    write_files(tmp_path)
    kinds = ["bad json", "empty list", "tools/list", "GET"]
    with serving(COMMANDS["run"][0], tmp_path) as s:
        url = s.url("/mcp")
        flood(url, 400, kinds)
        before = tree_rss(s.proc.pid)
        flood(url, 4000, kinds)
        grown = tree_rss(s.proc.pid) - before
        assert grown < 30 * 2**20, f"grew by {grown / 2**20:.1f} MB"
        async with Client(url, timeout=30) as client:
            assert {t.name for t in await client.list_tools()} == {"add", "odd_text"}
