"""Any Python text passes through the declarative server unchanged: names,
descriptions, keys and paths holding lone surrogates, NUL or non-ASCII text
give the results and exceptions that Python's own string handling gives."""
import logging
import os
import typing

import pytest
from fastmcp import FastMCP

from mirovex.core.split_define.decorators import (
    create_prompt_decorator,
    create_resource_decorator,
    create_tool_decorator,
)
from mirovex.core.split_define.yaml_mcp import YAMLMCP

ODD = ["\ud800", "\udcff", "a\udc80b", "\x00", "données", "日本語", "\U0001F600", "{name}", "%s"]


def named(name, annotations=None):
    def f(x: int = 1):
        """Own."""
        return x

    f.__name__ = name
    if annotations is not None:
        f.__annotations__ = annotations
    return f


class Recorder:
    def __init__(self):
        self.calls = []

    def tool(self, fn):
        self.calls.append(fn)
        return fn


@pytest.mark.parametrize("text", ODD)
def test_tool_without_entry_warns_with_the_exact_name(text, caplog):
    recorder = Recorder()
    f = named(text)
    with caplog.at_level(logging.WARNING):
        assert create_tool_decorator(recorder, {})(f) is f
    assert [r.getMessage() for r in caplog.records] == [f"Tool '{text}' 未在 descriptions.yaml 的 tools 中找到配置"]
    assert recorder.calls == [f]


@pytest.mark.parametrize("text", ODD)
def test_tool_descriptions_and_parameter_names(text):
    entry = {"description": f"does {text}", "parameters": {"x": f"x is {text}", text: {"description": text}}}
    f = named(text, {"x": int, text: str, "return": int})
    wrapper = create_tool_decorator(Recorder(), {text: entry})(f)
    assert wrapper.__doc__ == f.__doc__ == f"does {text}"
    assert list(wrapper.__annotations__) == ["x", text, "return"]
    (x_field,) = wrapper.__annotations__["x"].__metadata__
    (odd_field,) = wrapper.__annotations__[text].__metadata__
    assert (x_field.description, x_field.default) == (f"x is {text}", 1)
    # Not a parameter of the function: no declared default to keep or require.
    assert (odd_field.description, odd_field.default) == (text, None)
    assert typing.get_args(wrapper.__annotations__[text])[0] is str


@pytest.mark.parametrize("text", ODD)
def test_resource_and_prompt_errors_carry_the_exact_name(text):
    server = FastMCP("odd")
    with pytest.raises(ValueError) as info:
        create_resource_decorator(server, {})()(named(text))
    assert info.value.args == (f"Resource '{text}' 必须在 YAML 中配置 uri 或在装饰器中传入 uri",)
    with pytest.raises(KeyError) as info:
        create_prompt_decorator(server, {})(named(text))
    assert info.value.args == (f"Prompt '{text}' 未在 descriptions.yaml 的 prompts 中找到配置",)


@pytest.mark.parametrize("text", ODD)
def test_yamlmcp_missing_file_message(text):
    path = f"/nowhere/{text}.yaml"
    with pytest.raises(FileNotFoundError) as info:
        YAMLMCP(yaml_path=path)
    assert info.value.args == (f"YAML 配置文件未找到: {path}",)


@pytest.mark.parametrize("text", ["\udcff", "données", "日本語"])
def test_yamlmcp_file_in_an_odd_directory(tmp_path, text):
    directory = os.path.join(str(tmp_path), text)
    os.mkdir(directory)
    path = os.path.join(directory, "descriptions.yaml")
    with open(path, "w", encoding="utf-8") as f:
        f.write('server: {name: "Odd \\u00e9 \\U0001F600"}\n')
    assert YAMLMCP(yaml_path=path).name == "Odd é \U0001F600"


@pytest.mark.parametrize("text", ["\ud800", "\udcff"])
def test_yamlmcp_keywords_with_surrogates(text):
    # The toolkit's own TypeError, as a Python subclass would give it.
    with pytest.raises(TypeError) as info:
        YAMLMCP(None, **{text: 1})
    assert text in str(info.value)
    with pytest.raises(TypeError) as info:
        YAMLMCP(None, name=text)
    assert str(info.value).startswith("YAMLMCP() takes no keyword argument 'name': ")


@pytest.mark.parametrize("text", ODD)
def test_model_field_descriptions(text):
    from pydantic import BaseModel

    server = YAMLMCP(None)
    server.desc = {"responses": {"M": {"v": f"v {text}"}}}

    class M(BaseModel):
        v: int

    assert server.model(M).model_fields["v"].description == f"v {text}"


@pytest.mark.parametrize("text", ODD)
async def test_tool_manager_names_and_descriptions(text):
    from fastmcp.exceptions import NotFoundError

    from mirovex.core.tools.mcp_tool.mcp_tool_manager import MCPManager

    server = FastMCP("odd")

    @server.tool
    def echo(value: str) -> str:
        return value

    manager = MCPManager(mcp=server)
    await manager.change_tool("echo", text, f"does {text}")
    assert await manager.get_tools_names() == ["echo", text]
    tool = await manager.get_tool(text)
    assert (tool.name, tool.description) == (text, f"does {text}")
    assert (await tool.run({"value": text})).structured_content == {"result": text}
    with pytest.raises(NotFoundError) as info:
        await manager.get_tool(f"no {text}")
    assert info.value.args == (f"Unknown tool: no {text}",)


@pytest.mark.parametrize("text", ["\udcff", "données"])
def test_default_server_from_an_odd_environment_path(tmp_path, text):
    # YAML_MCP_PATH holds bytes of the file system; os.getenv gives them
    # back with surrogateescape, and the default server reads that file.
    import json
    import subprocess
    import sys

    directory = os.path.join(str(tmp_path), text)
    os.mkdir(directory)
    path = os.path.join(directory, "d.yaml")
    with open(path, "w", encoding="utf-8") as f:
        f.write("server: {name: Odd}\n")
    code = "import json, mirovex; print(json.dumps([mirovex.mcp.name, mirovex.mcp_instance.yaml_path]))"
    env = dict(os.environ, YAML_MCP_PATH=path)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == ["Odd", path]
