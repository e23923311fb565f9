"""What a person sees when a command cannot start: one line on standard error
that names the cause (the file, option or entry it concerns), exit status 1,
no traceback, nothing left running. An error inside the user's own script is
shown as Python shows it for that script alone. Each case is a real `mirovex`
process (run_cli checks that its whole process group is gone)."""
from __future__ import annotations

import sys

import pytest
from fastmcp import Client
from mcp.shared.exceptions import McpError

from cli_support import MIROVEX, busy_port, cli_env, run_cli, serving  # noqa: F401 (a fixture)
from support import free_port

WIDE = {"COLUMNS": "200"}

TOOLS = """\
@mcp.tool
def add(a: int, b: int) -> int:
    return a + b
"""
TOOLS_YAML = "tools:\n  add: {description: Adds.}\n"

PROMPT = TOOLS + """
@mcp.prompt
def greet(who: str) -> str:
    return who
"""
RESOURCE = TOOLS + """
@mcp.resource()
def notes() -> str:
    return "n"
"""
MODEL = """\
from pydantic import BaseModel

@mcp.model
class Weather(BaseModel):
    city: str
"""
# An `mcp` script that builds its own declarative server.
OWN_SERVER = """\
from mirovex import YAMLMCP
mcp = YAMLMCP(yaml_path="server.yaml")
"""

# A `run` script that brings its own `mcp` would register on a server that is
# not served.
IMPORTS_MCP = "from mirovex import mcp\n" + TOOLS
MAKES_MCP = "from mirovex import YAMLMCP\nmcp = YAMLMCP(yaml_path='tools.yaml')\n" + TOOLS
GIVEN = "so its tools are not on the server that `run` serves: use the `mcp` it is given"
NOT_A_PATH = "Error: --path mcp is not a path: it must start with '/', as /mcp does"
NOT_MCP = " notaurl is not the URL of an MCP server: give one such as http://127.0.0.1:8000/mcp"

# (files, command, fragments the one line holds); "{port}" is a port in use.
CASES = [
    # The script is named before anything looks for its descriptions file.
    ({}, ["run", "nosuch.py"], ["FileNotFoundError", "No such file or directory: 'nosuch.py'"]),
    ({"notes.txt": "x"}, ["run", "notes.txt"], ["Error:", "notes.txt", "cannot be loaded as a Python module"]),
    ({"tools.py": TOOLS}, ["run", "tools.py"], ["FileNotFoundError: YAML 配置文件未找到: tools.yaml"]),
    ({"tools.py": TOOLS, "tools.yaml/": None}, ["run", "tools.py"], ["IsADirectoryError", "'tools.yaml'"]),
    ({"tools.py": TOOLS, "tools.yaml": b"tools: {add: {description: \xff}}\n"}, ["run", "tools.py"],
     ["UnicodeDecodeError", "while reading the descriptions file tools.yaml"]),
    # The reader's own position of the syntax error.
    ({"tools.py": TOOLS, "tools.yaml": "tools:\n  add: [\n"}, ["run", "tools.py"],
     ["yaml.parser.ParserError", '"tools.yaml", line 3, column 1']),
    ({"tools.py": TOOLS, "tools.yaml": "tools: {add: {description: a}\n"}, ["run", "tools.py"],
     ["yaml.parser.ParserError", '"tools.yaml", line 2']),
    # Entries the decorators need, and values of the wrong type.
    # The file is named, after the text where that is fixed.
    ({"tools.py": PROMPT, "tools.yaml": TOOLS_YAML}, ["run", "tools.py"],
     ["KeyError: \"Prompt 'greet' 未在 descriptions.yaml 的 prompts 中找到配置\"; descriptions file: tools.yaml"]),
    ({"tools.py": RESOURCE, "tools.yaml": TOOLS_YAML}, ["run", "tools.py"],
     ["ValueError: Resource 'notes' 必须在 YAML 中配置 uri 或在装饰器中传入 uri; descriptions file: tools.yaml"]),
    ({"tools.py": TOOLS, "tools.yaml": TOOLS_YAML + "server: {instructions: 5}\n"}, ["run", "tools.py"],
     ["TypeError: descriptions file tools.yaml: 'server.instructions' must be text, not int"]),
    ({"tools.py": TOOLS, "tools.yaml": "server: [a]\n"}, ["run", "tools.py"],
     ["AttributeError: descriptions file tools.yaml: 'server' must be a mapping, not list"]),
    ({"tools.py": TOOLS, "tools.yaml": "tools: [add]\n"}, ["run", "tools.py"],
     ["AttributeError: descriptions file tools.yaml: 'tools' must be a mapping, not list"]),
    ({"tools.py": MODEL, "tools.yaml": "responses: {Weather: {city: [1, 2]}}\n"}, ["run", "tools.py"],
     ["TypeError: descriptions file tools.yaml: 'responses.Weather.city' must be text, not list"]),
    ({"tools.py": RESOURCE, "tools.yaml": TOOLS_YAML + "resources: {notes: {uri: 7}}\n"}, ["run", "tools.py"],
     ["TypeError: descriptions file tools.yaml: 'resources.notes.uri' must be text, not int"]),
    # The in-process command: the user's script used the package wrongly.
    ({"server.py": OWN_SERVER}, ["mcp", "server.py"], ["FileNotFoundError: YAML 配置文件未找到: server.yaml"]),
    ({"server.py": OWN_SERVER, "server.yaml": "server: {name: [x]}\n"}, ["mcp", "server.py"],
     ["TypeError: descriptions file server.yaml: 'server.name' must be text, not list"]),
    ({"tools.py": IMPORTS_MCP, "tools.yaml": TOOLS_YAML}, ["run", "tools.py"],
     ["Error: the tools script tools.py imports the package's default server as `mcp`, " + GIVEN]),
    ({"tools.py": MAKES_MCP, "tools.yaml": TOOLS_YAML}, ["run", "tools.py"],
     ["Error: the tools script tools.py binds `mcp` to a server of its own, " + GIVEN]),
    # Options that no server can use.
    ({"tools.py": TOOLS, "tools.yaml": TOOLS_YAML}, ["run", "tools.py", "--path", "mcp"], [NOT_A_PATH]),
    ({"server.py": "from mirovex import mcp\n"}, ["mcp", "server.py", "--path", "mcp"], [NOT_A_PATH]),
    ({}, ["serve", "--path", "mcp"], [NOT_A_PATH]),
    ({}, ["mcp2mcp", "--target-url", "notaurl"], ["Error: --target-url" + NOT_MCP]),
    ({}, ["toolmanager", "--mcp-url", "notaurl"], ["Error: --mcp-url" + NOT_MCP]),
    # Ports out of range, in use; a host that is not this machine's.
    *[({"tools.py": TOOLS, "tools.yaml": TOOLS_YAML}, [*command, "--port", port], [f"Error: --port {port} is out of range"])
      for command, port in [(["run", "tools.py"], "70000"), (["serve"], "65536"), (["splitserve"], "-1"),
                            (["toolmanager"], "99999"), (["mcp2mcp", "--target-url", "http://127.0.0.1:9/mcp"], "70000"),
                            (["openapi2mcp"], "70000")]],
    *[({"tools.py": TOOLS, "tools.yaml": TOOLS_YAML, "server.py": "from mirovex import mcp\n"}, [*command, "--port", "{port}"],
       ["Error: port {port} is already in use"])
      for command in [["run", "tools.py"], ["serve"], ["splitserve"], ["toolmanager"],
                      ["mcp2mcp", "--target-url", "http://127.0.0.1:9/mcp"], ["openapi2mcp"], ["mcp", "server.py"]]],
    # Names that the resolver refuses without asking a name server.
    ({"tools.py": TOOLS, "tools.yaml": TOOLS_YAML}, ["run", "tools.py", "--host", "no such host"],
     ["Error: cannot listen on no such host: "]),
    ({"server.py": "from mirovex import mcp\n"}, ["mcp", "server.py", "--host", "bad..host"],
     ["Error: cannot listen on bad..host: not a valid host name"]),
]


