"""A descriptions file whose value has the wrong type fails where the value is
read, with the error type that reading it gives and a message that names the
part, never as a server that starts and fails later."""
import logging

import pytest
from fastmcp import Client
from pydantic import BaseModel

from mirovex import YAMLMCP
from mirovex.core.split_define.decorators import create_tool_decorator


def register(mcp, what):
    if what == "tool":
        @mcp.tool
        def add(a: int, b: int) -> int:
            return a + b
    elif what == "resource":
        @mcp.resource()
        def notes() -> str:
            return "n"
    elif what == "prompt":
        @mcp.prompt
        def greet(who: str) -> str:
            return who
    elif what == "model":
        @mcp.model
        class Weather(BaseModel):
            city: str


# (file, what is registered, error, message: None when the start succeeds, the
# note that names the file of a message whose text is fixed). Every message
# names the file, those of the parts that the decorators read later too.
CASES = [
    # Read at construction.
    ("[1, 2]", None, AttributeError, "descriptions file {path}: the top level must be a mapping, not list", None),
    ("server: null", None, AttributeError, "descriptions file {path}: 'server' must be a mapping, not NoneType",
     None),
    ("server: {name: 5}", None, TypeError, "descriptions file {path}: 'server.name' must be text, not int", None),
    ("server: {instructions: [a]}", None, TypeError,
     "descriptions file {path}: 'server.instructions' must be text, not list", None),
    ("server: {name: null, instructions: null}", None, None, None, None),
    # Read by the decorators.
    ("tools: null", None, None, None, None),  # construction succeeds ...
    ("tools: null", "tool", AttributeError, "descriptions file {path}: 'tools' must be a mapping, not NoneType",
     None),
    ("tools: [1, 2]", "tool", AttributeError, "descriptions file {path}: 'tools' must be a mapping, not list", None),
    ("tools: {add: text}", "tool", AttributeError, "descriptions file {path}: 'tools.add' must be a mapping, not str",
     None),
    ("tools: {add: {parameters: [a]}}", "tool", AttributeError,
     "descriptions file {path}: 'tools.add.parameters' must be a mapping, not list", None),
    ("tools: {add: {description: 42, parameters: {a: 12}}}", "tool", None, None, None),
    ("resources: [1, 2]", "resource", AttributeError,
     "descriptions file {path}: 'resources' must be a mapping, not list", None),
    ("resources: {notes: {uri: 7}}", "resource", TypeError,
     "descriptions file {path}: 'resources.notes.uri' must be text, not int", None),
    ("resources: {notes: null}", "resource", AttributeError,
     "descriptions file {path}: 'resources.notes' must be a mapping, not NoneType", None),
    ("resources: {notes: {uri: ''}}", "resource", ValueError,
     "Resource 'notes' 必须在 YAML 中配置 uri 或在装饰器中传入 uri", "descriptions file: {path}"),
    ("prompts: [1, 2]", "prompt", AttributeError, "descriptions file {path}: 'prompts' must be a mapping, not list",
     None),
    ("prompts: {greet: [x]}", "prompt", AttributeError,
     "descriptions file {path}: 'prompts.greet' must be a mapping, not list", None),
    ("prompts: {}", "prompt", KeyError, "Prompt 'greet' 未在 descriptions.yaml 的 prompts 中找到配置",
     "descriptions file: {path}"),
    ("responses: [x]", "model", AttributeError, "descriptions file {path}: 'responses' must be a mapping, not list",
     None),
    ("responses: {Weather: 3}", "model", AttributeError,
     "descriptions file {path}: 'responses.Weather' must be a mapping, not int", None),
    ("responses: {Weather: {city: {text: x}}}", "model", TypeError,
     "descriptions file {path}: 'responses.Weather.city' must be text, not dict", None),
    ("responses: {Weather: {city: null}}", "model", None, None, None),
]


@pytest.mark.parametrize("text, what, error, message, note", CASES)
def test_wrong_types_fail_where_they_are_read(text, what, error, message, note, tmp_path):
    path = tmp_path / "d.yaml"
    path.write_text(text + "\n")
    if error is None:
        register(YAMLMCP(yaml_path=str(path)), what)
        return
    with pytest.raises(error) as caught:
        register(YAMLMCP(yaml_path=str(path)), what)
    assert caught.value.args[0] == message.format(path=path)
    assert getattr(caught.value, "__notes__", None) == (note and [note.format(path=path)])


