"""The package body, the default server and suppress_stdout."""
import importlib.machinery
import inspect
import io
import json
import os
import shutil
import subprocess
import sys
import textwrap

import fastmcp
import pytest

import mirovex
from mirovex import mcp_instance, suppress_stdout

NOT_FOUND = "YAML 配置文件未找到: "
PUBLIC = ["MCPManager", "YAMLMCP", "FastMCP", "Client", "mcp", "suppress_stdout"]


def run_python(code, env_extra=None, cwd=None, path=None):
    """Runs code in a fresh interpreter; returns the JSON of its last line."""
    env = dict(os.environ)
    env.pop("YAML_MCP_PATH", None)
    if path is not None:
        env["PYTHONPATH"] = os.pathsep.join(path)
    env.update(env_extra or {})
    proc = subprocess.run([sys.executable, "-W", "ignore", "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, cwd=cwd, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_reexports_are_the_same_objects():
    from mirovex.core.split_define.yaml_mcp import YAMLMCP
    from mirovex.core.tools.mcp_tool.mcp_tool_manager import MCPManager

    assert mirovex.__version__ == "0.1.1"
    assert mirovex.MCPManager is MCPManager
    assert mirovex.YAMLMCP is YAMLMCP
    assert mirovex.FastMCP is fastmcp.FastMCP
    assert mirovex.Client is fastmcp.Client
    assert mirovex.mcp is mcp_instance.mcp and isinstance(mirovex.mcp, YAMLMCP)
    assert mirovex.suppress_stdout is mcp_instance.suppress_stdout
    assert not hasattr(mirovex, "__all__")


def test_instance_module_namespace():
    names = [n for n in vars(mcp_instance) if not n.startswith("__")]
    assert names == ["os", "sys", "contextmanager", "BaseModel", "Field", "YAMLMCP", "YAML_ENV_PATH", "yaml_path",
                     "mcp", "suppress_stdout"]
    assert mcp_instance.YAMLMCP is mirovex.YAMLMCP
    assert mcp_instance.__doc__ is None


def test_namespace_order_and_star_import():
    names = run_python("""
        import json, mirovex
        ns = {}
        exec("from mirovex import *", ns)
        print(json.dumps([[n for n in vars(mirovex) if not n.startswith("__")],
                          sorted(n for n in ns if n != "__builtins__")]))
    """)
    assert names[0] == ["core", "MCPManager", "YAMLMCP", "FastMCP", "Client", "mcp_instance", "mcp",
                        "suppress_stdout"]
    assert names[1] == sorted(PUBLIC + ["core", "mcp_instance"])


def test_default_server_without_environment():
    result = run_python("""
        import json, logging, mirovex
        from mirovex import mcp
        records = []
        logging.getLogger().addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: records.append(r.getMessage())})())

        @mcp.tool
        def ping(x: int) -> int:
            return x

        try:
            @mcp.prompt
            def hello() -> str:
                return "hi"
            prompt_error = None
        except KeyError as e:
            prompt_error = e.args[0]
        from mirovex import mcp_instance
        print(json.dumps([mcp.name, mcp.instructions, mcp.desc, records, prompt_error,
                          mcp_instance.YAML_ENV_PATH, mcp_instance.yaml_path]))
    """)
    assert result == ["YAMLMCP Server", "", {}, ["Tool 'ping' 未在 descriptions.yaml 的 tools 中找到配置"],
                      "Prompt 'hello' 未在 descriptions.yaml 的 prompts 中找到配置", None, None]


def test_default_server_from_a_relative_path(tmp_path):
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "d.yaml").write_text("server:\n  name: Env Server\n  instructions: From env.\n",
                                              encoding="utf-8")
    result = run_python("""
        import json, mirovex, mirovex.mcp_instance as m
        print(json.dumps([mirovex.mcp.name, mirovex.mcp.instructions, m.YAML_ENV_PATH, m.yaml_path]))
    """, env_extra={"YAML_MCP_PATH": "conf/d.yaml"}, cwd=tmp_path)
    assert result == ["Env Server", "From env.", "conf/d.yaml", "conf/d.yaml"]


@pytest.mark.parametrize("value", ["", "/no/such/descriptions.yaml"])
def test_failed_import_leaves_no_package_and_the_next_import_works(tmp_path, value):
    good = tmp_path / "good.yaml"
    good.write_text("server: {name: Second try}\n", encoding="utf-8")
    result = run_python(f"""
        import json, os, sys
        try:
            import mirovex
            outcome = "imported"
        except FileNotFoundError as e:
            outcome = [type(e).__name__, str(e)]
        left = sorted(n for n in sys.modules if n.startswith("mirovex"))
        os.environ["YAML_MCP_PATH"] = {str(good)!r}
        import mirovex
        print(json.dumps([outcome, left, mirovex.mcp.name]))
    """, env_extra={"YAML_MCP_PATH": value})
    outcome, left, name = result
    assert outcome == ["FileNotFoundError", NOT_FOUND + value]
    assert "mirovex" not in left and "mirovex.mcp_instance" not in left
    assert "mirovex.core.tools.mcp_tool.mcp_tool_manager" in left
    assert "mirovex.core.split_define.yaml_mcp" in left
    assert name == "Second try"


def test_rejected_descriptions_file_fails_the_import(tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("- a list\n", encoding="utf-8")
    result = run_python("""
        import json, sys
        try:
            import mirovex
            outcome = None
        except AttributeError as e:
            outcome = type(e).__name__
        print(json.dumps([outcome, "mirovex" in sys.modules]))
    """, env_extra={"YAML_MCP_PATH": str(bad)})
    assert result == ["AttributeError", False]


def test_missing_yaml_package_fails_early():
    result = run_python("""
        import json, sys
        sys.modules["yaml"] = None
        try:
            import mirovex
            outcome = None
        except ModuleNotFoundError as e:
            outcome = e.name
        print(json.dumps([outcome, "mirovex" in sys.modules, "mirovex.mcp_instance" in sys.modules]))
    """)
    assert result == ["yaml", False, False]


def test_instance_module_imported_first_by_its_full_name():
    result = run_python("""
        import json
        from mirovex.mcp_instance import mcp
        import mirovex
        print(json.dumps([mirovex.mcp is mcp, type(mcp).__module__]))
    """)
    assert result == [True, "mirovex.core.split_define.yaml_mcp"]


def test_rerooted_package_imports_the_declarative_server_by_its_top_level_name(tmp_path):
    outer = tmp_path / "outer"
    outer.mkdir()
    (outer / "__init__.py").write_text("")
    shutil.copy(_extension_file(), outer)
    result = run_python("""
        import json, sys
        import outer.mirovex as pkg
        print(json.dumps([pkg.MCPManager.__module__, pkg.YAMLMCP.__module__,
                          type(pkg.mcp).__module__, "mirovex" in sys.modules,
                          pkg.mcp_instance.__name__, pkg.YAMLMCP is sys.modules["mirovex"].YAMLMCP]))
    """, path=[str(tmp_path)])
    assert result == ["outer.mirovex.core.tools.mcp_tool.mcp_tool_manager", "mirovex.core.split_define.yaml_mcp",
                      "mirovex.core.split_define.yaml_mcp", True, "outer.mirovex.mcp_instance", True]


def _extension_file():
    # The extension file sits in the directory above the package's location.
    directory = os.path.dirname(os.path.dirname(mirovex.__file__))
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = os.path.join(directory, "mirovex" + suffix)
        if os.path.isfile(candidate):
            return candidate
    raise AssertionError("mirovex extension file not found")


# ---------------------------------------------------------------- suppress_stdout


def test_suppress_stdout_is_a_generator_context_manager():
    assert suppress_stdout.__doc__ == "上下文管理器：临时抑制stdout输出"
    assert inspect.isgeneratorfunction(suppress_stdout.__wrapped__)
    assert suppress_stdout.__wrapped__.__name__ == "suppress_stdout"
    assert str(inspect.signature(suppress_stdout)) == "()"


def test_suppress_stdout_silences_and_restores(capsys):
    before = sys.stdout
    with suppress_stdout() as value:
        print("hidden")
        null = sys.stdout
    assert value is None
    assert sys.stdout is before
    assert null is not before and null.closed and null.name == os.devnull
    print("shown")
    assert capsys.readouterr().out == "shown\n"


def test_suppress_stdout_propagates_and_restores(capsys):
    before = sys.stdout
    with pytest.raises(ValueError, match="inside"):
        with suppress_stdout():
            print("hidden")
            raise ValueError("inside")
    assert sys.stdout is before
    assert capsys.readouterr().out == ""


def test_suppress_stdout_closes_what_the_block_left():
    before = sys.stdout
    other = io.StringIO()
    with suppress_stdout():
        null = sys.stdout
        sys.stdout = other
    assert other.closed and not null.closed
    assert sys.stdout is before
    null.close()


def test_suppress_stdout_nested():
    before = sys.stdout
    with suppress_stdout():
        outer = sys.stdout
        with suppress_stdout():
            inner = sys.stdout
        assert sys.stdout is outer and inner.closed and not outer.closed
    assert sys.stdout is before and outer.closed


@pytest.mark.parametrize("raise_inside", [False, True])
def test_suppress_stdout_close_failure(raise_inside):
    before = sys.stdout
    stand_in = object()
    try:
        with pytest.raises(AttributeError) as info:
            with suppress_stdout():
                null = sys.stdout
                sys.stdout = stand_in
                if raise_inside:
                    raise KeyError("inside")
        left = sys.stdout
    finally:
        sys.stdout = before
    assert left is stand_in
    null.close()
    context = info.value.__context__
    if raise_inside:
        assert isinstance(context, KeyError) and context.args == ("inside",)
    else:
        assert context is None
