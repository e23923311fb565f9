"""MCPManager over real FastMCP servers, one of them served over HTTP."""
from __future__ import annotations

import dataclasses
import inspect
import typing

import pydantic
import pytest
from fastmcp import Client, FastMCP
from fastmcp.exceptions import NotFoundError
from fastmcp.tools import FunctionTool, Tool
from fastmcp.tools.tool_transform import ArgTransform, TransformedTool
from fastmcp.utilities.inspect import ToolInfo

from mirovex.core.tools.mcp_tool.mcp_tool_manager import MCPManager
from support import call_error, serve_asgi


def make_server() -> FastMCP:
    server = FastMCP("calc")

    @server.tool
    def add(a: int, b: int = 1) -> int:
        """Add two numbers."""
        return a + b

    @server.tool
    def echo(text: str) -> str:
        """Echo the text."""
        return text

    return server


@pytest.fixture
def server():
    return make_server()


@pytest.fixture
def manager(server):
    return MCPManager(mcp=server)


def test_class_shape():
    assert MCPManager.__bases__ == (object,)
    assert MCPManager.__doc__ is None
    assert MCPManager.__module__ == "mirovex.core.tools.mcp_tool.mcp_tool_manager"
    methods = [n for n, v in vars(MCPManager).items() if inspect.isfunction(v)]
    assert methods == [
        "__init__", "inspect_tools", "restore_toolinfo", "get_tools", "get_tools_names", "get_tool",
        "get_tool_json", "restore_tool", "add_tool", "create_tool_from_tool", "change_tool",
    ]
    assert not inspect.iscoroutinefunction(MCPManager.__init__)
    for name in methods[1:]:
        fn = getattr(MCPManager, name)
        assert inspect.iscoroutinefunction(fn), name
        assert fn.__doc__ is None
        assert fn.__qualname__ == f"MCPManager.{name}"


def test_module_namespace():
    from mirovex.core.tools.mcp_tool import mcp_tool_manager

    names = [n for n in vars(mcp_tool_manager) if not n.startswith("__")]
    assert names == ["FastMCP", "ToolInfo", "inspect_fastmcp", "Tool", "FunctionTool", "TransformedTool",
                     "ArgTransform", "Any", "MCPManager"]
    assert mcp_tool_manager.__doc__ is None
    assert mcp_tool_manager.Tool is Tool and mcp_tool_manager.FastMCP is FastMCP


def test_signatures_and_hints():
    sig = inspect.signature(MCPManager.change_tool)
    assert list(sig.parameters) == ["self", "old_tool_name", "new_name", "new_description", "new_transform_args"]
    assert sig.parameters["new_description"].annotation is inspect.Parameter.empty
    assert [p.default for p in list(sig.parameters.values())[2:]] == [None, None, None]
    hints = typing.get_type_hints(MCPManager.create_tool_from_tool)
    assert hints["old_tool"] is Tool
    assert hints["new_transform_args"] == dict[str, ArgTransform] | None
    assert hints["return"] is Tool
    assert typing.get_type_hints(MCPManager.__init__)["mcp"] == FastMCP[typing.Any]
    assert typing.get_type_hints(MCPManager.inspect_tools)["return"] == list[ToolInfo]
    assert typing.get_type_hints(MCPManager.get_tool_json)["tool"] == ToolInfo | Tool
    assert MCPManager.add_tool.__annotations__["return"] is None


async def test_constructor_shares_the_server(server):
    manager = MCPManager(server)
    assert manager.mcp is server
    assert vars(manager) == {"mcp": server}


async def test_names_in_order_and_a_new_list(manager, server):
    names = await manager.get_tools_names()
    assert names == list((await server.get_tools()).keys()) == ["add", "echo"]
    names.append("other")
    assert await manager.get_tools_names() == ["add", "echo"]
    assert await MCPManager(FastMCP("empty")).get_tools_names() == []


async def test_lookups_leave_the_server_unchanged(manager, server):
    tools = await manager.get_tools()
    assert set(tools) == {"add", "echo"}
    tool = await manager.get_tool("add")
    assert tool is tools["add"]
    infos = await manager.inspect_tools()
    assert [i.name for i in infos] == ["add", "echo"]
    assert infos[0].description == "Add two numbers."
    dumped = await manager.get_tool_json(tool)
    assert dumped["name"] == "add" and "fn" in dumped
    restored_info = await manager.restore_toolinfo(dataclasses.asdict(infos[1]))
    assert isinstance(restored_info, ToolInfo) and restored_info == infos[1]
    derived = await manager.create_tool_from_tool(tool, "plus", "Adds.")
    assert isinstance(derived, TransformedTool)
    assert (derived.name, derived.description) == ("plus", "Adds.")
    await manager.restore_tool(dumped)
    assert await manager.get_tools_names() == ["add", "echo"]


