"""The `mirovex` command line: help texts, usage errors, the words each command
hands to its launcher, exit codes, and the error lines of the `mcp` command."""
from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest
import typer
from typer.testing import CliRunner

import mirovex.cli.main as cli
from cli_support import MIROVEX, assert_gone, cli_env, run_cli

WIDE = {"COLUMNS": "200"}

# A stand-in launcher: records the words it was started with and ends with
# the status it is asked for.
PROBE_SOURCE = """\
import json, os, sys
with open(os.environ["ARGV_PROBE_OUT"], "w") as f:
    json.dump({"argv": sys.argv, "executable": sys.executable}, f)
sys.exit(int(os.environ.get("ARGV_PROBE_EXIT", "0")))
"""


class Probe:
    def __init__(self, directory, out, monkeypatch):
        self.directory = str(directory)
        self.out = out
        self.path = os.path.join(self.directory, "argv_probe.py")
        self._monkeypatch = monkeypatch

    def route(self, key: str) -> None:
        self._monkeypatch.setitem(cli.ROUTE_MAPPING, key, "argv_probe")

    def started(self) -> bool:
        return os.path.exists(self.out)

    def record(self) -> dict:
        with open(self.out) as f:
            return json.load(f)


@pytest.fixture
def probe(tmp_path, monkeypatch):
    directory = tmp_path / "probe"
    directory.mkdir()
    (directory / "argv_probe.py").write_text(PROBE_SOURCE)
    monkeypatch.syspath_prepend(str(directory))
    out = str(tmp_path / "argv.json")
    monkeypatch.setenv("ARGV_PROBE_OUT", out)
    return Probe(directory, out, monkeypatch)


# ----------------------------------------------------------------- the module

def test_module_names_routes_and_signatures():
    import inspect
    from typing import Dict, Optional

    assert list(cli.ROUTE_MAPPING.items()) == [
        ("serve", "mirovex.cli.proxy_mcp_composition_serve"),
        ("openapi2mcp", "mirovex.cli.proxy_openapi2mcp_serve"),
        ("splitserve", "mirovex.cli.fastapi_mcp_composition_serve"),
        ("mcp2mcp", "mirovex.cli.mcp_proxy_from_url_serve"),
        ("toolmanager", "mirovex.cli.fastapi_mcp_toolmanage_serve"),
        ("run", "mirovex.cli.split_define_mcp_serve"),
    ]
    assert cli.__annotations__ == {"ROUTE_MAPPING": Dict[str, str]}
    assert cli.__doc__ is None
    names = [n for n in vars(cli) if not n.startswith("__")]
    assert names == ["importlib", "os", "subprocess", "sys", "Dict", "Optional", "typer", "ROUTE_MAPPING", "app",
                     "run_command", "serve", "openapi2mcp", "splitserve", "mcp2mcp", "toolmanager", "run", "mcp",
                     "cli_main"]
    assert [c.callback for c in cli.app.registered_commands] == [
        cli.serve, cli.openapi2mcp, cli.splitserve, cli.mcp2mcp, cli.toolmanager, cli.run, cli.mcp]
    assert cli.run_command.__doc__ == "Run the command for the given route key."
    assert cli.cli_main.__doc__ == "Entry point function for the application"
    signatures = {
        "run_command": [("route_key", str), ("args", list)],
        "mcp2mcp": [("url", str), ("port", int), ("path", str)],
        "toolmanager": [("port", int), ("manager_path", str), ("task_path", str), ("mcp_url", Optional[str])],
        "run": [("script", str), ("host", str), ("port", int), ("path", str)],
        "mcp": [("script", str), ("host", str), ("port", int), ("path", str)],
        "cli_main": [],
    }
    for name, params in signatures.items():
        fn = getattr(cli, name)
        assert inspect.isfunction(fn) and fn.__module__ == "mirovex.cli.main"
        assert [(p.name, p.annotation) for p in inspect.signature(fn).parameters.values()] == params
    url_option = inspect.signature(cli.mcp2mcp).parameters["url"].default
    assert isinstance(url_option, typer.models.OptionInfo)
    assert url_option.default is ... and url_option.param_decls == ("--target-url",)


# ----------------------------------------------------------------- help texts

