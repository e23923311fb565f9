"""How the one extension file serves the package's modules to the import system."""
import importlib
import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
import types

import pytest

import mirovex

def _extension_file():
    # The extension file is whatever the path-based finder would load as "mirovex".
    for entry in sys.path:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            candidate = os.path.join(entry or ".", "mirovex" + suffix)
            if os.path.isfile(candidate):
                return os.path.abspath(candidate)
    raise AssertionError("mirovex extension file not found on sys.path")


EXT_FILE = _extension_file()
EXT_DIR = os.path.dirname(EXT_FILE)
SUFFIX = EXT_FILE[len(os.path.join(EXT_DIR, "mirovex")):]

TABLE = [
    ("mirovex", True),
    ("mirovex.cli", True),
    ("mirovex.cli.fastapi_mcp_composition_serve", False),
    ("mirovex.cli.fastapi_mcp_toolmanage_serve", False),
    ("mirovex.cli.main", False),
    ("mirovex.cli.mcp_proxy_from_url_serve", False),
    ("mirovex.cli.proxy_mcp_composition_serve", False),
    ("mirovex.cli.proxy_openapi2mcp_serve", False),
    ("mirovex.cli.split_define_mcp_serve", False),
    ("mirovex.core", True),
    ("mirovex.core.base", True),
    ("mirovex.core.base.integration_mcp2fastapi", False),
    ("mirovex.core.composition", True),
    ("mirovex.core.composition.fastapi_mcp_composition", False),
    ("mirovex.core.composition.mcp_composition", False),
    ("mirovex.core.openapi", True),
    ("mirovex.core.openapi.openapi2mcp", False),
    ("mirovex.core.proxy", True),
    ("mirovex.core.proxy.mcp_proxy_from_url", False),
    ("mirovex.core.proxy.mcp_proxy_local2http", False),
    ("mirovex.core.split_define", True),
    ("mirovex.core.split_define.decorators", False),
    ("mirovex.core.split_define.yaml_mcp", False),
    ("mirovex.core.tools", True),
    ("mirovex.core.tools.http_tool", True),
    ("mirovex.core.tools.http_tool.api_tool", False),
    ("mirovex.core.tools.http_tool.parser", False),
    ("mirovex.core.tools.http_tool.ssrf_proxy", False),
    ("mirovex.core.tools.http_tool.tool_bundle", False),
    ("mirovex.core.tools.http_tool.tool_entities", False),
    ("mirovex.core.tools.mcp_tool", True),
    ("mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage", False),
    ("mirovex.core.tools.mcp_tool.mcp_tool_manager", False),
    ("mirovex.mcp_instance", False),
    ("mirovex.utils", True),
    ("mirovex.utils.cli_utils", False),
    ("mirovex.utils.file_db", False),
]


def location(name, package):
    parts = name.split(".")
    tail = parts + ["__init__"] if package else parts
    return os.path.join(EXT_DIR, *tail) + ".py"


def run_python(code, *, path=None, env_extra=None, check=True):
    """Runs code in a fresh interpreter; returns the JSON it prints last."""
    env = dict(os.environ)
    env.pop("YAML_MCP_PATH", None)
    if path is not None:
        env["PYTHONPATH"] = os.pathsep.join(path)
    env.update(env_extra or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stderr}")
    return proc


