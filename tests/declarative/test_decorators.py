"""The tool, resource and prompt decorator factories on real FastMCP servers."""
import inspect
import logging
import typing
from typing import Annotated, get_type_hints

import pytest
from fastmcp import FastMCP
from fastmcp.tools import FunctionTool
from pydantic import Field
from pydantic.fields import FieldInfo
from pydantic_core import PydanticUndefined

from mirovex.core.split_define import decorators
from mirovex.core.split_define.decorators import (
    create_prompt_decorator,
    create_resource_decorator,
    create_tool_decorator,
)

TOOL_WARNING = "Tool '{}' 未在 descriptions.yaml 的 tools 中找到配置"
RESOURCE_ERROR = "Resource '{}' 必须在 YAML 中配置 uri 或在装饰器中传入 uri"
PROMPT_ERROR = "Prompt '{}' 未在 descriptions.yaml 的 prompts 中找到配置"


@pytest.fixture
def server():
    return FastMCP("decorated")


def field_of(annotation) -> FieldInfo:
    assert typing.get_origin(annotation) is Annotated
    (field,) = annotation.__metadata__
    return field


class Recorder:
    """A server stand-in whose class-level registration records its calls."""

    def __init__(self):
        self.calls = []

    def tool(self, fn):
        self.calls.append((self, fn))
        return ("registered", fn)


# ---------------------------------------------------------------- module


def test_module_namespace_and_factories():
    names = [n for n in vars(decorators) if not n.startswith("__")]
    assert names == [
        "wraps", "Any", "Callable", "Dict", "TypeVar", "get_type_hints", "Annotated", "Field", "logging",
        "F", "create_tool_decorator", "create_resource_decorator", "create_prompt_decorator",
    ]
    assert decorators.__doc__ is None
    F = decorators.F
    assert isinstance(F, typing.TypeVar) and F.__name__ == "F"
    assert F.__bound__ == typing.Callable[..., typing.Any]
    assert create_tool_decorator.__doc__ == "返回一个 tool 装饰器，注入描述后调用父类的原始 tool 注册"
    assert create_resource_decorator.__doc__ == "返回 resource 装饰器,支持uri参数，描述用docstring"
    assert create_prompt_decorator.__doc__ == "返回 prompt 装饰器"
    hints = get_type_hints(create_tool_decorator)
    assert hints == {"tool_configs": typing.Dict[str, typing.Dict], "return": typing.Callable[[F], F]}
    assert get_type_hints(create_prompt_decorator)["return"] == typing.Callable[[F], F]
    assert "return" not in get_type_hints(create_resource_decorator)
    for fn in (create_tool_decorator, create_resource_decorator, create_prompt_decorator):
        assert inspect.isfunction(fn) and fn.__module__ == "mirovex.core.split_define.decorators"


def test_decorator_signatures(server):
    tool = create_tool_decorator(server, {})
    assert str(inspect.signature(tool)) == "(func: ~F) -> ~F"
    assert tool.__qualname__ == "create_tool_decorator.<locals>.tool"
    resource = create_resource_decorator(server, {})
    assert str(inspect.signature(resource)) == "(uri: str | None = None)"
    assert str(inspect.signature(resource("a://b"))) == "(func: ~F) -> ~F"
    prompt = create_prompt_decorator(server, {})
    assert str(inspect.signature(prompt)) == "(*args: Any, **kwargs: Any) -> Any"
    assert prompt().__name__ == "actual_decorator"


# ---------------------------------------------------------------- tool


async def test_tool_without_entry_registers_the_function_itself(server, caplog):
    tool = create_tool_decorator(server, {"other": {"description": "x"}, "absent_null": None})

    def plain(a: int) -> int:
        """Own doc."""
        return a

    def absent_null(a: int) -> int:
        return a

    with caplog.at_level(logging.WARNING):
        result = tool(plain)
        result_null = tool(absent_null)
    assert isinstance(result, FunctionTool) and result.fn is plain
    assert result is (await server.get_tools())["plain"]
    assert isinstance(result_null, FunctionTool) and result_null.fn is absent_null
    assert plain.__doc__ == "Own doc."
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("root", logging.WARNING, TOOL_WARNING.format("plain")),
        ("root", logging.WARNING, TOOL_WARNING.format("absent_null")),
    ]


