"""The composition server: a manager MCP server that mounts proxies of remote
MCP servers on a task MCP server, both served by one web application."""
from __future__ import annotations

import pytest
from fastmcp import Client, FastMCP
from fastmcp.server.proxy import FastMCPProxy
from mcp import ClientSession
from mcp.client.streamable_http import streamablehttp_client

from hosting_support import RecordingApp, make_remote, serve_remote, tool_json
from support import serve_asgi

from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer
from mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer

CONTROL_TOOLS = {
    "add_mcp_server": ("动态挂载远程 MCP 到 Task-MCP", ["url", "name"]),
    "delete_mcp_server": ("根据名称卸载远程 MCP", ["name"]),
    "list_mcp_servers": ("列出 Task-MCP 上挂载的所有远程 MCP", []),
}


async def test_defaults_serve_manager_and_task_endpoints():
    server = MCPCompositionServer()
    assert server.title == "Unified Multi-MCP Server"
    assert (server.manager_path, server.task_path) == ("/mcp_manager", "/mcp_task")
    with serve_asgi(server) as base:
        async with Client(f"{base}/mcp_manager/manager") as manager:
            assert manager.initialize_result.serverInfo.name == "Manager-MCP"
            tools = {t.name: t for t in await manager.list_tools()}
            assert set(tools) == set(CONTROL_TOOLS)
            for name, (description, required) in CONTROL_TOOLS.items():
                tool = tools[name]
                assert tool.description == description
                assert tool.meta["_fastmcp"]["tags"] == ["control_tool"]
                assert tool.inputSchema.get("required", []) == required
                assert all(p["type"] == "string" for p in tool.inputSchema["properties"].values())
            assert tool_json(await manager.call_tool("list_mcp_servers", {})) == []
        # The task endpoint, through the MCP SDK's own streamable-HTTP client.
        async with streamablehttp_client(f"{base}/mcp_task/task") as (read, write, _):
            async with ClientSession(read, write) as session:
                init = await session.initialize()
                assert init.serverInfo.name == "Task-MCP"
                assert (await session.list_tools()).tools == []


async def test_remote_server_mounted_served_and_unmounted():
    server = MCPCompositionServer()
    with serve_remote("Weather") as remote_url, serve_asgi(server) as base:
        async with streamablehttp_client(f"{base}/mcp_manager/manager") as (read, write, _):
            async with ClientSession(read, write) as manager:
                await manager.initialize()
                added = await manager.call_tool("add_mcp_server", {"url": remote_url, "name": "weather"})
                assert not added.isError
                assert tool_json(added) == ["weather"]

        async with Client(f"{base}/mcp_task/task") as task:
            assert {t.name for t in await task.list_tools()} == {"echo", "add"}
            assert (await task.call_tool("echo", {"text": "sunny"})).data == "Weather:sunny"
            assert (await task.call_tool("add", {"a": 2, "b": 40})).data == 42

        async with Client(f"{base}/mcp_manager/manager") as manager:
            assert tool_json(await manager.call_tool("list_mcp_servers", {})) == ["weather"]
            assert tool_json(await manager.call_tool("delete_mcp_server", {"name": "weather"})) == []

        async with Client(f"{base}/mcp_task/task") as task:
            assert await task.list_tools() == []
            failed = await task.call_tool("echo", {"text": "x"}, raise_on_error=False)
            assert failed.is_error


@pytest.mark.parametrize(
    "mounted, delete, remaining",
    [
        (["A", "B", "A", "C"], "A", ["B", "C"]),
        (["R", "R"], "R", []),
        (["R"], "r", ["R"]),  # names are compared exactly
        (["A", "B"], "missing", ["A", "B"]),
        ([], "missing", []),
    ],
)
async def test_delete_removes_every_mount_of_a_name(mounted, delete, remaining):
    server = MCPCompositionServer()
    async with Client(server.manager_mcp) as manager:
        for i, name in enumerate(mounted):
            # Proxies connect only when used, so the URLs need not answer here.
            added = await manager.call_tool("add_mcp_server", {"url": f"http://127.0.0.1:9/{i}", "name": name})
            assert tool_json(added) == mounted[: i + 1]
        assert tool_json(await manager.call_tool("delete_mcp_server", {"name": delete})) == remaining
        assert tool_json(await manager.call_tool("list_mcp_servers", {})) == remaining
    assert [m.server.name for m in server.task_mcp._mounted_servers] == remaining
    assert all(isinstance(m.server, FastMCPProxy) and m.prefix is None for m in server.task_mcp._mounted_servers)


