"""The models made directly stay alike the validated ones after the models are changed at run time.

Each row changes what a class call of MultilingualText, ToolParameter or ApiToolBundle consults (the
validator, the configuration, fields and their defaults, the enumerations, an `__init__`), in a
process of its own, then parses generated documents both ways (see test_direct_models) and compares
everything. The parser must notice the change and let pydantic build what it no longer knows how to
build.
"""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# What each row runs before the comparison, with the models in scope.
CHANGES = {
    "str_to_upper, rebuilt": """
        MultilingualText.model_config |= {"str_to_upper": True}
        MultilingualText.model_rebuild(force=True)
    """,
    "str_strip_whitespace, rebuilt": """
        ToolParameter.model_config["str_strip_whitespace"] = True
        ToolParameter.model_rebuild(force=True)
        MultilingualText.model_config["str_strip_whitespace"] = True
        MultilingualText.model_rebuild(force=True)
    """,
    "str_max_length, rebuilt": """
        ApiToolBundle.model_config["str_max_length"] = 3
        ApiToolBundle.model_rebuild(force=True)
    """,
    "extra allowed, rebuilt": """
        ToolParameter.model_config["extra"] = "allow"
        ToolParameter.model_rebuild(force=True)
    """,
    "strict, rebuilt": """
        ToolParameter.model_config["strict"] = True
        ToolParameter.model_rebuild(force=True)
    """,
    "use_enum_values, rebuilt": """
        ToolParameter.model_config["use_enum_values"] = True
        ToolParameter.model_rebuild(force=True)
    """,
    "str_min_length, rebuilt": """
        MultilingualText.model_config["str_min_length"] = 1
        MultilingualText.model_rebuild(force=True)
    """,
    "model_post_init added, rebuilt": """
        def model_post_init(self, context):
            self.__dict__["llm_description"] = "set after init"
        ToolParameter.model_post_init = model_post_init
        ToolParameter.__pydantic_post_init__ = "model_post_init"
        ToolParameter.model_rebuild(force=True)
    """,
    "a new field default, rebuilt": """
        ToolParameter.model_fields["placeholder"].default = MultilingualText(en_US="p")
        ToolParameter.model_rebuild(force=True)
    """,
    "a field alias, rebuilt": """
        field = ApiToolBundle.model_fields["summary"]
        field.alias = field.validation_alias = "short"
        ApiToolBundle.model_rebuild(force=True)
    """,
    "another validator": """
        class Upper(MultilingualText):
            model_config = {"str_to_upper": True}
        MultilingualText.__pydantic_validator__ = Upper.__pydantic_validator__
    """,
    "BaseModel.__init__ patched": """
        base_init = pydantic.BaseModel.__init__
        def __init__(self, /, **data):
            base_init(self, **{k: v.upper() if type(v) is str else v for k, v in data.items()})
        pydantic.BaseModel.__init__ = __init__
    """,
    "BaseModel.__init__ code replaced": """
        def __init__(self, /, **data):
            validated_self = self.__pydantic_validator__.validate_python(
                {k: v.upper() if type(v) is str else v for k, v in data.items()}, self_instance=self)
        pydantic.BaseModel.__init__.__code__ = __init__.__code__
    """,
    "frozen in place": """
        ToolParameter.model_config["frozen"] = True
    """,
    "validate_assignment in place, with a validator that changes values": """
        class Upper(ToolParameter):
            model_config = {"str_to_upper": True, "use_enum_values": True}
        ToolParameter.__pydantic_validator__ = Upper.__pydantic_validator__
        ToolParameter.model_config["validate_assignment"] = True
    """,
    "the parameter-type enumeration replaced, field rebuilt": """
        New = enum.Enum("ToolParameterType", [(m.name, m.value) for m in ToolParameter.ToolParameterType],
                        type=str, module=ToolParameter.__module__, qualname="ToolParameter.ToolParameterType")
        ToolParameter.ToolParameterType = New
        ToolParameter.model_fields["type"].annotation = New
        ToolParameter.model_rebuild(force=True)
    """,
    "the parameter-form enumeration replaced, field rebuilt": """
        New = enum.Enum("ToolParameterForm", [(m.name, m.value) for m in ToolParameter.ToolParameterForm],
                        module=ToolParameter.__module__, qualname="ToolParameter.ToolParameterForm")
        ToolParameter.ToolParameterForm = New
        ToolParameter.model_fields["form"].annotation = New
        ToolParameter.model_rebuild(force=True)
    """,
}