async def test_tool_with_entry_registers_a_described_wrapper(server):
    tool = create_tool_decorator(server, {
        "area": {
            "description": "Area of a rectangle.",
            "parameters": {"width": "the width", "height": {"description": "the height"}, "unit": "ignored"},
        },
    })

    def area(width: float, height: float = 2.0, unit="m") -> float:
        """Own doc."""
        return width * height

    area.custom = "kept"
    wrapper = tool(area)
    assert wrapper is not area
    assert wrapper.__wrapped__ is area
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (
        area.__name__, area.__qualname__, area.__module__)
    assert wrapper.custom == "kept"
    assert wrapper.__doc__ == area.__doc__ == "Area of a rectangle."
    assert list(wrapper.__annotations__) == ["width", "height", "return"]
    assert wrapper.__annotations__["return"] is float
    width, height = (field_of(wrapper.__annotations__[n]) for n in ("width", "height"))
    assert (width.description, width.default) == ("the width", PydanticUndefined)
    assert width.is_required()
    assert (height.description, height.default) == ("the height", 2.0)
    assert typing.get_args(wrapper.__annotations__["width"])[0] is float
    # The decorated function keeps its own annotations.
    assert area.__annotations__ == {"width": float, "height": float, "return": float}
    assert not inspect.iscoroutinefunction(wrapper)
    assert wrapper(3.0, height=4.0) == 12.0

    registered = (await server.get_tools())["area"]
    assert registered.fn is wrapper
    props = registered.parameters["properties"]
    assert props["width"] == {"description": "the width", "type": "number"}
    assert props["height"] == {"default": 2.0, "description": "the height", "type": "number"}
    assert registered.parameters["required"] == ["width"]
    assert registered.description == "Area of a rectangle."


async def test_parameter_without_default_stays_required_over_a_client(server):
    from fastmcp import Client
    from fastmcp.exceptions import ToolError

    calls = []
    tool = create_tool_decorator(server, {"scale": {"parameters": {"x": "value", "k": "factor"}}})

    @tool
    def scale(x: int, k: int = 3, *, unit: str, note: str = "n") -> int:
        calls.append((x, k, unit, note))
        return x * k

    async with Client(server) as client:
        (listed,) = await client.list_tools()
        assert listed.inputSchema["required"] == ["x", "unit"]
        assert listed.inputSchema["properties"]["x"] == {"description": "value", "type": "integer"}
        assert listed.inputSchema["properties"]["k"] == {"default": 3, "description": "factor", "type": "integer"}
        with pytest.raises(ToolError) as info:
            await client.call_tool("scale", {"unit": "m"})
        assert "x" in str(info.value) and "Missing required argument" in str(info.value)
        assert calls == []
        assert (await client.call_tool("scale", {"x": 2, "unit": "m"})).data == 6
        assert calls == [(2, 3, "m", "n")]


@pytest.mark.parametrize(
    "entry, expected",
    [
        ("plain text", "plain text"),
        (12, "12"),
        (None, "None"),
        (True, "True"),
        ([1, 2], "[1, 2]"),
        ({}, ""),
        ({"other": 1}, ""),
        ({"description": None}, None),
        ({"description": 7}, 7),
    ],
)
def test_parameter_descriptions(server, entry, expected):
    tool = create_tool_decorator(server, {"f": {"parameters": {"x": entry}}})

    def f(x: int, y: str):
        return x

    wrapper = tool(f)
    assert field_of(wrapper.__annotations__["x"]).description == expected
    assert field_of(wrapper.__annotations__["y"]).description == ""


@pytest.mark.parametrize("description, doc", [("", "Own."), (None, "Own."), (0, "Own."), (42, 42), ("New.", "New.")])
def test_description_replaces_the_docstring_only_when_true(server, description, doc):
    tool = create_tool_decorator(server, {"f": {"description": description}})

    def f(x: int):
        """Own."""
        return x

    wrapper = tool(f)
    assert f.__doc__ == doc and wrapper.__doc__ == doc


