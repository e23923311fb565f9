"""Every private attribute of fastmcp and mcp that the package touches is
still there in the installed versions: the test of a missing one fails with
its owner and name."""
from __future__ import annotations

import importlib

import anyio
import pytest
from fastmcp import Client, FastMCP

probe = pytest.importorskip("mirovex_runtime_probe")


def owner_class(dotted: str):
    module, _, name = dotted.rpartition(".")
    return getattr(importlib.import_module(module), name)


def sample(cls):
    """An instance of CLS as the package meets one."""
    from fastmcp.client.client import ClientSessionState
    from fastmcp.server.proxy import ProxyPrompt, ProxyResource, ProxyTemplate, ProxyTool
    from fastmcp.tools.tool_manager import ToolManager
    from mcp.client.session import ClientSession
    from mcp.server.streamable_http import StreamableHTTPServerTransport
    from mcp.shared.session import BaseSession

    client = Client(FastMCP("sample"))
    made = {
        FastMCP: lambda: FastMCP("sample"),
        Client: lambda: client,
        ClientSessionState: lambda: client._session_state,
        ToolManager: ToolManager,
        ProxyTool: lambda: ProxyTool(client=client, name="t", parameters={}),
        ProxyResource: lambda: ProxyResource(client=client, uri="data://r", name="r"),
        ProxyTemplate: lambda: ProxyTemplate(client=client, uri_template="data://{x}", name="t", parameters={}),
        ProxyPrompt: lambda: ProxyPrompt(client=client, name="p"),
        StreamableHTTPServerTransport: lambda: StreamableHTTPServerTransport(mcp_session_id="s"),
    }
    if cls in (ClientSession, BaseSession):
        send, receive = anyio.create_memory_object_stream(0)
        return ClientSession(receive, send)
    return made[cls]()


@pytest.mark.parametrize("owner, name, on_instances", probe.toolkit_private_attributes(),
                         ids=lambda v: v if isinstance(v, str) else None)
def test_the_installed_toolkits_have_it(owner, name, on_instances):
    cls = owner_class(owner)
    holder = sample(cls) if on_instances else cls
    assert hasattr(holder, name), f"{owner} has no attribute {name!r} any more"
