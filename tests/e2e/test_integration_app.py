"""The multi-server web application: several MCP servers, one path each."""
from __future__ import annotations

import socket
import subprocess
import sys

import httpx
import pytest
from fastmcp import Client, FastMCP

from hosting_support import make_remote, recording_lifespan
from support import child_process, serve_asgi, wait_for_port

from mirovex.core.base.integration_mcp2fastapi import ASGIIntegrationMCP


def named_server(name: str, log: list | None = None) -> FastMCP:
    server = FastMCP(name, lifespan=recording_lifespan(log, name) if log is not None else None)

    @server.tool
    def whoami() -> str:
        return name

    return server


async def test_each_server_answers_under_its_mount_path_with_and_without_slash():
    integration = ASGIIntegrationMCP([named_server("MCP1"), named_server("MCP2")])
    assert list(integration.mounted_paths) == ["/mcp1", "/mcp2"]
    with serve_asgi(integration.create_app()) as base:
        for path, name in [("/mcp1", "MCP1"), ("/mcp1/", "MCP1"), ("/mcp2", "MCP2"), ("/mcp2/", "MCP2")]:
            async with Client(base + path) as client:
                assert client.initialize_result.serverInfo.name == name
                assert (await client.call_tool("whoami", {})).data == name
        async with httpx.AsyncClient(base_url=base, follow_redirects=False) as http:
            # Paths other than a bare mount path are not rewritten, and no
            # redirect is made between a path with and without a slash.
            for path in ["/MCP1", "/mcp1/more", "/mcp3", "/"]:
                response = await http.get(path, headers={"accept": "application/json, text/event-stream"})
                assert response.status_code == 404, path


def test_names_equal_in_lower_case_share_one_mount_path_and_the_later_wins():
    first, other, second = FastMCP("Alpha"), FastMCP("Beta"), FastMCP("ALPHA")
    servers = [first, other, second]
    integration = ASGIIntegrationMCP(servers)
    assert integration.mcps is servers
    assert list(integration.mounted_paths) == ["/alpha", "/beta"]
    app = integration.create_app()
    mounts = {route.path: route.app for route in app.routes if route.path in ("/alpha", "/beta")}
    assert mounts == integration.mounted_paths


async def test_later_server_of_a_shared_path_is_the_one_served():
    integration = ASGIIntegrationMCP([named_server("Alpha"), named_server("ALPHA")])
    with serve_asgi(integration.create_app()) as base:
        async with Client(f"{base}/alpha") as client:
            assert client.initialize_result.serverInfo.name == "ALPHA"


async def test_lifespans_enter_in_mounting_order_and_leave_in_reverse():
    log: list = []
    integration = ASGIIntegrationMCP([named_server("MCP1", log), named_server("MCP2", log)])
    with serve_asgi(integration.create_app()) as base:
        assert log == [("MCP1", "in"), ("MCP2", "in")]
        async with Client(f"{base}/mcp2") as client:
            assert (await client.call_tool("whoami", {})).data == "MCP2"
    assert log == [("MCP1", "in"), ("MCP2", "in"), ("MCP2", "out"), ("MCP1", "out")]


async def test_failing_lifespan_leaves_the_entered_ones_and_stops_start_up():
    log: list = []

    def failing(server):
        raise RuntimeError("MCP2 cannot start")

    broken = FastMCP("MCP2", lifespan=failing)
    integration = ASGIIntegrationMCP([named_server("MCP1", log), broken, named_server("MCP3", log)])
    app = integration.create_app()
    with pytest.raises(Exception) as failed:
        async with app.router.lifespan_context(app):
            pytest.fail("the application must not start")
    # Leaving the first server's lifespan may wrap the error in a group.
    assert [repr(e) for e in leaves(failed.value)] == [repr(RuntimeError("MCP2 cannot start"))]
    assert log == [("MCP1", "in"), ("MCP1", "out")]


def leaves(exc: BaseException) -> list[BaseException]:
    if hasattr(exc, "exceptions"):
        return [leaf for inner in exc.exceptions for leaf in leaves(inner)]
    return [exc]


async def test_no_servers_gives_an_application_without_mounts():
    integration = ASGIIntegrationMCP([])
    assert integration.mounted_paths == {}
    app = integration.create_app()
    with serve_asgi(app) as base:
        async with httpx.AsyncClient(base_url=base) as http:
            assert (await http.get("/anything")).status_code == 404


def test_each_application_is_new_and_mounts_the_same_sub_applications():
    integration = ASGIIntegrationMCP([make_remote("MCP1")])
    first, second = integration.create_app(), integration.create_app()
    assert first is not second
    (one,) = [r.app for r in first.routes if r.path == "/mcp1"]
    (two,) = [r.app for r in second.routes if r.path == "/mcp1"]
    assert one is two is integration.mounted_paths["/mcp1"]


def port_8080_free() -> bool:
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", 8080))
        except OSError:
            return False
        return True


async def test_script_mode_serves_three_demo_servers():
    if not port_8080_free():
        pytest.skip("the demo's fixed port 8080 is taken")
    with child_process(
        [sys.executable, "-m", "mirovex.core.base.integration_mcp2fastapi"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    ) as proc:
        wait_for_port(8080, timeout=60, proc=proc)
        for path, tool, expected in [("/mcp1", "add", 7), ("/mcp2/", "sub", 3), ("/mcp3", "mul", 10)]:
            async with Client(f"http://127.0.0.1:8080{path}") as client:
                (listed,) = await client.list_tools()
                assert listed.name == tool and listed.description is None
                assert (await client.call_tool(tool, {"a": 5, "b": 2})).data == expected
