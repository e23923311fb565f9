"""Each command of the `mirovex` command line serves for real: started through
the installed console script (or its launcher as `python -m`), reached by an
MCP client on 127.0.0.1, stopped with its whole process tree."""
from __future__ import annotations

import importlib
import os
import subprocess
import sys
import textwrap

import pytest
from fastapi import FastAPI
from fastmcp import Client, FastMCP

from cli_support import assert_gone, cli_env, run_cli, serving
from support import free_port, serve_asgi


@pytest.fixture
def remote():
    """A plain MCP server on 127.0.0.1 with one tool; yields its endpoint URL."""
    server = FastMCP("Remote")

    @server.tool
    def shout(text: str) -> str:
        """Upper-cases a text."""
        return text.upper()

    with serve_asgi(server.http_app(path="/mcp")) as base:
        yield base + "/mcp"


async def tool_names(url: str) -> set[str]:
    async with Client(url, timeout=60) as client:
        return {tool.name for tool in await client.list_tools()}


async def call_text(url: str, tool: str, arguments: dict) -> str:
    async with Client(url, timeout=60) as client:
        result = await client.call_tool(tool, arguments)
        return result.content[0].text


# ----------------------------------------------------------------- splitserve

@pytest.mark.parametrize("style", ["console script", "python -m"])
async def test_splitserve_mounts_a_remote_server_on_its_task_endpoint(style, remote, tmp_path):
    port = free_port()
    command = None
    if style == "python -m":
        command = [sys.executable, "-m", "mirovex.cli.fastapi_mcp_composition_serve", "--port", str(port)]
    with serving(["splitserve"], tmp_path, port=port, command=command) as s:
        manager, task = s.url("/mcp_manager/manager"), s.url("/mcp_task/task")
        assert await tool_names(manager) == {"add_mcp_server", "delete_mcp_server", "list_mcp_servers"}
        assert await tool_names(task) == set()
        assert "remote" in await call_text(manager, "add_mcp_server", {"url": remote, "name": "remote"})
        assert await tool_names(task) == {"shout"}
        assert await call_text(task, "shout", {"text": "hi"}) == "HI"


# ----------------------------------------------------------------- toolmanager

@pytest.mark.parametrize("extra,manager_path,task_path,task_tools", [
    ([], "/mcp_manager/toolmanager", "/mcp_task/task", set()),
    (["--manager-path", "/m", "--task-path", "/t", "--mcp-url", "{remote}"], "/m/toolmanager", "/t/task",
     {"shout"}),
])
async def test_toolmanager_serves_manager_and_task(extra, manager_path, task_path, task_tools, remote, tmp_path):
    args = ["toolmanager", *(word.format(remote=remote) for word in extra)]
    with serving(args, tmp_path) as s:
        assert await tool_names(s.url(manager_path)) == {"change_tool_description"}
        assert await tool_names(s.url(task_path)) == task_tools
        if task_tools:
            assert await call_text(s.url(task_path), "shout", {"text": "via proxy"}) == "VIA PROXY"


# ----------------------------------------------------------------- mcp2mcp

@pytest.mark.parametrize("query,extra,path", [
    ("", [], "/mcp"),
    ("", ["--path", "/bridge"], "/bridge"),
    # A URL whose query holds "=" reaches the launcher whole.
    ("?token=a=b", [], "/mcp"),
])
async def test_mcp2mcp_proxies_a_remote_server(query, extra, path, remote, tmp_path):
    target = remote + query
    with serving(["mcp2mcp", "--target-url", target, *extra], tmp_path) as s:
        assert await tool_names(s.url(path)) == {"shout"}
        assert await call_text(s.url(path), "shout", {"text": "relay"}) == "RELAY"
        assert f"Port: {s.port} , Path: {path} , Target URL: {target}" in s.output()


# ----------------------------------------------------------------- serve

async def test_serve_proxies_the_composition_script_from_any_directory(tmp_path):
    # tmp_path holds no source folder: the installed script file is started.
    with serving(["serve"], tmp_path) as s:
        url = s.url("/mcp")
        assert await tool_names(url) == {"add_mcp_server", "delete_mcp_server", "list_mcp_servers"}
        async with Client(url, timeout=60) as client:
            result = await client.call_tool("list_mcp_servers", {})
            assert not result.is_error
        assert f"Port: {s.port} ,Paht: /mcp" in s.output()


# ----------------------------------------------------------------- openapi2mcp

@pytest.fixture
def web_service():
    api = FastAPI(title="Inventory")

    @api.get("/items/{item_id}", operation_id="get_item")
    def get_item(item_id: int) -> dict:
        return {"id": item_id, "name": f"item-{item_id}"}

    with serve_asgi(api) as base:
        yield base


