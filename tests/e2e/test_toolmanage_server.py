"""The tool-management server: a manager MCP server whose one tool re-describes
the tools of the task MCP server, both served by one web application."""
from __future__ import annotations

import pytest
from fastmcp import Client, FastMCP
from fastmcp.server.proxy import FastMCPProxy
from mcp import ClientSession
from mcp.client.streamable_http import streamablehttp_client

from hosting_support import make_remote, serve_remote, tool_json
from support import serve_asgi

from mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer
from mirovex.core.tools.mcp_tool.mcp_tool_manager import MCPManager


async def test_defaults_serve_one_manager_tool_and_an_empty_task_server():
    server = MCPToolManageServer()
    assert server.title == "Unified Multi-MCP Server"
    assert isinstance(server.task_mcp_manager, MCPManager) and server.task_mcp_manager.mcp is server.task_mcp
    with serve_asgi(server) as base:
        async with Client(f"{base}/mcp_toolmanager/toolmanager") as manager:
            assert manager.initialize_result.serverInfo.name == "ToolManager-MCP"
            (tool,) = await manager.list_tools()
            assert tool.name == "change_tool_description"
            assert tool.description is None
            assert tool.meta["_fastmcp"]["tags"] == ["tool_manage"]
            assert tool.inputSchema["required"] == ["too_name", "new_description"]
            assert tool.inputSchema["properties"] == {"too_name": {"type": "string"}, "new_description": {"type": "string"}}
        async with Client(f"{base}/mcp_task/task") as task:
            assert task.initialize_result.serverInfo.name == "Task-MCP"
            assert await task.list_tools() == []


@pytest.mark.parametrize(
    "given, url, expected",
    [
        ("server", "http://127.0.0.1:9/mcp", "given"),
        (None, "", "new"),
        (None, None, "new"),
        (None, "http://127.0.0.1:9/mcp", "proxy"),
    ],
)
def test_choice_of_the_task_server(given, url, expected):
    own = FastMCP("Own") if given else None
    server = MCPToolManageServer(task_name="Chosen", task_mcp=own, task_mcp_url=url)
    if expected == "given":
        assert server.task_mcp is own
    elif expected == "proxy":
        assert isinstance(server.task_mcp, FastMCPProxy) and server.task_mcp.name == "Chosen"
    else:
        assert type(server.task_mcp) is FastMCP and server.task_mcp.name == "Chosen"
    assert server.task_mcp_manager.mcp is server.task_mcp


async def test_positional_construction_and_other_paths():
    server = MCPToolManageServer("TM", "T", "/mcp_manager", "/jobs")
    with serve_asgi(server) as base:
        async with Client(f"{base}/mcp_manager/toolmanager") as manager:
            assert manager.initialize_result.serverInfo.name == "TM"
        async with Client(f"{base}/jobs/task") as task:
            assert task.initialize_result.serverInfo.name == "T"


async def test_remote_tool_is_redescribed_and_still_forwarded():
    with serve_remote("Far") as remote_url:
        server = MCPToolManageServer(task_mcp_url=remote_url)
        with serve_asgi(server) as base:
            async with streamablehttp_client(f"{base}/mcp_toolmanager/toolmanager") as (read, write, _):
                async with ClientSession(read, write) as manager:
                    await manager.initialize()
                    changed = await manager.call_tool(
                        "change_tool_description", {"too_name": "echo", "new_description": "回声：原样返回"}
                    )
                    assert not changed.isError
                    infos = {info["name"]: info for info in tool_json(changed)}
                    assert infos["echo"]["description"] == "回声：原样返回"
                    assert infos["add"]["description"] == "Add two numbers."
            async with Client(f"{base}/mcp_task/task") as task:
                tools = {t.name: t.description for t in await task.list_tools()}
                assert tools == {"echo": "回声：原样返回", "add": "Add two numbers."}
                assert (await task.call_tool("echo", {"text": "again"})).data == "Far:again"


async def test_given_task_server_is_changed_in_place_and_unknown_names_fail():
    own = make_remote("Own")
    server = MCPToolManageServer(task_mcp=own)
    with serve_asgi(server) as base:
        async with Client(f"{base}/mcp_toolmanager/toolmanager") as manager:
            missing = await manager.call_tool(
                "change_tool_description", {"too_name": "no_such_tool", "new_description": "x"}, raise_on_error=False
            )
            assert missing.is_error and "no_such_tool" in missing.content[0].text
            changed = await manager.call_tool("change_tool_description", {"too_name": "add", "new_description": "Sum."})
            assert {i["name"]: i["description"] for i in tool_json(changed)} == {
                "echo": "Return the text with a prefix.",
                "add": "Sum.",
            }
        async with Client(f"{base}/mcp_task/task") as task:
            assert (await task.call_tool("add", {"a": 20, "b": 22})).data == 42
    assert (await own.get_tool("add")).description == "Sum."
    assert {t.name for t in (await own.get_tools()).values()} == {"echo", "add"}


async def test_unreachable_remote_task_server_gives_tool_errors_and_keeps_serving():
    server = MCPToolManageServer(task_mcp_url="http://127.0.0.1:9/mcp")
    with serve_asgi(server) as base:
        async with Client(f"{base}/mcp_toolmanager/toolmanager") as manager:
            for _ in range(2):
                failed = await manager.call_tool(
                    "change_tool_description", {"too_name": "echo", "new_description": "x"}, raise_on_error=False
                )
                assert failed.is_error
        async with Client(f"{base}/mcp_task/task") as task:
            failed = await task.call_tool("echo", {"text": "x"}, raise_on_error=False)
            assert failed.is_error
            assert "MCP server at http://127.0.0.1:9/mcp cannot be reached: " in failed.content[0].text
            await task.ping()