def test_empty_entry_still_wraps(server):
    tool = create_tool_decorator(server, {"f": {}})

    def f(y, x: int):
        """Own."""
        return x

    wrapper = tool(f)
    assert wrapper is not f and wrapper.__doc__ == "Own."
    assert list(wrapper.__annotations__) == ["x"]
    assert field_of(wrapper.__annotations__["x"]).description == ""


def sample_defaults(a: int, b: int = 5, *, c: int = 7) -> None:
    pass


def sample_posonly(p: int = 1, /, q: int = 2, *rest: int, **more: int):
    pass


def sample_no_defaults(a: int, b: str):
    pass


def sample_keyword_only(a: int = 1, *, b: int, c: int = 3):
    pass


@pytest.mark.parametrize(
    "func, expected",
    [
        (sample_defaults, {"a": PydanticUndefined, "b": 5, "c": None}),
        (sample_posonly, {"p": 1, "q": 2, "rest": None, "more": None}),
        (sample_no_defaults, {"a": PydanticUndefined, "b": PydanticUndefined}),
        (sample_keyword_only, {"a": 1, "b": PydanticUndefined, "c": None}),
    ],
)
def test_field_defaults(func, expected):
    # The toolkit refuses variadic parameters; a recording server takes any function.
    wrapper = create_tool_decorator(Recorder(), {func.__name__: {}})(func)
    fields = {n: field_of(a) for n, a in wrapper.__annotations__.items() if n != "return"}
    assert {n: f.default for n, f in fields.items()} == expected
    # A parameter declared without a default gets a field without one:
    # Field(description=...) alone, so it stays required.
    for name, field in fields.items():
        assert field.is_required() == (expected[name] is PydanticUndefined)
        if expected[name] is PydanticUndefined:
            assert repr(field) == repr(Field(description=""))


def test_wrapped_variadic_function_takes_hints_from_copied_annotations():
    def inner(a: int, b: str = "x") -> str:
        return b * a

    def outer(*args, **kwargs):
        return inner(*args, **kwargs)

    outer.__annotations__ = dict(inner.__annotations__)
    outer.__name__ = "inner"
    wrapper = create_tool_decorator(Recorder(), {"inner": {}})(outer)
    assert [field_of(wrapper.__annotations__[n]).default for n in ("a", "b")] == [None, None]
    assert wrapper(2, b="y") == "yy"


async def test_coroutine_function_gets_a_plain_wrapper(server):
    async def fetch(n: int) -> int:
        return n * 2

    wrapper = create_tool_decorator(server, {"fetch": {"description": "Fetch."}})(fetch)
    assert not inspect.iscoroutinefunction(wrapper)
    pending = wrapper(4)
    assert inspect.iscoroutine(pending)
    assert await pending == 8


def test_annotated_hints_are_stripped_and_rewrapped(server):
    def f(x: Annotated[int, "meta"], y: "str") -> "int":
        return x

    wrapper = create_tool_decorator(server, {"f": {"parameters": {"x": "X"}}})(f)
    assert typing.get_args(wrapper.__annotations__["x"])[0] is int
    assert typing.get_args(wrapper.__annotations__["y"])[0] is str
    assert wrapper.__annotations__["return"] is int


def test_registration_is_taken_from_the_class_once():
    server = Recorder()
    tool = create_tool_decorator(server, {"f": {}})
    server.tool = tool  # an instance attribute never consulted by the decorator

    def f(x: int):
        return x

    wrapper = tool(f)
    assert server.calls == [(server, wrapper)]
    def g(x: int):
        return x

    assert tool(g) == ("registered", g)  # no entry: the registration's result comes back
    with pytest.raises(AttributeError):
        create_tool_decorator(object(), {})


def test_section_is_read_at_each_decoration(server):
    section = {}
    tool = create_tool_decorator(server, section)
    section["late"] = {"description": "Added later."}

    def late(x: int):
        return x

    assert tool(late).__doc__ == "Added later."