HELP = [
    ([], ["MIROVEX Control Command Line Interface", "Start the MCP composition proxy server.",
          "Convert OpenAPI spec to MCP server.", "Start the FastAPI MCP composition server.",
          "Start MCP to MCP proxy from URL.", "Start the FastAPI MCP tool management server.",
          "Start MCP server from split definition script.",
          "Start MCP service from a Python file with HTTP transport"]),
    (["serve"], ["Start the MCP composition proxy server.", "--port", "Port to bind to", "[default: 8000]",
                 "--path", "MCP path", "[default: /mcp]"]),
    (["openapi2mcp"], ["Convert OpenAPI spec to MCP server.", "[default: 8003]", "--target-url", "Target URL",
                       "[default: http://0.0.0.0:10050]"]),
    (["splitserve"], ["Start the FastAPI MCP composition server.", "[default: 8080]", "--manager-path",
                      "Manager path", "[default: /mcp_manager]", "--task-path", "Task path",
                      "[default: /mcp_task]"]),
    (["mcp2mcp"], ["Start MCP to MCP proxy from URL.", "--target-url", "MCP server URL", "[required]",
                   "[default: 8004]"]),
    (["toolmanager"], ["Start the FastAPI MCP tool management server.", "[default: 8080]", "--mcp-url",
                       "MCP URL"]),
    (["run"], ["Start MCP server from split definition script.", "SCRIPT",
               "Path to the tools definition script", "--host", "Host to bind to", "[default: 0.0.0.0]",
               "[default: 8003]"]),
    (["mcp"], ["Start MCP service from a Python file with HTTP transport", "SCRIPT",
               "Path to the Python file with MCP instance", "Host to bind the MCP service",
               "Port to bind the MCP service", "[default: 8008]", "Path for the MCP service endpoint"]),
]


@pytest.mark.parametrize("command,texts", HELP, ids=[" ".join(c) or "app" for c, _ in HELP])
def test_help_texts(command, texts):
    result = run_cli([*command, "--help"], env=cli_env(**WIDE))
    assert result.returncode == 0, result.stderr
    for text in texts:
        assert text in result.stdout


