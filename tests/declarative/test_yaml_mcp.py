"""YAMLMCP: the descriptions file, the constructor and the model decorator."""
import gc
import inspect
import textwrap
import warnings
from typing import Annotated

import pytest
import yaml
from fastmcp import FastMCP
from pydantic import BaseModel, Field

from mirovex.core.split_define import yaml_mcp
from mirovex.core.split_define.yaml_mcp import YAMLMCP

NOT_FOUND = "YAML 配置文件未找到: "
DOC = ("\n    完全基于 descriptions.yaml 配置的 MCP 服务器实现。"
       "\n    提供简洁的 @mcp.tool / @mcp.resource / @mcp.prompt / @mcp.model 装饰器。\n    ")


def write(tmp_path, text, name="descriptions.yaml"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return str(path)


class Recording(FastMCP):
    """Sits between YAMLMCP and FastMCP in the MRO and records the call."""

    def __init__(self, *args, **kwargs):
        self.seen = (args, list(kwargs.items()), dict(self.desc))
        super().__init__(**{k: v for k, v in kwargs.items() if k in ("name", "instructions", "version")})


class Probe(YAMLMCP, Recording):
    pass


def test_class_shape():
    assert YAMLMCP.__bases__ == (FastMCP,)
    assert YAMLMCP.__doc__ == DOC
    own = [n for n, v in vars(YAMLMCP).items() if inspect.isfunction(v)]
    assert own == ["__init__", "get_field_description", "model_field_description"]
    assert str(inspect.signature(YAMLMCP.__init__)) == "(self, yaml_path: str = 'descriptions.yaml', *args, **kwargs)"
    assert str(inspect.signature(YAMLMCP.get_field_description)) == (
        "(self, model_name: str, field_name: str) -> str")
    assert str(inspect.signature(YAMLMCP.model_field_description)) == "(self, model_class: type) -> type"
    names = [n for n in vars(yaml_mcp) if not n.startswith("__")]
    assert names == ["os", "yaml", "BaseModel", "Field", "FastMCP", "create_tool_decorator",
                     "create_resource_decorator", "create_prompt_decorator", "YAMLMCP"]


def test_no_file_gives_the_empty_configuration():
    server = YAMLMCP(yaml_path=None)
    assert (server.name, server.instructions, server.desc) == ("YAMLMCP Server", "", {})
    attributes = list(vars(server))
    assert attributes[0] == "desc"  # set before the toolkit's constructor
    assert attributes[-4:] == ["tool", "resource", "prompt", "model"]
    assert server.model == server.model_field_description
    assert server.model.__self__ is server
    assert server.tool.__qualname__ == "create_tool_decorator.<locals>.tool"
    assert server.resource.__qualname__ == "create_resource_decorator.<locals>.resource"
    assert server.prompt.__qualname__ == "create_prompt_decorator.<locals>.prompt"


def test_default_path_is_looked_up_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        YAMLMCP()
    assert str(info.value) == NOT_FOUND + "descriptions.yaml"
    write(tmp_path, "server: {name: Here}\n")
    assert YAMLMCP().name == "Here"


@pytest.mark.parametrize("path", ["", "missing.yaml", "/nowhere/at/all.yaml"])
def test_missing_file(path):
    with pytest.raises(FileNotFoundError) as info:
        YAMLMCP(yaml_path=path)
    assert str(info.value) == NOT_FOUND + path
    assert info.value.args == (NOT_FOUND + path,)


@pytest.mark.parametrize("text", ["", "# only a comment\n", "null\n", "false\n", "0\n", "''\n", "[]\n", "{}\n"])
def test_falsy_documents_give_the_empty_configuration(tmp_path, text):
    server = YAMLMCP(write(tmp_path, text))
    assert server.desc == {} and type(server.desc) is dict
    assert (server.name, server.instructions) == ("YAMLMCP Server", "")


@pytest.mark.parametrize("text", ["- a\n- b\n", "just text\n", "true\n", "3\n"])
def test_true_non_mapping_top_level(tmp_path, text):
    with pytest.raises(AttributeError):
        Probe(write(tmp_path, text))


@pytest.mark.parametrize(
    "text, name, instructions",
    [
        ("server: {name: Only}\n", "Only", ""),
        ("server: {instructions: Do it.}\n", "YAMLMCP Server", "Do it."),
        ("server: {name: N, instructions: I}\n", "N", "I"),
        ("server: {instructions: null}\n", "YAMLMCP Server", None),
    ],
)
def test_server_section(tmp_path, text, name, instructions):
    server = Probe(write(tmp_path, text))
    args, kwargs, _ = server.seen
    assert kwargs == [("name", name), ("instructions", instructions)]


@pytest.mark.parametrize("text", ["server: null\n", "server: [a]\n", "server: text\n"])
def test_server_section_not_a_mapping(tmp_path, text):
    with pytest.raises(AttributeError):
        Probe(write(tmp_path, text))


def test_extra_arguments_reach_the_toolkit_in_order(tmp_path):
    path = write(tmp_path, "server: {name: Ordered}\ntools: {}\n")
    server = Probe(path, "extra", 2, version="1.2", other=True)
    args, kwargs, desc_before = server.seen
    assert args == ("extra", 2)
    assert kwargs == [("name", "Ordered"), ("instructions", ""), ("version", "1.2"), ("other", True)]
    # The file is loaded before the toolkit's constructor runs.
    assert desc_before == {"server": {"name": "Ordered"}, "tools": {}}


@pytest.mark.parametrize("keyword, told", [
    ("name", "the server's name comes from 'server.name'"),
    ("instructions", "the server's instructions come from 'server.instructions'"),
])
def test_name_or_instructions_given_twice(keyword, told, tmp_path, monkeypatch):
    # Refused, saying where they come from.
    with pytest.raises(TypeError) as refused:
        Probe(None, **{keyword: "x"})
    assert str(refused.value) == f"Probe() takes no keyword argument '{keyword}': {told} in the descriptions file"
    # Before the file is looked for: there is none here.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as refused:
        YAMLMCP(**{keyword: "x"})
    assert str(refused.value) == (
        f"YAMLMCP() takes no keyword argument '{keyword}': {told} in the descriptions file descriptions.yaml")
    path = write(tmp_path, "server: {name: Named}\n")
    with pytest.raises(TypeError) as refused:
        YAMLMCP(path, **{keyword: "x"})
    assert str(refused.value) == (
        f"YAMLMCP() takes no keyword argument '{keyword}': {told} in the descriptions file {path}")


def test_null_sections_fail_at_decoration(tmp_path):
    server = YAMLMCP(write(tmp_path, "tools: null\nresources: null\nprompts: [x]\n"))

    def f(x: int) -> int:
        return x

    for decorate in (server.tool, server.resource("data://f"), server.prompt):
        with pytest.raises(AttributeError):
            decorate(f)


def test_unreadable_files_close_before_failing(tmp_path):
    bad_yaml = write(tmp_path, "a: [unclosed\n", "bad.yaml")
    bad_text = tmp_path / "latin1.yaml"
    bad_text.write_bytes("name: caf\xe9\n".encode("latin-1"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        with pytest.raises(yaml.YAMLError):
            YAMLMCP(bad_yaml)
        with pytest.raises(UnicodeDecodeError):
            YAMLMCP(str(bad_text))
        gc.collect()
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]
    with pytest.raises(IsADirectoryError):
        YAMLMCP(str(tmp_path))


def test_sections_are_bound_at_construction(tmp_path):
    server = YAMLMCP(write(tmp_path, "tools:\n  first: {description: First.}\n"))
    server.desc["tools"]["second"] = {"description": "Second."}
    server.desc = {"tools": {"third": {"description": "Third."}}}

    def second(x: int):
        return x

    def third(x: int):
        """Own."""
        return x

    assert server.tool(second).__doc__ == "Second."
    assert server.tool(third).fn.__doc__ == "Own."


def test_non_string_keys_match_nothing(tmp_path):
    server = YAMLMCP(write(tmp_path, "prompts:\n  1: {description: One}\n  true: {description: T}\n"))
    assert server.desc["prompts"] == {1: {"description": "One"}, True: {"description": "T"}}

    def f() -> str:
        return "f"

    with pytest.raises(KeyError):
        server.prompt(f)


# ---------------------------------------------------------------- models

RESPONSES = """
responses:
  Weather:
    city: The city from the file.
    temp: ''
    note: null
  Empty: {}
  Nulled: null
  Counted: 12
"""


@pytest.fixture
def described(tmp_path):
    return YAMLMCP(write(tmp_path, RESPONSES))


def test_get_field_description(described):
    assert described.get_field_description("Weather", "city") == "The city from the file."
    assert described.get_field_description("Weather", "note") is None
    assert described.get_field_description("Weather", "absent") == ""
    assert described.get_field_description("Absent", "city") == ""
    with pytest.raises(AttributeError):
        described.get_field_description("Nulled", "city")
    with pytest.raises(AttributeError):
        described.get_field_description("Counted", "city")


def test_model_rebuilds_the_class_with_descriptions(described):
    class Weather(BaseModel):
        """Weather doc."""
        city: str = Field(description="own city")
        temp: Annotated[float, Field(ge=-100)] = Field(5.0, description="own temp")
        note: "str | None" = None
        tags: list[str] = Field(default_factory=lambda: ["x"], description="own tags")

        def shout(self):
            return self.city.upper()

    original_fields = dict(Weather.model_fields)
    Described = described.model(Weather)
    assert Described is not Weather and Described.__name__ == "Weather"
    assert Described.__bases__ == (BaseModel,)
    assert not issubclass(Described, Weather)
    # The class is made by the three-argument type call; its module is what
    # that call gives a data-model class.
    assert Described.__module__ == type("Other", (BaseModel,), {}).__module__
    assert Described.__doc__ is None and not hasattr(Described, "shout")
    fields = Described.model_fields
    assert list(fields) == ["city", "temp", "note", "tags"]
    assert fields["city"].is_required() and fields["city"].description == "The city from the file."
    assert (fields["temp"].default, fields["temp"].description) == (5.0, "own temp")
    assert (fields["note"].default, fields["note"].description) == (None, None)
    # get_default() without arguments does not call the factory.
    assert Weather.model_fields["tags"].get_default() is None
    assert fields["tags"].default is None and fields["tags"].default_factory is None
    assert Described.__annotations__["note"] == "str | None"
    # Metadata inside Annotated travels with the annotation.
    with pytest.raises(ValueError):
        Described(city="x", temp=-500)
    assert Described(city="Oslo").model_dump() == {"city": "Oslo", "temp": 5.0, "note": None, "tags": None}
    assert Weather.model_fields == original_fields


def test_model_edge_cases(described):
    class Base(BaseModel):
        inherited: int = 1

    class Child(Base):
        own: str = "a"

    with pytest.raises(KeyError) as info:
        described.model(Child)
    assert info.value.args == ("inherited",)

    class Empty(BaseModel):
        pass

    NewEmpty = described.model(Empty)
    assert NewEmpty.__name__ == "Empty" and NewEmpty.model_fields == {}

    class Nulled(BaseModel):
        x: int

    with pytest.raises(AttributeError):
        described.model(Nulled)
    with pytest.raises(AttributeError):
        described.model(int)
    with pytest.raises(TypeError):
        described.model()


def test_model_without_responses_keeps_own_descriptions():
    server = YAMLMCP(yaml_path=None)

    class Item(BaseModel):
        count: int = Field(5, description="how many")

    NewItem = server.model(Item)
    assert NewItem.model_fields["count"].default == 5
    assert NewItem.model_fields["count"].description == "how many"


def test_an_unreferenced_server_is_collected(tmp_path):
    # The decorators hold their server and the server holds its decorators;
    # the collector must still be able to free both.
    import weakref

    server = YAMLMCP(write(tmp_path, "tools: {f: {}}\nprompts: {p: {}}\nresources: {r: {uri: 'data://r'}}\n"))

    @server.tool
    def f(x: int) -> int:
        return x

    @server.prompt
    def p() -> str:
        return "p"

    @server.resource()
    def r() -> str:
        return "r"

    ref = weakref.ref(server)
    del server, f, p, r
    gc.collect()
    assert ref() is None