async def test_unreachable_remote_gives_tool_errors_and_server_keeps_serving():
    server = MCPCompositionServer()
    with serve_remote("Live") as remote_url, serve_asgi(server) as base:
        async with Client(f"{base}/mcp_manager/manager") as manager:
            dead = await manager.call_tool("add_mcp_server", {"url": "http://127.0.0.1:9/mcp", "name": "dead"})
            assert tool_json(dead) == ["dead"]
            await manager.call_tool("add_mcp_server", {"url": remote_url, "name": "live"})
        async with Client(f"{base}/mcp_task/task") as task:
            # The dead server's tools are left out; the live one's are served.
            assert {t.name for t in await task.list_tools()} == {"echo", "add"}
            assert (await task.call_tool("echo", {"text": "ok"})).data == "Live:ok"
            missing = await task.call_tool("no_such_tool", {}, raise_on_error=False)
            assert missing.is_error
            assert (await task.call_tool("add", {"a": 1, "b": 1})).data == 2
        async with Client(f"{base}/mcp_manager/manager") as manager:
            assert tool_json(await manager.call_tool("delete_mcp_server", {"name": "dead"})) == ["live"]


async def test_given_task_server_is_served_with_its_own_tools_and_mounts():
    own = FastMCP("Own-Task")

    @own.tool
    def ping() -> str:
        return "pong"

    own.mount(make_remote("Inner"))
    server = MCPCompositionServer(task_name="ignored", task_mcp=own)
    assert server.task_mcp is own
    with serve_asgi(server) as base:
        async with Client(f"{base}/mcp_task/task") as task:
            assert task.initialize_result.serverInfo.name == "Own-Task"
            assert {t.name for t in await task.list_tools()} == {"ping", "echo", "add"}
            assert (await task.call_tool("ping", {})).data == "pong"
        async with Client(f"{base}/mcp_manager/manager") as manager:
            assert tool_json(await manager.call_tool("list_mcp_servers", {})) == ["Inner"]
            assert tool_json(await manager.call_tool("delete_mcp_server", {"name": "Inner"})) == []
        async with Client(f"{base}/mcp_task/task") as task:
            assert {t.name for t in await task.list_tools()} == {"ping"}


async def test_other_names_and_paths():
    server = MCPCompositionServer(manager_name="M", task_name="T", manager_path="/ctl", task_path="/work")
    assert server.task_mcp.name == "T"
    with serve_asgi(server) as base:
        async with Client(f"{base}/ctl/manager") as manager:
            assert manager.initialize_result.serverInfo.name == "M"
        async with Client(f"{base}/work/task") as task:
            assert task.initialize_result.serverInfo.name == "T"


def test_proxy_method_builds_an_unmounted_proxy():
    server = MCPCompositionServer()
    proxy = server._get_mcp_server_proxy("http://127.0.0.1:9/mcp", "named")
    assert isinstance(proxy, FastMCPProxy) and proxy.name == "named"
    default = server._get_mcp_server_proxy()
    assert default.name == "Remote-to-Local Bridge"
    assert server.task_mcp._mounted_servers == []


PAIR_SERVERS = [
    pytest.param(MCPCompositionServer, ("/mcp_manager/manager", "/mcp_task/task"), id="composition"),
    pytest.param(MCPToolManageServer, ("/mcp_toolmanager/toolmanager", "/mcp_task/task"), id="toolmanage"),
]


@pytest.mark.parametrize("cls, endpoints", PAIR_SERVERS)
async def test_lifespans_start_manager_first_and_stop_it_last(cls, endpoints):
    log: list = []
    server = cls()
    server.manager_app = RecordingApp(server.manager_app, "manager", log)
    server.task_app = RecordingApp(server.task_app, "task", log)
    with serve_asgi(server) as base:
        assert log == [("manager", "in"), ("task", "in")]
        for path in endpoints:
            async with Client(base + path) as client:
                await client.ping()
    assert log == [("manager", "in"), ("task", "in"), ("task", "out", None), ("manager", "out", None)]


@pytest.mark.parametrize("cls, endpoints", PAIR_SERVERS)
async def test_task_lifespan_failure_still_leaves_manager_lifespan(cls, endpoints):
    log: list = []
    server = cls()
    server.manager_app = RecordingApp(None, "manager", log)
    server.task_app = RecordingApp(None, "task", log, fail_on_enter=True)
    with pytest.raises(RuntimeError, match="task cannot start"):
        async with server.router.lifespan_context(server):
            pytest.fail("the application must not start")
    assert log == [("manager", "in"), ("task", "fail"), ("manager", "out", "RuntimeError")]


async def test_error_at_run_time_reaches_task_lifespan_then_manager_lifespan():
    log: list = []
    server = MCPCompositionServer()
    server.manager_app = RecordingApp(None, "manager", log)
    server.task_app = RecordingApp(None, "task", log)
    with pytest.raises(ValueError, match="stop now"):
        async with server.router.lifespan_context(server):
            raise ValueError("stop now")
    assert log == [("manager", "in"), ("task", "in"), ("task", "out", "ValueError"), ("manager", "out", "ValueError")]