def test_main_module_runs_the_application():
    proc = subprocess.run([sys.executable, "-m", "mirovex.cli.main", "--help"], env=cli_env(**WIDE),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "MIROVEX Control Command Line Interface" in proc.stdout
    assert "toolmanager" in proc.stdout


# ----------------------------------------------------------------- usage errors

USAGE_ERRORS = [
    (["mcp2mcp"], "Missing option '--target-url'"),
    (["run"], "Missing argument 'SCRIPT'"),
    (["mcp"], "Missing argument 'SCRIPT'"),
    (["serve", "--port", "abc"], "'abc' is not a valid integer"),
    (["run", "tools.py", "--port", "8o"], "'8o' is not a valid integer"),
    (["mcp", "server.py", "--port", "x"], "'x' is not a valid integer"),
    (["splitserve", "--unknown", "1"], "No such option"),
    (["launch"], "No such command"),
]


@pytest.mark.parametrize("args,message", USAGE_ERRORS)
def test_usage_errors_end_with_2_before_anything_starts(args, message, tmp_path):
    result = run_cli(args, cwd=tmp_path, env=cli_env(**WIDE))
    assert result.returncode == 2
    assert message in result.stderr
    # No option of the command line reads an environment variable.
    assert "env var" not in result.stderr
    # No launcher ran (its own parser would print a lower-case usage line) and
    # the in-process command did not start either.
    assert "usage:" not in result.stderr
    assert result.stdout == ""


@pytest.mark.parametrize("command", [
    [MIROVEX, "serve", "--port", "abc"],
    [sys.executable, "-m", "mirovex.cli.fastapi_mcp_composition_serve", "--port", "abc"],
])
def test_a_failing_package_import_stops_before_options_are_parsed(command, tmp_path):
    missing = str(tmp_path / "absent.yaml")
    proc = subprocess.Popen(command, env=cli_env(YAML_MCP_PATH=missing), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, encoding="utf-8", start_new_session=True)
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert_gone(proc.pid)
    assert proc.returncode == 1
    assert f"YAML 配置文件未找到: {missing}" in err
    assert out == ""


# ----------------------------------------------------------------- words for the launchers

WORDS = [
    (["serve"], ["--port", "8000", "--path", "/mcp"]),
    (["openapi2mcp"], ["--port", "8003", "--path", "/mcp", "--target-url", "http://0.0.0.0:10050"]),
    (["splitserve"], ["--port", "8080", "--manager-path", "/mcp_manager", "--task-path", "/mcp_task"]),
    (["mcp2mcp", "--target-url", "http://127.0.0.1:9/mcp"],
     ["--target-url", "http://127.0.0.1:9/mcp", "--port", "8004", "--path", "/mcp"]),
    (["toolmanager"], ["--port", "8080", "--manager-path", "/mcp_manager", "--task-path", "/mcp_task"]),
    (["toolmanager", "--mcp-url", ""], ["--port", "8080", "--manager-path", "/mcp_manager", "--task-path",
                                        "/mcp_task"]),
    (["toolmanager", "--mcp-url", "http://127.0.0.1:9/mcp", "--task-path", "/t"],
     ["--port", "8080", "--manager-path", "/mcp_manager", "--task-path", "/t", "--mcp-url",
      "http://127.0.0.1:9/mcp"]),
    (["run", "tools.py"], ["tools.py", "--host", "0.0.0.0", "--port", "8003", "--path", "/mcp"]),
    (["serve", "--port", "0080", "--path", "/p"], ["--port", "80", "--path", "/p"]),
    # Values that hold "=" travel unchanged, as one word each.
    (["mcp2mcp", "--target-url", "http://127.0.0.1:9/mcp?token=a=b", "--path", "/x=y"],
     ["--target-url", "http://127.0.0.1:9/mcp?token=a=b", "--port", "8004", "--path", "/x=y"]),
    (["openapi2mcp", "--port=9100", "--target-url=http://127.0.0.1:9/?q=1"],
     ["--port", "9100", "--path", "/mcp", "--target-url", "http://127.0.0.1:9/?q=1"]),
    (["run", "dir=1/tools.py", "--host", "127.0.0.1"],
     ["dir=1/tools.py", "--host", "127.0.0.1", "--port", "8003", "--path", "/mcp"]),
]


@pytest.mark.parametrize("args,words", WORDS)
def test_command_words_reach_the_launcher(args, words, probe):
    probe.route(args[0])
    result = CliRunner().invoke(cli.app, args)
    assert result.exit_code == 0, result.output
    record = probe.record()
    assert record["argv"] == [probe.path, *words]
    assert record["executable"] == sys.executable


def test_run_command_locates_the_installed_launcher_files():
    import importlib.util

    for key, module in cli.ROUTE_MAPPING.items():
        origin = importlib.util.find_spec(module).origin
        assert os.path.isabs(origin) and os.path.isfile(origin), key
        assert origin.endswith(os.path.join("mirovex", "cli", module.rsplit(".", 1)[1] + ".py"))


@pytest.mark.parametrize("words,expected", [
    (["--flag=a=b", "x=y", "=", "--bare", "-k=", "plain", "--url", "http://h/?a=1"],
     ["--flag", "a=b", "x=y", "=", "--bare", "-k", "", "plain", "--url", "http://h/?a=1"]),
    ([], []),
])
def test_run_command_splits_only_options_written_with_equals(words, expected, probe):
    # A key added to the mapping at run time is routed like the others.
    probe.route("probe")
    assert cli.run_command("probe", words) is None
    assert probe.record()["argv"] == [probe.path, *expected]


@pytest.mark.parametrize("key", ["mcp", "nothing"])
def test_run_command_refuses_unknown_keys(key, probe):
    with pytest.raises(typer.BadParameter) as info:
        cli.run_command(key, ["--port", "1"])
    assert str(info.value) == f"Unknown command: {key}"
    assert not probe.started()


# ----------------------------------------------------------------- exit codes

@pytest.mark.parametrize("code", [0, 3, 1])
def test_child_exit_code_passes_through(code, probe, monkeypatch):
    probe.route("serve")
    monkeypatch.setenv("ARGV_PROBE_EXIT", str(code))
    if code:
        with pytest.raises(typer.Exit) as info:
            cli.run_command("serve", [])
        assert info.value.exit_code == code
    else:
        assert cli.run_command("serve", []) is None
    # The same through the application's entry point in a process of its own.
    program = ("import sys, mirovex.cli.main as m; m.ROUTE_MAPPING['splitserve'] = 'argv_probe'; "
               "sys.argv = ['mirovex', 'splitserve']; m.cli_main()")
    env = cli_env(PYTHONPATH=probe.directory, ARGV_PROBE_EXIT=str(code), ARGV_PROBE_OUT=probe.out)
    proc = subprocess.Popen([sys.executable, "-c", program], env=env, start_new_session=True)
    try:
        assert proc.wait(timeout=60) == code
    finally:
        proc.kill()
    assert_gone(proc.pid)
    assert probe.record()["argv"][1:3] == ["--port", "8080"]


# ----------------------------------------------------------------- the mcp command's errors

NO_MCP = """\
import pathlib
pathlib.Path(__file__).with_name("ran.txt").write_text("top-level code ran")
server = None
"""

MCP_ERRORS = [
    ({}, "missing.py", ["Error: File {path} not found."], None),
    ({"notes.txt": "mcp = 1\n"}, "notes.txt", ["Error: Could not load module from {path}"], None),
    ({"nomcp.py": NO_MCP}, "nomcp.py", ["Error: The module {path} does not have a 'mcp' attribute."], None),
    # The attribute is there but cannot serve: the lookup error propagates.
    ({"badmcp.py": "mcp = 42\n"}, "badmcp.py", ["Found 'mcp' attribute in the module {path}."],
     "AttributeError"),
]


@pytest.mark.parametrize("files,script,lines,error", MCP_ERRORS)
def test_mcp_command_error_lines(files, script, lines, error, tmp_path):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    result = run_cli(["mcp", script, "--host", "127.0.0.1", "--port", "1"], cwd=tmp_path, env=cli_env(**WIDE))
    assert result.returncode == 1
    path = str(tmp_path / script)
    expected = [f"Starting MCP service from {script}...", *(line.format(path=path) for line in lines)]
    assert result.stdout.splitlines() == expected
    if error:
        assert error in result.stderr
    else:
        # Its own messages only, on standard output.
        assert result.stderr == ""
    if script == "nomcp.py":
        assert (tmp_path / "ran.txt").read_text() == "top-level code ran"