CHECK = """
    import enum, sys
    sys.path[:0] = [{here!r}, {tests!r}]
    import pydantic
    from hypothesis import HealthCheck, given, settings
    import copy
    from test_direct_models import PLAIN, P, ApiToolBundle, MultilingualText, ToolParameter, assert_parsed_alike, documents

    # Used before it changes, as a server would have used it.
    P.parse_openapi_to_tool_bundle(copy.deepcopy(PLAIN))
{change}

    assert_parsed_alike(P.parse_openapi_to_tool_bundle, PLAIN)

    @settings(max_examples={examples}, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
    @given(documents)
    def check(document):
        assert_parsed_alike(P.parse_openapi_to_tool_bundle, document)

    check()
    print("alike")
"""


def run_check(change, examples=60):
    code = textwrap.dedent(CHECK).format(here=HERE, tests=os.path.dirname(HERE), examples=examples,
                                         change=textwrap.indent(textwrap.dedent(change), "    "))
    env = dict(os.environ)
    env.pop("YAML_MCP_PATH", None)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=600)


@pytest.mark.parametrize("change", list(CHANGES))
def test_direct_models_follow_run_time_changes(change):
    done = run_check(CHANGES[change])
    assert done.returncode == 0 and done.stdout.strip().endswith("alike"), done.stderr[-4000:]


NORMAL_USE = """
    from test_direct_models import validations
    import copy, pickle
    bundles = P.parse_openapi_to_tool_bundle(copy.deepcopy(PLAIN))
    for model in bundles + bundles[0].parameters + [bundles[0].parameters[0].label]:
        model.model_dump(); model.model_dump_json(); copy.deepcopy(model); pickle.loads(pickle.dumps(model))
        type(model).model_json_schema(); type(model).model_validate(model.model_dump())
        type(model).model_construct(); pydantic.TypeAdapter(type(model)).validate_python(model)
    class Sub(ToolParameter):
        pass
    result, seen = validations(P.parse_openapi_to_tool_bundle, copy.deepcopy(PLAIN))
    assert result[0] == "value" and seen == [], seen
"""


def test_ordinary_use_keeps_the_direct_path():
    # Dumping, copying, pickling, schemas, validation and subclasses change nothing the path relies on.
    done = run_check(NORMAL_USE, examples=5)
    assert done.returncode == 0 and done.stdout.strip().endswith("alike"), done.stderr[-4000:]


def test_parameter_types_follow_the_enumeration_on_the_class(monkeypatch):
    """The parser looks the enumeration up on ToolParameter when it maps a type, as Python code would."""
    import enum

    from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P
    from mirovex.core.tools.http_tool.tool_entities import ToolParameter

    old = ToolParameter.ToolParameterType
    assert P._get_tool_parameter_type({"type": "integer"}) is old.NUMBER
    new = enum.Enum("ToolParameterType", [(m.name, m.value) for m in old], type=str,
                    module=ToolParameter.__module__, qualname="ToolParameter.ToolParameterType")
    monkeypatch.setattr(ToolParameter, "ToolParameterType", new)
    assert P._get_tool_parameter_type({"type": "integer"}) is new.NUMBER
    assert P._get_property_type_flag("int") is new.INT
    assert P._get_property_type_flag(None) is new.STRING
    document = {"info": {}, "servers": [{"url": "http://h"}], "paths": {"/p": {"post": {"requestBody": {"content": {
        "application/json": {"schema": {"properties": {"a": {"type": "integer"}, "b": {"type": "int"}}}}}}}}}}
    (bundle,) = P.parse_openapi_to_tool_bundle(document)
    # The type a parameter is given after construction is a member of the enumeration the class has now.
    assert bundle.parameters[0].type is new.NUMBER
    monkeypatch.setattr(ToolParameter, "ToolParameterType", old)
    assert P._get_tool_parameter_type({"type": "integer"}) is old.NUMBER