def write_files(folder, files: dict) -> None:
    for name, text in files.items():
        if name.endswith("/"):
            (folder / name).mkdir()
        elif isinstance(text, bytes):
            (folder / name).write_bytes(text)
        else:
            (folder / name).write_text(text, encoding="utf-8")


def one_line(result) -> str:
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert "Traceback" not in result.stderr
    return lines[0]


@pytest.mark.parametrize("files, command, fragments", CASES)
def test_a_failed_start_is_one_line_that_names_the_cause(files, command, fragments, tmp_path, busy_port):
    write_files(tmp_path, files)
    command = [word.replace("{port}", busy_port) for word in command]
    result = run_cli(command, cwd=tmp_path, env=cli_env(**WIDE))
    assert result.returncode == 1, result.stderr
    line = one_line(result)
    for fragment in fragments:
        assert fragment.replace("{port}", busy_port) in line


@pytest.mark.parametrize("command", [["serve"], ["splitserve"], ["run", "tools.py"]])
@pytest.mark.parametrize("yaml_text, fragments", [
    (None, ["FileNotFoundError: YAML 配置文件未找到: ", "default.yaml; the file named by YAML_MCP_PATH"]),
    ("server: {name: x\n", ["yaml.parser.ParserError", 'default.yaml", line 2']),
    ("server: 3\n", ["AttributeError: descriptions file ", "default.yaml: 'server' must be a mapping, not int"]),
])
def test_the_default_servers_descriptions_file_is_told_in_one_line(command, yaml_text, fragments, tmp_path):
    write_files(tmp_path, {"tools.py": TOOLS, "tools.yaml": TOOLS_YAML})
    if yaml_text is not None:
        (tmp_path / "default.yaml").write_text(yaml_text)
    result = run_cli(command, cwd=tmp_path, env=cli_env(YAML_MCP_PATH=str(tmp_path / "default.yaml"), **WIDE))
    assert result.returncode == 1
    line = one_line(result)
    for fragment in fragments:
        assert fragment in line


