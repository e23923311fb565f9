"""What a client sends through the stdio proxies costs no more than its size: a
tool name of any length is answered at once with the child's "Unknown tool"
error, leaves nothing behind in the one session that every call shares, and
shows in the log lines of `serve` and `openapi2mcp` only within a bound. The
`mcp` command, which serves a user's file in its own process, logs within the
same bound."""
from __future__ import annotations

import asyncio
import contextlib
import subprocess
import sys

import pytest
from fastmcp import Client

from cli_support import serving
from hosting_support import COMPOSITION_SCRIPT_MODULE, make_service, script_path, tool_json, wait_until
from support import child_process, free_port, serve_asgi, stop_group, wait_for_port

from mirovex.core.proxy.mcp_proxy_local2http import get_local2http_proxy_mcp

# A tool name of about 1 MB, made of a pattern that nothing else writes.
PATTERN = "zyx"
LONG_NAME = PATTERN * 350_000
# The bound asked for is one second; a loaded 2-core machine gets more.
ANSWER_SECONDS = 10


async def answered(call, server: subprocess.Popen):
    """The result of `call` within ANSWER_SECONDS. A server that has not
    answered by then is stopped, so that its clients can leave, and the test
    fails."""
    try:
        return await asyncio.wait_for(call, ANSWER_SECONDS)
    except asyncio.TimeoutError:
        stop_group(server)
        raise AssertionError(f"no answer within {ANSWER_SECONDS} s") from None


async def test_unknown_names_leave_nothing_in_the_shared_session():
    proxy = get_local2http_proxy_mcp(script_path(COMPOSITION_SCRIPT_MODULE), "Bridge")
    with serve_asgi(proxy.http_app(path="/mcp")) as base:

        async def call_unknown(worker: int) -> None:
            async with Client(f"{base}/mcp", timeout=60) as client:
                for i in range(250):
                    answer = await client.call_tool(f"unknown-{worker}-{i}", {}, raise_on_error=False)
                    assert answer.is_error

        async with Client(f"{base}/mcp", timeout=60) as client:
            listed = await client.list_tools()
            assert tool_json(await client.call_tool("list_mcp_servers", {})) == []
            # The client of the one running child, whose session every call shares.
            shared = await proxy.client_factory()
            await asyncio.gather(*(call_unknown(w) for w in range(8)))
            table = shared.session._tool_output_schemas
            assert len(table) <= len(listed)
            assert not [name for name in table.keys() if name.startswith("unknown-")]
            # Still the same child, still answering.
            assert await proxy.client_factory() is shared
            assert tool_json(await client.call_tool("list_mcp_servers", {})) == []


# The stdio proxy of the composition script served by uvicorn, as a program
# that embeds it would serve it (without the commands' own set-up).
PROXY_SERVER = """
import sys, uvicorn
from mirovex.core.proxy.mcp_proxy_local2http import get_local2http_proxy_mcp
proxy = get_local2http_proxy_mcp(sys.argv[1], "Bridge")
uvicorn.run(proxy.http_app(path="/mcp"), host="127.0.0.1", port=int(sys.argv[2]), log_level="warning")
"""


async def test_a_long_unknown_name_is_answered_at_once_by_the_proxy():
    port = free_port()
    command = [sys.executable, "-c", PROXY_SERVER, script_path(COMPOSITION_SCRIPT_MODULE), str(port)]
    with child_process(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as server:
        wait_for_port(port, proc=server)
        async with Client(f"http://127.0.0.1:{port}/mcp", timeout=60) as client:
            await client.list_tools()
            answer = await answered(client.call_tool(LONG_NAME, {}, raise_on_error=False), server)
            assert answer.is_error and answer.content[0].text == f"Unknown tool: {LONG_NAME}"
            assert tool_json(await client.call_tool("list_mcp_servers", {})) == []


@pytest.fixture
def command(request, tmp_path):
    """`serve`, or `openapi2mcp` of a real web service, started for real;
    yields (the serving command, the name and arguments of a call it answers,
    the answer's data)."""
    with contextlib.ExitStack() as stack:
        if request.param == "serve":
            served = stack.enter_context(serving(["serve"], tmp_path))
            yield served, ("list_mcp_servers", {}), []
        else:
            base = stack.enter_context(serve_asgi(make_service([])))
            served = stack.enter_context(serving(["openapi2mcp", "--target-url", base], tmp_path))
            yield served, ("greet", {"who": "a"}), {"greeting": "hello a!"}


@pytest.mark.parametrize("command", ["serve", "openapi2mcp"], indirect=True)
async def test_a_long_unknown_name_stalls_no_session_and_is_logged_within_a_bound(command):
    served, (tool, arguments), expected = command
    url = served.url("/mcp")

    async def works(client: Client) -> None:
        assert tool_json(await client.call_tool(tool, arguments)) == expected

    async with Client(url, timeout=60) as other, Client(url, timeout=60) as caller:
        await works(other)
        await caller.list_tools()
        # While the long name is on its way, another session's calls are served.
        long_call = asyncio.ensure_future(caller.call_tool(LONG_NAME, {}, raise_on_error=False))
        await answered(asyncio.gather(works(other), works(other)), served.proc)
        answer = await answered(long_call, served.proc)
        assert answer.is_error and answer.content[0].text == f"Unknown tool: {LONG_NAME}"
        # The next call of the same session works.
        await works(caller)

    # The proxy and its child log the unknown name ("Tool '...' not listed"),
    # each line within a bound: a few thousand characters of the name at
    # most, not a million.
    assert wait_until(lambda: f"Tool '{PATTERN * 10}" in served.errors())
    assert served.errors().count(PATTERN) < 3_000


# A user's server whose tool fails with the text it is given.
ECHOING_SERVER = """
from fastmcp import FastMCP

mcp = FastMCP("user")


@mcp.tool
def use(text: str) -> str:
    raise ValueError(f"cannot use {text}")


@mcp.tool
def ok() -> str:
    return "ok"
"""


async def test_the_mcp_command_logs_a_long_error_within_a_bound(tmp_path):
    (tmp_path / "server.py").write_text(ECHOING_SERVER)
    with serving(["mcp", "server.py"], tmp_path) as served:
        url = served.url("/mcp")
        async with Client(url, timeout=60) as other, Client(url, timeout=60) as caller:
            long_call = asyncio.ensure_future(caller.call_tool("use", {"text": LONG_NAME}, raise_on_error=False))
            assert (await answered(other.call_tool("ok", {}), served.proc)).data == "ok"
            answer = await answered(long_call, served.proc)
            assert answer.is_error and answer.content[0].text.endswith(f"cannot use {LONG_NAME}")
            assert (await caller.call_tool("ok", {})).data == "ok"
        # The toolkit logs the failure with its traceback (its lines wrapped),
        # the error's text cut to a thousand characters.
        assert wait_until(lambda: "cannot use" in served.errors())
        assert 100 < served.errors().count(PATTERN) < 3_000
