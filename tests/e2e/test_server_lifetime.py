"""The web servers are freed once nothing refers to them, also after their
tools have run: fastmcp keeps every tool function in a process-wide cache, so
a tool function must not hold its server."""
from __future__ import annotations

import gc
import logging
import weakref

import pytest
from fastmcp import Client, FastMCP

from hosting_support import tool_json
from support import serve_asgi

from mirovex.core.base.integration_mcp2fastapi import ASGIIntegrationMCP
from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer
from mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer


def freed(make) -> bool:
    ref = weakref.ref(make())
    gc.collect()
    return ref() is None


def integration_with_its_app():
    integration = ASGIIntegrationMCP([FastMCP("One"), FastMCP("Two")])
    # The application refers back to the integrator: a cycle through its
    # lifespan and middleware.
    integration.app = integration.create_app()
    return integration


@pytest.mark.parametrize(
    "make",
    [MCPCompositionServer, MCPToolManageServer, lambda: ASGIIntegrationMCP([FastMCP("One")]), integration_with_its_app],
    ids=["composition", "toolmanage", "integration", "integration-with-app"],
)
def test_an_unreferenced_server_is_freed(make):
    assert freed(make)


async def test_servers_are_freed_after_their_tools_ran():
    composition = MCPCompositionServer()
    task = FastMCP("Task")

    @task.tool
    def shout(text: str) -> str:
        return text.upper()

    toolmanage = MCPToolManageServer(task_mcp=task)
    async with Client(composition.manager_mcp) as manager:
        assert tool_json(await manager.call_tool("list_mcp_servers", {})) == []
    async with Client(toolmanage.manager_mcp) as manager:
        await manager.call_tool("change_tool_description", {"too_name": "shout", "new_description": "LOUD"})
    assert (await task.get_tool("shout")).description == "LOUD"
    refs = [weakref.ref(composition), weakref.ref(toolmanage)]
    del composition, toolmanage, manager
    gc.collect()
    assert [r() for r in refs] == [None, None]


async def test_a_served_integration_is_freed_after_it_stops(caplog):
    # The MCP SDK may log a request that the stop cut short, with its
    # traceback; a captured record would hold the request's frames.
    caplog.set_level(logging.CRITICAL, logger="mcp.server.streamable_http")
    integration = integration_with_its_app()
    with serve_asgi(integration.app) as base:
        async with Client(f"{base}/one/") as client:
            assert client.initialize_result.serverInfo.name == "One"
    ref = weakref.ref(integration)
    del integration
    gc.collect()
    assert ref() is None