USER_ERRORS = [
    ("boom.py", "x = 1\n\n\ndef fail():\n    raise RuntimeError('broken by the user')\n\n\nfail()\n",
     ["Traceback (most recent call last):", 'boom.py", line 8, in <module>', 'boom.py", line 5, in fail',
      "RuntimeError: broken by the user"]),
    ("syntax.py", "def f(:\n    pass\n", ['syntax.py", line 1', "SyntaxError"]),
    # An error in a module the script imports: the frames of both user files.
    ("imports.py", "import os, sys\nsys.path.insert(0, os.path.dirname(__file__))\nimport helper_mod\n",
     ['imports.py", line 3, in <module>', 'helper_mod.py", line 1', "ZeroDivisionError"]),
    # A syntax error in a module the script imports: where the script imports it, and the caret.
    ("imports_bad.py", "import os, sys\nsys.path.insert(0, os.path.dirname(__file__))\nimport helper_bad\n",
     ["Traceback (most recent call last):", 'imports_bad.py", line 3, in <module>', 'helper_bad.py", line 1',
      "    def g(:\n", "SyntaxError"]),
]


@pytest.mark.parametrize("command", ["run", "mcp"])
@pytest.mark.parametrize("script, text, shown", USER_ERRORS)
def test_an_error_in_the_users_script_shows_its_frames_only(command, script, text, shown, tmp_path):
    write_files(tmp_path, {script: text, script.replace(".py", ".yaml"): TOOLS_YAML, "helper_mod.py": "1 / 0\n",
                           "helper_bad.py": "def g(:\n    pass\n"})
    result = run_cli([command, script], cwd=tmp_path, env=cli_env(**WIDE))
    assert result.returncode == 1
    for fragment in shown:
        assert fragment in result.stderr
    # Nothing of the package, the import machinery or the command line.
    for hidden in ("<mirovex", "frozen importlib", "site-packages", "runpy", "bin/mirovex"):
        assert hidden not in result.stderr


# The two ways to ask for development mode; the launcher's child is in it too.
@pytest.mark.parametrize("program, env", [
    ((MIROVEX,), {"PYTHONDEVMODE": "1"}),
    ((sys.executable, "-X", "dev", "-m", "mirovex.cli.main"), {}),
])
def test_development_mode_shows_the_whole_traceback(program, env, tmp_path):
    result = run_cli(["run", "nosuch.py"], cwd=tmp_path, env=cli_env(**env, **WIDE), program=program)
    assert result.returncode == 1
    assert "Traceback (most recent call last):" in result.stderr
    assert '<mirovex.cli.split_define_mcp_serve>' in result.stderr
    assert result.stderr.rstrip().endswith("FileNotFoundError: [Errno 2] No such file or directory: 'nosuch.py'")


# A script may use the `mcp` it is given freely: under another name too, and
# beside servers of its own.
FREE_USE = """\
from mirovex import YAMLMCP
server = mcp
other = YAMLMCP(yaml_path=None)


@server.tool
def add(a: int, b: int) -> int:
    "Own doc."
    return a + b


@mcp.tool
def sub(a: int, b: int) -> int:
    return a - b
"""


async def test_keys_that_nothing_reads_are_told_and_the_server_serves(tmp_path):
    write_files(tmp_path, {"tools.py": FREE_USE, "tools.yaml": "tools:\n  add: {descripton: Adds.}\n"})
    with serving(["run", "tools.py"], tmp_path, env=cli_env(**WIDE)) as served:
        async with Client(served.url("/mcp")) as client:
            tools = {tool.name: tool.description for tool in await client.list_tools()}
            assert tools == {"add": "Own doc.", "sub": None}
            assert (await client.call_tool("add", {"a": 2, "b": 3})).data == 5
        told = served.errors()
    assert "descriptions file tools.yaml: 'tools.add.descripton' is not read" in told
    # Told once the script has run.
    assert "Tool 'sub' 未在 descriptions.yaml 的 tools 中找到配置; descriptions file: tools.yaml" in told


async def test_an_empty_host_listens_on_every_interface(tmp_path):
    # As the event loop reads it: the check before serving does not refuse it.
    write_files(tmp_path, {"tools.py": TOOLS, "tools.yaml": TOOLS_YAML})
    with serving(["run", "tools.py", "--host", ""], tmp_path) as served:
        async with Client(served.url("/mcp")) as client:
            assert (await client.call_tool("add", {"a": 2, "b": 3})).data == 5


async def test_mcp2mcp_names_a_target_that_cannot_be_reached(tmp_path):
    target = f"http://127.0.0.1:{free_port()}/mcp"
    with serving(["mcp2mcp", "--target-url", target], tmp_path) as served:
        async with Client(served.url("/mcp")) as client:
            with pytest.raises(McpError, match=f"MCP server at {target} cannot be reached: "):
                await client.list_tools()
            failed = await client.call_tool("echo", {"text": "x"}, raise_on_error=False)
            assert failed.content[0].text.startswith(f"MCP server at {target} cannot be reached: ")
