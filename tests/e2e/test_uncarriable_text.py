"""Text that no answer could carry (a lone surrogate, which JSON can spell as
"\\ud800") sent to a manager tool is refused with a tool error before anything
changes, and the server stays fully usable; sent as an argument of a proxied
call, it is answered with an error at once, and the next call works."""
from __future__ import annotations

import asyncio

import pytest
from fastmcp import Client

from hosting_support import make_remote, raw_tool_call, serve_remote, tool_json, tool_text
from support import serve_asgi

from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer
from mirovex.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp
from mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer

DEAD_URL = "http://127.0.0.1:9/mcp"


def error_text(answer: dict) -> str:
    result = answer["result"]
    assert result["isError"] is True
    return result["content"][0]["text"]


@pytest.mark.parametrize(
    "arguments, field",
    [
        (f'{{"url": "{DEAD_URL}", "name": "a\\ud800"}}', "name"),
        (f'{{"url": "{DEAD_URL}", "name": "\\udfff"}}', "name"),
        ('{"url": "http://127.0.0.1:9/\\udc80", "name": "fine"}', "url"),
    ],
)
async def test_composition_manager_refuses_before_mounting(arguments, field):
    server = MCPCompositionServer()
    with serve_asgi(server) as base:
        manager_url = f"{base}/mcp_manager/manager"
        text = error_text(await raw_tool_call(manager_url, "add_mcp_server", arguments))
        assert f"{field} cannot be sent as UTF-8 text" in text
        assert server.task_mcp._mounted_servers == []
        async with Client(manager_url) as manager:
            assert tool_json(await manager.call_tool("list_mcp_servers", {})) == []
            added = await manager.call_tool("add_mcp_server", {"url": DEAD_URL, "name": "next"})
            assert tool_json(added) == ["next"]
            assert tool_json(await manager.call_tool("list_mcp_servers", {})) == ["next"]


@pytest.mark.parametrize(
    "arguments, field",
    [
        ('{"too_name": "echo", "new_description": "bad \\ud83d text"}', "new_description"),
        ('{"too_name": "ec\\udc00ho", "new_description": "fine"}', "too_name"),
    ],
)
async def test_tool_manager_refuses_before_redescribing(arguments, field):
    task = make_remote("R")
    server = MCPToolManageServer(task_mcp=task)
    with serve_asgi(server) as base:
        text = error_text(await raw_tool_call(f"{base}/mcp_toolmanager/toolmanager", "change_tool_description", arguments))
        assert f"{field} cannot be sent as UTF-8 text" in text
        async with Client(f"{base}/mcp_task/task") as client:
            tools = {t.name: t.description for t in await client.list_tools()}
            assert tools == {"echo": "Return the text with a prefix.", "add": "Add two numbers."}
        async with Client(f"{base}/mcp_toolmanager/toolmanager") as manager:
            await manager.call_tool("change_tool_description", {"too_name": "echo", "new_description": "Echo."})
        async with Client(f"{base}/mcp_task/task") as client:
            assert {t.name: t.description for t in await client.list_tools()}["echo"] == "Echo."


@pytest.mark.parametrize("proxy", ["splitserve task endpoint", "toolmanager task endpoint", "mcp2mcp"])
async def test_a_proxied_call_with_text_that_cannot_be_sent_is_refused_at_once(proxy):
    with serve_remote("R") as url:
        if proxy == "splitserve task endpoint":
            app, path = MCPCompositionServer(), "/mcp_task/task"
        elif proxy == "toolmanager task endpoint":
            app, path = MCPToolManageServer(task_mcp_url=url), "/mcp_task/task"
        else:
            app, path = get_http2http_proxy_mcp(base_url=url, proxy_name="bridge").http_app(path="/mcp"), "/mcp"
        with serve_asgi(app) as base:
            if proxy == "splitserve task endpoint":
                async with Client(f"{base}/mcp_manager/manager") as manager:
                    await manager.call_tool("add_mcp_server", {"url": url, "name": "R"})
            # A second is the goal; 10 s leave room for a loaded machine.
            answer = await asyncio.wait_for(raw_tool_call(f"{base}{path}", "echo", '{"text": "a\\ud800b"}'), 10)
            assert "it holds text that cannot be sent as UTF-8 (a lone surrogate)" in error_text(answer)
            async with Client(f"{base}{path}") as client:
                assert tool_text(await client.call_tool("echo", {"text": "next"})) == "R:next"