def test_tool_called_with_parentheses_fails(server):
    tool = create_tool_decorator(server, {"f": {}})
    with pytest.raises(TypeError):
        tool()
    with pytest.raises(TypeError):
        tool(name="x")


@pytest.mark.parametrize("section", [None, ["f"], "f"])
async def test_tool_section_not_a_mapping(server, section):
    tool = create_tool_decorator(server, section)

    def f(x: int):
        return x

    with pytest.raises(AttributeError):
        tool(f)
    assert await server.get_tools() == {}


@pytest.mark.parametrize("entry", ["text", 3, True, ["a"]])
async def test_tool_entry_not_a_mapping(server, entry):
    def f(x: int):
        """Own."""
        return x

    with pytest.raises(AttributeError):
        create_tool_decorator(server, {"f": entry})(f)
    assert f.__doc__ == "Own."
    assert await server.get_tools() == {}


@pytest.mark.parametrize("parameters", [None, ["x"], "x"])
async def test_tool_parameters_not_a_mapping(server, parameters):
    tool = create_tool_decorator(server, {"f": {"description": "New.", "parameters": parameters},
                                          "g": {"description": "G.", "parameters": parameters}})

    def f(x: int):
        return x

    def g(x):
        return x

    with pytest.raises(AttributeError):
        tool(f)
    assert f.__doc__ == "New."
    assert tool(g).__doc__ == "G."  # no annotated parameter: not affected
    assert list(await server.get_tools()) == ["g"]


async def test_tool_failures_after_the_docstring_is_replaced(server):
    tool = create_tool_decorator(server, {"f": {"description": "New."}, "<lambda>": {"description": "L."}})

    def f(x: "Missing"):  # noqa: F821
        return x

    with pytest.raises(NameError):
        tool(f)
    assert f.__doc__ == "New."
    # The toolkit refuses a lambda; its error reaches the caller.
    fn = lambda: 1  # noqa: E731
    with pytest.raises(ValueError, match="lambda"):
        tool(fn)
    assert fn.__doc__ == "L."
    assert await server.get_tools() == {}


def test_tool_object_without_name_or_defaults(server):
    tool = create_tool_decorator(server, {"C": {"description": "New."}})
    with pytest.raises(AttributeError):
        tool(42)

    class C:
        """Own."""
        __annotations__ = {"x": int}

    with pytest.raises(AttributeError, match="__defaults__"):
        tool(C)
    assert C.__doc__ == "New."


# ---------------------------------------------------------------- resource


async def test_resource_uri_given_or_configured(server):
    resource = create_resource_decorator(server, {
        "given": {"uri": "data://from-file", "description": "Given."},
        "configured": {"uri": "data://configured", "description": None},
    })

    @resource("data://given")
    def given():
        """Own."""
        return "g"

    @resource()
    def configured():
        """Own."""
        return "c"

    resources = await server.get_resources()
    assert set(resources) == {"data://given", "data://configured"}
    assert resources["data://given"].description == "Given."
    # The decorator returns the toolkit's resource; the function is its fn.
    assert given.fn.__doc__ == "Given."
    assert configured.fn.__doc__ == "Own."
    assert given.fn() == "g" and configured.fn() == "c"