async def test_openapi2mcp_serves_the_operations_of_a_web_service(web_service, tmp_path):
    with serving(["openapi2mcp", "--target-url", web_service], tmp_path) as s:
        url = s.url("/mcp")
        assert "get_item" in await tool_names(url)
        assert "item-7" in await call_text(url, "get_item", {"item_id": 7})
        assert f"Port: {s.port} , Path: /mcp , Target URL: {web_service}" in s.output()


# ----------------------------------------------------------------- run

TOOLS_SCRIPT = textwrap.dedent('''\
    # `mcp` is bound by the launcher before this code runs.
    @mcp.tool
    def add(a: int, b: int) -> int:
        return a + b

    if __name__ == "__main__":
        raise SystemExit("the script ran as the main program")
''')

DESCRIPTIONS = textwrap.dedent('''\
    server:
      name: Split Server
    tools:
      add:
        description: Adds two whole numbers.
        parameters:
          a: the first number
          b: {description: the second number}
''')


@pytest.mark.parametrize("script,yaml_name,use_env", [
    ("tools.py", "tools.yaml", False),
    ("tools.py", "conf/descriptions.yaml", True),
    # Every ".py" of the script path becomes ".yaml", directories included.
    ("lib.py.d/tools.py", "lib.yaml.d/tools.yaml", False),
])
async def test_run_serves_a_split_definition(script, yaml_name, use_env, tmp_path):
    for name, text in ((script, TOOLS_SCRIPT), (yaml_name, DESCRIPTIONS)):
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(text, encoding="utf-8")
    env = cli_env(MCP_YML_PATH=str(tmp_path / yaml_name)) if use_env else cli_env()
    with serving(["run", script, "--host", "127.0.0.1"], tmp_path, env=env) as s:
        async with Client(s.url("/mcp"), timeout=60) as client:
            assert client.initialize_result.serverInfo.name == "Split Server"
            (tool,) = await client.list_tools()
            assert tool.name == "add"
            assert tool.description == "Adds two whole numbers."
            props = tool.inputSchema["properties"]
            assert props["a"]["description"] == "the first number"
            assert props["b"]["description"] == "the second number"
            result = await client.call_tool("add", {"a": 2, "b": 3})
            assert result.content[0].text == "5"


RUN_FAILURES = [
    # (files, script, MCP_YML_PATH or None, message in the traceback)
    ({"tools.py": TOOLS_SCRIPT}, "tools.py", None, "YAML 配置文件未找到: tools.yaml"),
    ({"tools.py": TOOLS_SCRIPT}, "tools.py", "", "YAML 配置文件未找到: \n"),
    ({"tools.py": TOOLS_SCRIPT}, "tools.py", "nowhere.yaml", "YAML 配置文件未找到: nowhere.yaml"),
    ({"d.yaml": DESCRIPTIONS}, "missing.py", "d.yaml", "FileNotFoundError"),
    ({"d.yaml": DESCRIPTIONS, "broken.py": "@mcp.tool\ndef f(:\n"}, "broken.py", "d.yaml", "SyntaxError"),
]


@pytest.mark.parametrize("files,script,yml,message", RUN_FAILURES,
                         ids=["derived yaml missing", "empty MCP_YML_PATH", "MCP_YML_PATH missing",
                              "script missing", "script broken"])
def test_run_failures_pass_the_launcher_status_on(files, script, yml, message, tmp_path):
    for name, text in files.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    env = cli_env() if yml is None else cli_env(MCP_YML_PATH=yml)
    result = run_cli(["run", script, "--host", "127.0.0.1", "--port", str(free_port())], cwd=tmp_path, env=env)
    assert result.returncode == 1
    assert message in result.stderr


# ----------------------------------------------------------------- mcp

FILE_SERVER = textwrap.dedent('''\
    from fastmcp import FastMCP

    mcp = FastMCP("FileServer")

    @mcp.tool
    def greet(name: str) -> str:
        return f"hello {name}"

    # The module is entered under its name before its code runs.
    import server as _self
    assert _self.mcp is mcp
''')


async def test_mcp_serves_the_object_of_a_file_in_process(tmp_path):
    (tmp_path / "server.py").write_text(FILE_SERVER)
    with serving(["mcp", "server.py", "--host", "127.0.0.1", "--path", "/files"], tmp_path) as s:
        assert await tool_names(s.url("/files")) == {"greet"}
        assert await call_text(s.url("/files"), "greet", {"name": "ada"}) == "hello ada"
        lines = s.output().splitlines()
        assert lines[:2] == ["Starting MCP service from server.py...",
                             f"Found 'mcp' attribute in the module {tmp_path / 'server.py'}."]


# ----------------------------------------------------------------- scripts of several files

# The script imports the module beside it; its directory is the first on the
# path when its code runs, as for `python SCRIPT`.
SIBLING_TOOL = """\
import sys
import helper_beside

FIRST = sys.path[0]


@mcp.tool
def where() -> list:
    return [helper_beside.WHERE, FIRST]
"""
IMPORTS_SIBLING = {
    "run": ("tools.py", SIBLING_TOOL),
    "mcp": ("server.py", "from fastmcp import FastMCP\n\nmcp = FastMCP('S')\n" + SIBLING_TOOL),
}