@pytest.mark.parametrize("what, message", [
    ("tool", "descriptions file: 'tools' must be a mapping, not list"),
    ("prompt", "Prompt 'greet' 未在 descriptions.yaml 的 prompts 中找到配置"),
])
def test_without_a_file_the_messages_name_none(what, message):
    # A server built without a file, whose sections a caller filled in.
    mcp = YAMLMCP(yaml_path=None)
    if what == "tool":
        mcp.tool = create_tool_decorator(mcp, [1, 2])
    with pytest.raises((AttributeError, KeyError)) as caught:
        register(mcp, what)
    assert caught.value.args[0] == message
    assert not hasattr(caught.value, "__notes__")


@pytest.mark.parametrize("text", [
    "server: {name: Named, instructions: Use it.}",
    "tools: {add: {description: 42, parameters: {a: {description: 7}}}}",
    "responses: {Weather: {city: The city.}}",
])
async def test_a_server_that_starts_serves_every_session(text, tmp_path):
    path = tmp_path / "d.yaml"
    path.write_text(text + "\n")
    mcp = YAMLMCP(yaml_path=str(path))
    register(mcp, "tool")

    @mcp.model
    class Weather(BaseModel):
        city: str

    @mcp.tool
    def weather(city: str) -> Weather:
        return Weather(city=city)

    for _ in range(2):
        async with Client(mcp) as client:
            assert (await client.call_tool("add", {"a": 1, "b": 2})).data == 3
            assert (await client.call_tool("weather", {"city": "Oslo"})).structured_content == {"city": "Oslo"}


TOP = "the top level has: server, tools, resources, prompts, responses"
TOOL_ENTRY = "a tool entry has: description, parameters"

# (file, what is registered, the warnings, each after "descriptions file
# {path}: "). A key that nothing reads is told with its place; the server is
# built as it would be without it.
UNREAD = [
    ("tool: {add: {description: Adds.}}", "tool",
     [f"'tool' is not read; {TOP}", "Tool 'add' 未在 descriptions.yaml 的 tools 中找到配置; descriptions file: {path}"]),
    ("server: {name: n, nme: x}", None, ["'server.nme' is not read; server has: name, instructions"]),
    ("tools: {add: {descripton: x, parameters: {a: {descripton: y}, c: z}}}", "tool",
     [f"'tools.add.descripton' is not read; {TOOL_ENTRY}",
      "'tools.add.parameters.a.descripton' is not read; a parameter entry has: description",
      "'tools.add.parameters.c' is not read; add has no annotated parameter c"]),
    ("tools: {add: {paramters: {a: x}, 1: y}}", "tool",
     [f"'tools.add.paramters' is not read; {TOOL_ENTRY}", f"'tools.add.1' is not read; {TOOL_ENTRY}"]),
    ("resources: {notes: {uri: 'data://n', url: x}}", "resource",
     ["'resources.notes.url' is not read; a resource entry has: uri, description"]),
    ("prompts: {greet: {description: d, title: t}}", "prompt",
     ["'prompts.greet.title' is not read; a prompt entry has: description"]),
    ("responses: {Weather: {city: c, town: t}}", "model", ["'responses.Weather.town' is not read; Weather has no field town"]),
    # Every key read: nothing is said; parts of another kind are left to the
    # code that reads them.
    ("server: {name: n, instructions: i}\ntools: {add: {description: d, parameters: {a: {description: x}, b: y}}}",
     "tool", []),
    ("tools: {add: {parameters: {a: [x]}}}\nresources: {notes: {uri: 'data://n'}}\nprompts: 3", "tool", []),
]


@pytest.mark.parametrize("text, what, warnings", UNREAD)
def test_keys_that_nothing_reads_are_told(text, what, warnings, tmp_path, caplog):
    path = tmp_path / "d.yaml"
    path.write_text(text + "\n")
    with caplog.at_level(logging.WARNING):
        mcp = YAMLMCP(yaml_path=str(path))
        register(mcp, what)
    told = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert told == [(w if w.startswith("Tool") else "descriptions file {path}: " + w).format(path=path)
                    for w in warnings]
