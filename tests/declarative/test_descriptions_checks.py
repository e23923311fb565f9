"""A descriptions file whose value has the wrong type fails where the value is
read, with the error type that reading it gives and a message that names the
part, never as a server that starts and fails later."""
import pytest
from fastmcp import Client
from pydantic import BaseModel

from mirovex import YAMLMCP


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


# (file, what is registered, error, message: None when the start succeeds)
CASES = [
    # Read at construction: the file is named.
    ("[1, 2]", None, AttributeError, "descriptions file {path}: the top level must be a mapping, not list"),
    ("server: null", None, AttributeError, "descriptions file {path}: 'server' must be a mapping, not NoneType"),
    ("server: {name: 5}", None, TypeError, "descriptions file {path}: 'server.name' must be text, not int"),
    ("server: {instructions: [a]}", None, TypeError,
     "descriptions file {path}: 'server.instructions' must be text, not list"),
    ("server: {name: null, instructions: null}", None, None, None),
    # Read by the decorators.
    ("tools: null", None, None, None),  # construction succeeds ...
    ("tools: null", "tool", AttributeError, "descriptions file: 'tools' must be a mapping, not NoneType"),
    ("tools: {add: text}", "tool", AttributeError, "descriptions file: 'tools.add' must be a mapping, not str"),
    ("tools: {add: {parameters: [a]}}", "tool", AttributeError,
     "descriptions file: 'tools.add.parameters' must be a mapping, not list"),
    ("tools: {add: {description: 42, parameters: {a: 12}}}", "tool", None, None),
    ("resources: {notes: {uri: 7}}", "resource", TypeError,
     "descriptions file: 'resources.notes.uri' must be text, not int"),
    ("resources: {notes: null}", "resource", AttributeError,
     "descriptions file: 'resources.notes' must be a mapping, not NoneType"),
    ("resources: {notes: {uri: ''}}", "resource", ValueError,
     "Resource 'notes' 必须在 YAML 中配置 uri 或在装饰器中传入 uri"),
    ("prompts: {greet: [x]}", "prompt", AttributeError,
     "descriptions file: 'prompts.greet' must be a mapping, not list"),
    ("prompts: {}", "prompt", KeyError, "Prompt 'greet' 未在 descriptions.yaml 的 prompts 中找到配置"),
    ("responses: [x]", "model", AttributeError, "descriptions file: 'responses' must be a mapping, not list"),
    ("responses: {Weather: 3}", "model", AttributeError,
     "descriptions file: 'responses.Weather' must be a mapping, not int"),
    ("responses: {Weather: {city: {text: x}}}", "model", TypeError,
     "descriptions file: 'responses.Weather.city' must be text, not dict"),
    ("responses: {Weather: {city: null}}", "model", None, None),
]


@pytest.mark.parametrize("text, what, error, message", CASES)
def test_wrong_types_fail_where_they_are_read(text, what, error, message, tmp_path):
    path = tmp_path / "d.yaml"
    path.write_text(text + "\n")
    if error is None:
        register(YAMLMCP(yaml_path=str(path)), what)
        return
    with pytest.raises(error) as caught:
        register(YAMLMCP(yaml_path=str(path)), what)
    assert caught.value.args[0] == message.format(path=path)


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