@pytest.mark.parametrize("command", ["run", "mcp"])
async def test_a_script_imports_the_modules_beside_it(command, tmp_path):
    project, elsewhere = tmp_path / "project", tmp_path / "elsewhere"
    project.mkdir()
    elsewhere.mkdir()
    script, text = IMPORTS_SIBLING[command]
    (project / script).write_text(text)
    (project / "helper_beside.py").write_text("WHERE = 'beside the script'\n")
    (project / "tools.yaml").write_text("tools: {where: {description: Where its module lies.}}\n")
    # Started from another directory.
    with serving([command, f"../project/{script}", "--host", "127.0.0.1"], tmp_path, cwd=elsewhere) as s:
        async with Client(s.url("/mcp"), timeout=60) as client:
            result = await client.call_tool("where", {})
    assert result.structured_content == {"result": ["beside the script", os.path.realpath(project)]}


# ----------------------------------------------------------------- the launchers on their own

LAUNCHERS = [
    ("fastapi_mcp_composition_serve", ["FastAPI MCP Composition Service", "--manager-path",
                                       "Port to run the server on (default: 8080)"]),
    ("fastapi_mcp_toolmanage_serve", ["FastAPI MCP Composition Service", "--mcp-url",
                                      "Path prefix for the MCP endpoints (default: None)"]),
    ("mcp_proxy_from_url_serve", ["--port", "--path", "--target-url"]),
    ("proxy_mcp_composition_serve", ["--port", "--path"]),
    ("proxy_openapi2mcp_serve", ["--port", "--path", "--target-url"]),
    ("split_define_mcp_serve", ["FastAPI MCP Composition Service", "Path to the tools definition script",
                                "--host"]),
]


def run_launcher(module: str, args: list[str], tmp_path):
    proc = subprocess.Popen([sys.executable, "-m", f"mirovex.cli.{module}", *args], cwd=tmp_path,
                            env=cli_env(COLUMNS="200"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            encoding="utf-8", start_new_session=True)
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert_gone(proc.pid)
    return proc.returncode, out, err


@pytest.mark.parametrize("module,texts", LAUNCHERS, ids=[m for m, _ in LAUNCHERS])
def test_launcher_help_and_usage_error(module, texts, tmp_path):
    code, out, _ = run_launcher(module, ["--help"], tmp_path)
    assert code == 0
    for text in texts:
        assert text in out
    # A rejected option word ends with argparse's usage error before anything
    # is printed or built; for `run` a second positional word is rejected too.
    extra = ["tools.py", "other=1.py"] if module == "split_define_mcp_serve" else ["--port", "abc"]
    code, out, err = run_launcher(module, extra, tmp_path)
    assert code == 2
    assert out == ""
    assert "usage:" in err and "error:" in err


@pytest.mark.parametrize("module,defaults", [
    ("fastapi_mcp_composition_serve", {"port": 8080, "manager_path": "/mcp_manager", "task_path": "/mcp_task"}),
    ("fastapi_mcp_toolmanage_serve", {"port": 8080, "manager_path": "/mcp_manager", "task_path": "/mcp_task",
                                      "mcp_url": None}),
    ("split_define_mcp_serve", {"host": "0.0.0.0", "port": 8003, "path": "/mcp"}),
])
def test_get_config_parses_the_list_it_is_given(module, defaults, monkeypatch):
    launcher = importlib.import_module(f"mirovex.cli.{module}")
    words = ["s.py"] if module == "split_define_mcp_serve" else []
    assert {k: v for k, v in vars(launcher.get_config(words)).items() if k != "script"} == defaults
    assert launcher.get_config([*words, "--port=9000"]).port == 9000
    monkeypatch.setattr(sys, "argv", ["launcher", *words, "--port", "9001"])
    assert launcher.get_config().port == 9001


@pytest.mark.parametrize("module,defaults", [
    ("mcp_proxy_from_url_serve", {"port": 8003, "path": "/mcp", "target_url": "http://0.0.0.0:10050"}),
    ("proxy_mcp_composition_serve", {"port": 8000, "path": "/mcp"}),
    ("proxy_openapi2mcp_serve", {"port": 8003, "path": "/mcp", "target_url": "http://0.0.0.0:10050"}),
])
def test_proxy_get_config_parses_the_process_arguments(module, defaults, monkeypatch):
    launcher = importlib.import_module(f"mirovex.cli.{module}")
    monkeypatch.setattr(sys, "argv", ["launcher"])
    assert vars(launcher.get_config(["--port", "1"])) == defaults
    monkeypatch.setattr(sys, "argv", ["launcher", "--port", "9002"])
    assert launcher.get_config([]).port == 9002
