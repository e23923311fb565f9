"""What a user sees on the console: a quiet start, and tracebacks that name the
package's modules and functions."""
from __future__ import annotations

import asyncio
import importlib.util
import logging
import os
import subprocess
import sys
import traceback

import pytest

BIN_DIR = os.path.dirname(sys.executable)


def quiet_env() -> dict:
    """The environment of a user's shell: default warning filters, no
    descriptions file."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONWARNINGS", "PYTHONDEVMODE", "YAML_MCP_PATH", "MCP_YML_PATH")}
    env["PYTHONIOENCODING"] = "utf-8"
    return env


def launcher_script(module: str) -> str:
    return importlib.util.find_spec(module).origin


@pytest.mark.parametrize("argv", [
    [sys.executable, "-c", "import mirovex"],
    [os.path.join(BIN_DIR, "mirovex"), "--help"],
    [sys.executable, "-m", "mirovex.cli.main", "--help"],
    # A launcher as the command line starts it: its script file, run by a
    # child interpreter that imports the package anew.
    [sys.executable, ("script of", "mirovex.cli.fastapi_mcp_composition_serve"), "--help"],
], ids=["import", "console script", "python -m", "launcher script"])
def test_start_prints_nothing_on_stderr(argv, tmp_path):
    argv = [launcher_script(a[1]) if isinstance(a, tuple) else a for a in argv]
    result = subprocess.run(argv, cwd=tmp_path, env=quiet_env(), capture_output=True,
                            encoding="utf-8", timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_package_functions_are_compiled_under_their_module_and_name():
    from mirovex.cli import main
    from mirovex.core.tools.mcp_tool.mcp_tool_manager import MCPManager

    for fn in (main.run_command, main.cli_main, MCPManager.get_tool, MCPManager.change_tool):
        code = fn.__code__
        assert code.co_filename == f"<{fn.__module__}>"
        assert code.co_name == fn.__name__
        if sys.version_info >= (3, 11):
            assert code.co_qualname == fn.__qualname__


def test_traceback_of_a_failing_tool_names_the_package_modules():
    from fastmcp import Client, FastMCP

    from mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer

    task = FastMCP("Own")

    @task.tool
    def echo(text: str) -> str:
        return text

    records: list[logging.LogRecord] = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Keep(level=logging.ERROR)
    logger = logging.getLogger("fastmcp")
    logger.addHandler(handler)
    try:
        server = MCPToolManageServer(task_mcp=task)

        async def call():
            async with Client(server.manager_mcp) as manager:
                return await manager.call_tool(
                    "change_tool_description", {"too_name": "no_such_tool", "new_description": "x"},
                    raise_on_error=False)

        result = asyncio.run(call())
    finally:
        logger.removeHandler(handler)
    assert result.is_error
    (record,) = [r for r in records if r.exc_info]
    frames = [(f.filename, f.name) for f in traceback.extract_tb(record.exc_info[2])]
    assert ("<mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage>", "change_tool_description") in frames
    assert ("<mirovex.core.tools.mcp_tool.mcp_tool_manager>", "change_tool") in frames
    assert not [f for f in frames if f[0] == "<string>"]


def test_traceback_of_a_launcher_names_what_its_script_runs(tmp_path):
    module = "mirovex.cli.split_define_mcp_serve"
    script = launcher_script(module)
    env = quiet_env()
    env["MCP_YML_PATH"] = str(tmp_path / "missing.yaml")
    (tmp_path / "tools.py").write_text("")
    # A command shows a failed start in one line; the interpreter's development
    # mode shows the whole traceback.
    result = subprocess.run([sys.executable, script, "tools.py"], cwd=tmp_path, env=env,
                            capture_output=True, encoding="utf-8", timeout=60)
    assert result.returncode == 1
    assert result.stderr == f"FileNotFoundError: YAML 配置文件未找到: {tmp_path / 'missing.yaml'}\n"
    result = subprocess.run([sys.executable, "-X", "dev", script, "tools.py"], cwd=tmp_path, env=env,
                            capture_output=True, encoding="utf-8", timeout=60)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    # The frames of the script file show the line that runs the module ...
    shown = [lines[i + 1].strip() for i, line in enumerate(lines[:-1])
             if line.strip().startswith(f'File "{script}"')]
    assert shown and all(f'run_module("{module}"' in text for text in shown)
    # ... and the module's own function is named, not "__main__".
    assert f'File "<{module}>", line 2, in main' in result.stderr
    assert 'File "<mirovex.core.split_define.yaml_mcp>"' in result.stderr
    assert "FileNotFoundError: YAML 配置文件未找到: " in result.stderr
