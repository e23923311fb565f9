import inspect
import json
import os
import sys

import pytest

from mirovex.utils import cli_utils
from mirovex.utils.cli_utils import load_template_module, parse_key_value_args


def test_module_names_and_signatures():
    assert [n for n in vars(cli_utils) if not n.startswith("__")] == [
        "typer", "os", "sys", "importlib", "Optional", "List", "parse_key_value_args", "load_template_module"]
    assert parse_key_value_args.__doc__ == "Parse key=value arguments from command line."
    assert load_template_module.__doc__ == "Load a template module from plover_templates directory."
    assert str(inspect.signature(parse_key_value_args)) == "(args: List[str]) -> dict"
    assert list(inspect.signature(load_template_module).parameters) == ["template_name"]


def test_parse_key_value_args_table():
    words = ["port=8000", "name=abc", "name2='abc'", "debug=True", "items=[1, 2]", "empty=", "flag",
             "a=b=c", "=5", "x=  7\t", "n=len('abc')", "m=sys", "t=(1, 'a')", "d={'k': None}", "neg=-1.5"]
    result = parse_key_value_args(words)
    assert result == {"port": 8000, "name": "abc", "name2": "abc", "debug": True, "items": [1, 2], "empty": "",
                      "a": "b=c", "": 5, "x": 7, "n": "len('abc')", "m": "sys", "t": (1, "a"),
                      "d": {"k": None}, "neg": -1.5}
    assert "flag" not in result


@pytest.mark.parametrize(
    "value",
    ["__import__('os').system('touch pwned')", "open('pwned', 'w')", "exec('x=1')", "9**9**9",
     "[i for i in range(3)]", "lambda: 1"],
)
def test_values_never_run_code(value, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert parse_key_value_args([f"v={value}"]) == {"v": value}
    assert not (tmp_path / "pwned").exists()


def test_later_word_replaces_value_keeps_position_and_iterables():
    assert list(parse_key_value_args(iter(["x=1", "y=2", "x=3"])).items()) == [("x", 3), ("y", 2)]
    deep = "[" * 10000 + "]" * 10000
    assert parse_key_value_args([f"deep={deep}"]) == {"deep": deep}


@pytest.mark.parametrize("args", [5, ["ok=1", 7]])
def test_non_text_words_raise(args):
    with pytest.raises(TypeError):
        parse_key_value_args(args)


@pytest.fixture
def clean_path():
    saved_path, saved_modules = list(sys.path), dict(sys.modules)
    yield
    sys.path[:] = saved_path
    for name in set(sys.modules) - set(saved_modules):
        del sys.modules[name]
    for name, mod in saved_modules.items():
        sys.modules[name] = mod


def test_load_template_from_working_directory(tmp_path, monkeypatch, clean_path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "report_tpl.py").write_text("VALUE = 41 + 1\n")
    while os.getcwd() in sys.path:
        sys.path.remove(os.getcwd())
    mod = load_template_module("report_tpl")
    assert mod.VALUE == 42 and mod.__name__ == "report_tpl"
    assert sys.modules["report_tpl"] is mod
    assert sys.path[0] == os.getcwd()
    again = load_template_module("report_tpl.py")  # the extension is not added twice
    assert again is not mod and sys.modules["report_tpl"] is again


def test_load_template_from_package_directory(tmp_path, monkeypatch, clean_path):
    monkeypatch.chdir(tmp_path)
    # The second place searched is "<folder of cli_utils>/../<file>"; the
    # operating system resolves it only when that folder exists, so the
    # install provides it.
    utils_dir = os.path.dirname(cli_utils.__file__)
    assert os.path.isdir(utils_dir)
    package_dir = os.path.abspath(os.path.join(utils_dir, ".."))
    target = os.path.join(package_dir, "zz_template_probe.py")
    with open(target, "w") as f:
        f.write("WHERE = 'package'\n")
    try:
        assert load_template_module("zz_template_probe").WHERE == "package"
        (tmp_path / "zz_template_probe.py").write_text("WHERE = 'cwd'\n")
        assert load_template_module("zz_template_probe").WHERE == "cwd"
    finally:
        os.remove(target)


def test_template_replaces_module_of_same_name_and_errors(tmp_path, monkeypatch, clean_path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "json.py").write_text("SHADOW = True\n")
    mod = load_template_module("json")
    assert sys.modules["json"] is mod and mod.SHADOW
    sys.modules["json"] = json
    with pytest.raises(FileNotFoundError) as info:
        load_template_module("nowhere_at_all")
    assert str(info.value) == "Template nowhere_at_all not found in plover_templates"
    (tmp_path / "broken_tpl.py").write_text("raise RuntimeError('boom')\n")
    with pytest.raises(RuntimeError, match="boom"):
        load_template_module("broken_tpl")
    assert "broken_tpl" in sys.modules


# ---------------------------------------------------------------- odd text

ODD = ["\ud800", "\udcff", "a\udc80b", "données", "日本語", "\U0001F600", "{x}"]


def reference_parse(words):
    """The same parse in Python's own string handling."""
    import ast

    result = {}
    for arg in words:
        if "=" not in arg:
            continue
        key, value = arg.split("=", 1)
        try:
            result[key] = ast.literal_eval(value)
        except BaseException:
            result[key] = value
    return result


@pytest.mark.parametrize("text", ODD)
def test_key_value_words_with_odd_text(text):
    words = [f"{text}={text}", f"k={text}", f"q='{text}'", text, f"n{text}=1", f"{text}=[1, '{text}']"]
    result = parse_key_value_args(words)
    assert result == reference_parse(words)
    assert list(result) == list(reference_parse(words))
    assert result["k"] == text  # no literal: the raw text, exactly


@pytest.mark.parametrize("text", ["\ud800", "\udcff", "données", "{x}"])
def test_missing_template_message_keeps_the_name(text, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    with pytest.raises(FileNotFoundError) as info:
        load_template_module(f"tpl {text}")
    assert info.value.args == (f"Template tpl {text} not found in plover_templates",)


@pytest.mark.parametrize("text", ["\udcff", "données", "日本"])
def test_template_in_an_odd_directory_and_name(text, tmp_path, monkeypatch):
    directory = os.path.join(str(tmp_path), text)
    os.mkdir(directory)
    with open(os.path.join(directory, f"tpl_{text}.py"), "w", encoding="utf-8") as f:
        f.write("VALUE = 'loaded'\n")
    monkeypatch.chdir(directory)
    monkeypatch.setattr(sys, "path", list(sys.path))
    name = f"tpl_{text}"
    try:
        module = load_template_module(name)
        assert module.VALUE == "loaded"
        assert module.__file__ == os.path.join(directory, name + ".py")
        assert sys.modules[name] is module
        assert sys.path[0] == directory
    finally:
        sys.modules.pop(name, None)