class ReadLog(dict):
    """A dict entry that records the keys looked up in it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.read = []

    def get(self, key, *default):
        self.read.append(key)
        return super().get(key, *default)


async def test_resource_given_uri_leaves_the_entry_uri_unread(server):
    entry = ReadLog(uri="data://from-file", description="D.")
    resource = create_resource_decorator(server, {"f": entry})

    def f():
        return "f"

    resource("data://given")(f)
    assert entry.read == ["description"]
    assert list(await server.get_resources()) == ["data://given"]


async def test_resource_empty_uri_reads_the_entry(server):
    resource = create_resource_decorator(server, {"f": {"uri": "data://f"}})

    def f():
        return "f"

    assert resource("")(f).uri.unicode_string() == "data://f"


@pytest.mark.parametrize("section", [{}, {"f": {"description": "D."}}, {"f": {"uri": ""}}, {"f": {"uri": None}}])
async def test_resource_without_uri(server, section):
    resource = create_resource_decorator(server, section)

    def f():
        """Own."""

    with pytest.raises(ValueError) as info:
        resource()(f)
    assert str(info.value) == RESOURCE_ERROR.format("f")
    assert f.__doc__ == "Own."
    assert await server.get_resources() == {}


async def test_resource_written_bare(server):
    resource = create_resource_decorator(server, {})

    @resource
    def f():
        return "f"

    assert f.__name__ == "decorator"
    assert await server.get_resources() == {}


@pytest.mark.parametrize("uri", ["data://given", None])
async def test_resource_null_entry(server, uri):
    resource = create_resource_decorator(server, {"f": None})

    def f():
        return "f"

    with pytest.raises(AttributeError):
        resource(uri)(f)
    assert await server.get_resources() == {}


async def test_resource_toolkit_error_keeps_the_new_docstring(server):
    resource = create_resource_decorator(server, {"f": {"uri": "not a uri", "description": "New."}})

    def f():
        """Own."""

    with pytest.raises(ValueError):
        resource()(f)
    assert f.__doc__ == "New."
    with pytest.raises(AttributeError):
        create_resource_decorator(object(), {})


# ---------------------------------------------------------------- prompt


async def test_prompt_bare_and_with_options(server):
    prompt = create_prompt_decorator(server, {"greet": {"description": "Greets."}, "ask": {"description": ""}})
    server.prompt = prompt

    @server.prompt
    def greet(name: str) -> str:
        return f"Hello {name}"

    @server.prompt(name="question", tags={"q"})
    def ask(topic: str) -> str:
        """Own."""
        return f"Tell me about {topic}"

    prompts = await server.get_prompts()
    assert set(prompts) == {"greet", "question"}
    assert prompts["greet"].description == "Greets."
    assert prompts["question"].description == "Own."
    assert prompts["question"].tags == {"q"}
    assert server.prompt is prompt
    messages = await prompts["greet"].render({"name": "Ada"})
    assert messages[0].content.text == "Hello Ada"


async def test_prompt_called_with_the_function(server):
    prompt = create_prompt_decorator(server, {"f": {"description": "F."}})

    def f() -> str:
        return "f"

    result = prompt(f, "ignored", name="renamed")
    assert result.name == "renamed"
    assert server.prompt is prompt
    with pytest.raises(AttributeError):
        prompt("not a function")


@pytest.mark.parametrize("section", [{}, {"f": None}])
async def test_prompt_without_entry(server, section):
    prompt = create_prompt_decorator(server, section)
    before = vars(server).get("prompt", "unset")

    def f() -> str:
        return "f"

    with pytest.raises(KeyError) as info:
        prompt(name="given")(f)
    assert info.value.args == (PROMPT_ERROR.format("f"),)
    assert vars(server).get("prompt", "unset") == before
    assert await server.get_prompts() == {}


async def test_prompt_entry_not_a_mapping(server):
    prompt = create_prompt_decorator(server, {"f": "text"})

    def f() -> str:
        return "f"

    with pytest.raises(AttributeError):
        prompt(f)
    assert "prompt" not in vars(server)


async def test_prompt_toolkit_error_leaves_the_toolkit_method(server):
    prompt = create_prompt_decorator(server, {"f": {"description": "New."}, "g": {}})
    server.prompt = prompt

    def f() -> str:
        """Own."""
        return "f"

    with pytest.raises(TypeError, match="bogus"):
        server.prompt(bogus=1)(f)
    assert f.__doc__ == "New."
    assert server.prompt == FastMCP.prompt.__get__(server, FastMCP)
    assert server.prompt is not prompt

    # A later success puts the decorator back.
    def g() -> str:
        return "g"

    prompt(g)
    assert server.prompt is prompt
    with pytest.raises(AttributeError):
        create_prompt_decorator(object(), {})