def last_json(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_package_attributes():
    assert mirovex.__version__ == "0.1.1"
    assert mirovex.__file__ == location("mirovex", True)
    assert mirovex.__spec__.origin == mirovex.__file__
    assert mirovex.__spec__.has_location is True
    assert mirovex.__path__[0] == os.path.join(EXT_DIR, "mirovex")
    assert mirovex.__spec__.submodule_search_locations is mirovex.__path__
    assert mirovex.__package__ == "mirovex"
    assert mirovex.__cached__ is None
    assert mirovex.__doc__ is None
    assert type(mirovex.__loader__).__name__ == "module_table_loader"
    assert mirovex.__spec__.loader is mirovex.__loader__


@pytest.mark.parametrize("name,package", TABLE)
def test_find_spec_before_import_gives_the_location(name, package):
    spec = importlib.util.find_spec(name)
    assert spec.origin == location(name, package)
    assert (spec.submodule_search_locations is not None) == package
    loader = spec.loader
    assert getattr(loader, "__name__", type(loader).__name__) == "module_table_loader"


def test_loader_answers_over_the_table():
    loader = type(mirovex.__loader__)
    assert loader.is_package("mirovex.core") is True
    assert loader.is_package("mirovex.cli.main") is False
    assert loader.is_package("mirovex.nothing") is None
    assert loader.find_spec("mirovex.nothing") is None
    assert loader.find_spec("json") is None
    assert list(loader.find_distributions()) == []
    assert isinstance(loader.get_code("mirovex.cli.main"), types.CodeType)
    assert loader.find_module("mirovex.core") is loader
    assert loader.find_module("mirovex.nothing") is None


def test_iter_modules_of_a_bound_loader():
    core_loader = mirovex.__loader__.sys_path_hook(os.path.join(EXT_DIR, "mirovex", "core"))
    assert core_loader.iter_modules("p.") == [
        ("p.base", True), ("p.composition", True), ("p.openapi", True),
        ("p.proxy", True), ("p.split_define", True), ("p.tools", True),
    ]
    assert type(mirovex.__loader__)().iter_modules("") == []


def test_path_hook_refuses_other_directories(tmp_path):
    hook = type(mirovex.__loader__).sys_path_hook
    assert hook(os.path.join(EXT_DIR, "mirovex")).iter_modules("")[0] == ("cli", True)
    with pytest.raises(ImportError):
        hook(str(tmp_path))


def test_sub_package_without_code():
    import mirovex.core

    assert not hasattr(mirovex.core, "__file__")
    assert mirovex.core.__spec__.origin == location("mirovex.core", True)
    assert mirovex.core.__spec__.has_location is False
    assert mirovex.core.__spec__.submodule_search_locations == []
    assert list(mirovex.core.__path__)[0] == os.path.join(EXT_DIR, "mirovex", "core")
    assert type(mirovex.core.__path__).__name__ == "_NamespacePath"
    assert mirovex.core.__package__ == "mirovex.core"


def test_unknown_name_below_the_package():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("mirovex.not_a_module")


def test_meta_path_position_and_single_registration():
    proc = run_python("""
        import json, sys, importlib.machinery as m
        std = [m.BuiltinImporter, m.FrozenImporter, m.PathFinder]
        sys.meta_path[:] = std
        import mirovex
        first = [type(f).__name__ for f in sys.meta_path]
        del sys.modules["mirovex"]
        import mirovex
        second = sum(type(f).__name__ == "module_table_loader" for f in sys.meta_path)
        hooks = sum("sys_path_hook" in repr(h) for h in sys.path_hooks)
        print(json.dumps([first.index("module_table_loader"), len(first), second, hooks]))
    """)
    assert last_json(proc) == [2, 4, 1, 1]

    proc = run_python("""
        import json, sys, importlib.machinery as m
        # The package body's own dependencies need the built-in importers.
        import fastmcp, mcp.server.fastmcp, yaml
        sys.meta_path[:] = [m.PathFinder]
        import mirovex
        print(json.dumps([getattr(f, "__name__", type(f).__name__) for f in sys.meta_path]))
    """)
    assert last_json(proc) == ["PathFinder", "module_table_loader"]


def test_source_file_at_a_location_is_not_executed(tmp_path):
    # A copy of the extension whose package directory holds source files.
    shutil.copy(EXT_FILE, tmp_path)
    marker = tmp_path / "executed"
    for rel in ("mirovex/core/__init__.py", "mirovex/cli/main.py", "mirovex/cli/__init__.py"):
        f = tmp_path / rel
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text(f"open({str(marker)!r}, 'a').write({rel!r})\n")
    proc = run_python("""
        import json, mirovex.core
        try:
            import mirovex.cli.main
        except ImportError:
            pass
        print(json.dumps(mirovex.core.__spec__.origin))
    """, path=[str(tmp_path)])
    assert last_json(proc) == str(tmp_path / "mirovex" / "core" / "__init__.py")
    assert not marker.exists()


def test_iter_modules_without_a_package_directory(tmp_path):
    shutil.copy(EXT_FILE, tmp_path)
    proc = run_python("""
        import json, pkgutil, mirovex
        print(json.dumps([[m.name, m.ispkg] for m in pkgutil.iter_modules(mirovex.__path__)]))
    """, path=[str(tmp_path)])
    assert last_json(proc) == [["cli", True], ["core", True], ["mcp_instance", False], ["utils", True]]


def test_rerooted_under_a_longer_name(tmp_path):
    outer = tmp_path / "outer"
    outer.mkdir()
    (outer / "__init__.py").write_text("")
    shutil.copy(EXT_FILE, outer)
    proc = run_python("""
        import json, importlib.util
        import outer.mirovex
        import outer.mirovex.core.tools
        spec = importlib.util.find_spec("outer.mirovex.cli.main")
        print(json.dumps([outer.mirovex.__name__, outer.mirovex.__file__,
                          outer.mirovex.core.tools.__name__, outer.mirovex.core.tools.__package__,
                          outer.mirovex.core.tools.__spec__.origin, spec.origin,
                          importlib.util.find_spec("outer.mirovex.nothing") is None]))
    """, path=[str(tmp_path)])
    name, file, tools, tools_pkg, tools_origin, main_origin, missing = last_json(proc)
    assert name == "outer.mirovex"
    assert file == str(outer / "mirovex" / "__init__.py")
    assert tools == tools_pkg == "outer.mirovex.core.tools"
    assert tools_origin == str(outer / "mirovex" / "core" / "tools" / "__init__.py")
    assert main_origin == str(outer / "mirovex" / "cli" / "main.py")
    assert missing


def test_extension_files_beside_a_served_package(tmp_path):
    probe = importlib.util.find_spec("mirovex_runtime_probe")
    assert probe is not None, (
        "the runtime probe extension mirovex_runtime_probe is not installed: build mirovex with "
        "-Ccmake.define.MIROVEX_BUILD_PROBE=ON (tools/dev-venv.sh and tools/test.sh do)")
    shutil.copy(probe.origin, tmp_path)
    (tmp_path / ("broken" + SUFFIX)).write_bytes(b"not a shared library")
    proc = run_python(f"""
        import json, mirovex
        mirovex.__path__.append({str(tmp_path)!r})
        import mirovex.mirovex_runtime_probe as p
        ok = p.make_add({{"__name__": "m"}})(1) == 3
        try:
            import mirovex.broken
        except ImportError as e:
            err = type(e).__name__
        print(json.dumps([ok, p.__name__, err]))
    """)
    assert last_json(proc) == [True, "mirovex.mirovex_runtime_probe", "ImportError"]


def test_file_guard_keeps_the_location():
    proc = run_python("""
        import json, types
        import mirovex
        m = types.ModuleType("m")
        m.__spec__ = "dropped"          # the first module assignment after the import
        first = m.__spec__
        m.__spec__ = "kept"
        print(json.dumps([first, m.__spec__, mirovex.__file__.endswith("/mirovex/__init__.py")]))
    """)
    assert last_json(proc) == [None, "kept", True]


def test_get_code_runs_the_body_as_a_program():
    # What runpy does with the code object: execute it in a fresh namespace
    # whose __loader__ and __spec__ name the module.
    loader = type(mirovex.__loader__)
    ns = {"__name__": "__main__", "__loader__": loader, "__spec__": importlib.util.find_spec("mirovex")}
    exec(loader.get_code("mirovex"), ns)
    assert ns["__version__"] == "0.1.1"
    with pytest.raises(ImportError):
        loader.get_code("mirovex.nothing")


# ---------------------------------------------------------------- odd names and paths

@pytest.mark.parametrize("name", ["\udcff", "\ud800", "mirovex.\udcff", "mirovex.core.\ud800x",
                                  "mirovex.utils.a\udc80", "\udcff.mirovex", "données", "mirovex.données"])
def test_module_names_without_an_entry_are_not_found(name):
    # The finder sits in sys.meta_path and sees every import of the process.
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module(name)
    assert name.startswith(info.value.name)  # the first missing package or module
    loader = type(mirovex.__loader__)
    assert loader.find_spec(name) is None
    assert loader.is_package(name) is None
    assert loader.get_resource_reader(name) is None
    with pytest.raises(ImportError) as info:
        loader.get_code(name)
    assert str(info.value) == f"module_table_loader has no module {name}"
    with pytest.raises(ImportError) as info:
        loader.exec_module(types.ModuleType(name))
    assert str(info.value) == f"module_table_loader cannot execute module '{name}'"


def _interpreter_loads_extensions_from(directory):
    # Some CPython releases (3.12.1 among them) fail with UnicodeEncodeError
    # before they even open an extension file whose path has no UTF-8 form.
    # Ask the interpreter itself with one of its own extension files, copied
    # under a name that has no init function: any other error means it got as
    # far as the file.
    import _bisect, _imp
    stdlib_ext = getattr(_bisect, "__file__", None)
    if stdlib_ext is None:
        return True
    probe = os.path.join(directory, "no_such_module" + SUFFIX)
    shutil.copy(stdlib_ext, probe)
    try:
        _imp.create_dynamic(importlib.util.spec_from_file_location("no_such_module", probe))
    except UnicodeEncodeError:
        return False
    except ImportError:
        pass
    finally:
        os.remove(probe)
    return True


@pytest.mark.parametrize("directory", [b"\xff\xfe", "données".encode(), b"sp ace"])
def test_installed_in_a_directory_of_any_name(tmp_path, directory):
    # POSIX directory names are bytes; the interpreter decodes them with
    # surrogateescape, and so do the package's locations.
    site = os.path.join(os.fsencode(str(tmp_path)), directory)
    os.mkdir(site)
    site_text = os.fsdecode(site)
    if not _interpreter_loads_extensions_from(site_text):
        pytest.skip(f"CPython {sys.version.split()[0]} cannot load any extension from {site_text!r}")
    shutil.copy(EXT_FILE, site_text)
    proc = run_python("""
        import json, importlib.util, mirovex, mirovex.core, mirovex.utils.cli_utils as c
        print(json.dumps([mirovex.__file__, mirovex.__path__[0], list(mirovex.core.__path__)[0],
                          importlib.util.find_spec("mirovex.cli.main").origin, c.__file__]))
    """, path=[site_text])
    package = os.path.join(site_text, "mirovex")
    assert last_json(proc) == [
        os.path.join(package, "__init__.py"), package, os.path.join(package, "core"),
        os.path.join(package, "cli", "main.py"), os.path.join(package, "utils", "cli_utils.py"),
    ]


SUBINTERPRETER = """
    import json, sys
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        import _interpreters as interpreters
    import _testcapi

    REFUSED = "mirovex does not support sub-interpreters: import it in the main interpreter only"

    def in_subinterpreter(kind):
        # The two kinds: one created by the interpreters module (isolated
        # from 3.12 on), and one with the settings of the C API's
        # Py_NewInterpreter, the kind that embedding applications make.
        code = "import mirovex"
        if kind == "interpreters":
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, code)
            except interpreters.RunFailedError as e:
                return str(e)
            finally:
                interpreters.destroy(interp)
            return "imported"
        return _testcapi.run_in_subinterp(code)

    results = []
    for step in sys.argv[1].split(","):
        if step == "main":
            import mirovex, mirovex.core.tools.http_tool.parser
            results.append(mirovex.__version__)
        else:
            results.append(in_subinterpreter(step))
    print(json.dumps([REFUSED] + results))
"""


@pytest.mark.parametrize("order", ["interpreters,main,interpreters", "legacy,main,legacy"])
def test_sub_interpreters_are_refused(order):
    # Bounded: an import that deadlocks fails the test by its time-out.
    env = dict(os.environ)
    env.pop("YAML_MCP_PATH", None)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(SUBINTERPRETER), order], capture_output=True,
                          text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    refused, *results = json.loads(proc.stdout.strip().splitlines()[-1])
    if order.startswith("legacy"):
        # The C API reports a failure as -1 and prints the traceback.
        assert results == [-1, "0.1.1", -1]
        assert proc.stderr.count(f"ImportError: {refused}") == 2, proc.stderr
    else:
        # The interpreters module reports the error's type and text
        # ("ImportError: ..." or "<class 'ImportError'>: ...", by version).
        assert results[1] == "0.1.1"
        for failure in results[0], results[2]:
            assert "ImportError" in failure and failure.endswith(f": {refused}"), failure