@pytest.mark.parametrize(
    "keep, expected",
    [
        ({"fn"}, FunctionTool),
        ({"fn", "parent_tool"}, TransformedTool),
        ({"parent_tool"}, TransformedTool),
        (set(), Tool),
    ],
)
async def test_restore_tool_class_by_keys(manager, keep, expected):
    tool = await manager.get_tool("add")
    derived = await manager.create_tool_from_tool(tool, "plus")
    dumped = await manager.get_tool_json(derived)
    for key in {"fn", "parent_tool"} - keep:
        dumped.pop(key)
    if "parent_tool" not in keep:
        for key in ("forwarding_fn", "transform_args"):
            dumped.pop(key)
    if keep == {"parent_tool"}:
        # The chosen class is the one whose validation rejects the missing fn.
        with pytest.raises(pydantic.ValidationError) as info:
            await manager.restore_tool(dumped)
        assert info.value.title == "TransformedTool"
        return
    restored = await manager.restore_tool(dumped)
    assert type(restored) is expected
    assert restored.name == "plus"


async def test_restored_tool_runs(manager):
    dumped = await manager.get_tool_json(await manager.get_tool("add"))
    restored = await manager.restore_tool(dumped)
    result = await restored.run({"a": 2, "b": 3})
    assert result.structured_content == {"result": 5}


@pytest.mark.parametrize(
    "method, argument, error, message",
    [
        ("restore_tool", [1, 2], AttributeError, "'list' object has no attribute 'keys'"),
        ("restore_toolinfo", [1, 2], TypeError,
         "fastmcp.utilities.inspect.ToolInfo() argument after ** must be a mapping, not list"),
        ("get_tool_json", "text", AttributeError, "'str' object has no attribute 'model_dump'"),
    ],
)
async def test_bad_arguments(manager, method, argument, error, message):
    with pytest.raises(error) as info:
        await getattr(manager, method)(argument)
    assert str(info.value) == message


async def test_unawaited_calls_do_nothing(manager, server):
    extra = Tool.from_tool(await manager.get_tool("echo"), name="echo2")
    pending = manager.add_tool(extra)
    pending.close()
    assert await manager.get_tools_names() == ["add", "echo"]
    await manager.add_tool(extra)
    assert await manager.get_tools_names() == ["add", "echo", "echo2"]


async def test_change_tool_with_only_a_name_adds_a_derived_tool(manager, server):
    assert await manager.change_tool("echo") is None
    tool = await server.get_tool("echo")
    assert isinstance(tool, TransformedTool)
    # The toolkit's own meaning of description=None: no description.
    assert tool.description is None


async def test_change_tool_renames_and_transforms(manager, server):
    await manager.change_tool("add", "plus", "Adds a and b.", {"b": ArgTransform(name="second")})
    assert await manager.get_tools_names() == ["add", "echo", "plus"]
    plus = await manager.get_tool("plus")
    result = await plus.run({"a": 1, "second": 4})
    assert result.structured_content == {"result": 5}


async def test_change_tool_of_unknown_name(manager):
    with pytest.raises(NotFoundError, match="Unknown tool: nope"):
        await manager.change_tool("nope", new_description="x")
    assert await manager.get_tools_names() == ["add", "echo"]


async def test_change_tool_on_a_live_server(manager, server):
    with serve_asgi(server.http_app(path="/mcp")) as base:
        async with Client(f"{base}/mcp") as client:
            before = {t.name: t.description for t in await client.list_tools()}
            assert before["add"] == "Add two numbers."
            await manager.change_tool("add", new_description="Adds two integers.")
            infos = {i.name: i.description for i in await manager.inspect_tools()}
            listed = {t.name: t for t in await client.list_tools()}
            assert infos["add"] == listed["add"].description == "Adds two integers."
            assert listed["add"].inputSchema["required"] == ["a"]
            result = await client.call_tool("add", {"a": 40, "b": 2})
            assert result.data == 42


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("get_tool", (), {}),
        ("get_tool", ("add", "echo"), {}),
        ("get_tool", (), {"name": "add"}),
        ("get_tool", ("add",), {"tool_name": "add"}),
        ("change_tool", ("add", "n", "d", None, 5), {}),
        ("__init__", (), {}),
    ],
)
async def test_bad_calls_fail_as_python_functions_do(manager, name, args, kwargs):
    # The wording is a Python function's of that name and parameter list; a
    # coroutine method raises it when awaited, as an `async def` body would.
    expected = call_error(getattr(manager, name), args, kwargs)
    assert expected is not None
    with pytest.raises(TypeError) as info:
        result = getattr(manager, name)(*args, **kwargs)
        if inspect.isawaitable(result):
            await result
    assert str(info.value) == expected


async def test_keyword_calls_bind_like_positional_ones(manager):
    assert (await manager.get_tool(tool_name="add")).name == "add"
    await manager.change_tool(old_tool_name="add", new_name="plus")
    assert await manager.get_tools_names() == ["add", "echo", "plus"]


async def test_restore_tool_passes_on_a_failing_membership_test(manager):
    class Keys:
        def __contains__(self, item):
            raise RuntimeError(f"cannot tell {item}")

    class Doc(dict):
        def keys(self):
            return Keys()

    with pytest.raises(RuntimeError, match="cannot tell fn"):
        await manager.restore_tool(Doc())
