import inspect

import pydantic
import pytest

from mirovex.core.tools.http_tool import tool_bundle, tool_entities
from mirovex.core.tools.http_tool.tool_bundle import ApiToolBundle
from mirovex.core.tools.http_tool.tool_entities import MultilingualText, ToolParameter, ToolParameterOption
from support import call_error

PT = ToolParameter.ToolParameterType
PF = ToolParameter.ToolParameterForm


def label(text="x"):
    return MultilingualText(en_US=text, zh_Hans=text)


def test_module_names_and_classes():
    names = [n for n in vars(tool_entities) if not n.startswith("__")]
    assert names == ["Enum", "Optional", "Union", "List", "BaseModel", "Field", "field_validator",
                     "MultilingualText", "ToolParameterOption", "ToolParameter"]
    for cls in (MultilingualText, ToolParameterOption, ToolParameter):
        assert issubclass(cls, pydantic.BaseModel)
        assert cls.__module__ == "mirovex.core.tools.http_tool.tool_entities"
    assert MultilingualText.__doc__.strip() == "Supports multiple languages with fallback to English."
    assert ToolParameterOption.__doc__ == "Option for SELECT type parameters"
    assert ToolParameter.__doc__ == "Defines a parameter for a tool"
    assert not hasattr(tool_entities, "ToolParameterType")
    assert ApiToolBundle.__module__ == "mirovex.core.tools.http_tool.tool_bundle"
    assert tool_bundle.ToolParameter is ToolParameter


@pytest.mark.parametrize(
    "kwargs, zh, en",
    [
        ({"en_US": "hello"}, "hello", "hello"),
        ({"en_US": "hello", "zh_Hans": None}, "hello", "hello"),
        ({"en_US": "hello", "zh_Hans": ""}, "hello", "hello"),
        ({"en_US": "", "zh_Hans": "你好"}, "你好", ""),
        ({"en_US": "hello", "zh_Hans": "你好"}, "你好", "hello"),
    ],
)
def test_multilingual_text_fallback(kwargs, zh, en):
    text = MultilingualText(**kwargs)
    assert (text.zh_Hans, text.en_US) == (zh, en)
    d = text.to_dict()
    assert list(d.items()) == [("zh_Hans", zh), ("en_US", en)]
    # A later assignment is stored as given, without the fallback.
    text.zh_Hans = ""
    assert text.zh_Hans == ""


def test_multilingual_text_requires_english_and_keywords():
    with pytest.raises(pydantic.ValidationError):
        MultilingualText()
    with pytest.raises(pydantic.ValidationError):
        MultilingualText(en_US=5)
    with pytest.raises(TypeError):
        MultilingualText("positional")
    assert list(MultilingualText.model_fields) == ["zh_Hans", "en_US"]


@pytest.mark.parametrize("value, stored", [(7, "7"), (None, "None"), (True, "True"), ("v", "v")])
def test_option_value_to_text(value, stored):
    option = ToolParameterOption(value=value, label=label())
    assert option.value == stored


def test_option_keeps_str_subclass_instance():
    class Tag(str):
        pass

    tag = Tag("a")
    assert ToolParameterOption.transform_id_to_str(tag) is tag
    with pytest.raises(pydantic.ValidationError):
        ToolParameterOption(value="a")


def test_enumerations():
    assert [(m.name, m.value) for m in PT] == [
        ("STRING", "string"), ("NUMBER", "number"), ("BOOLEAN", "boolean"), ("SELECT", "select"),
        ("SECRET_INPUT", "secret-input"), ("FILE", "file"), ("INT", "int"), ("BOOL", "bool"),
        ("FLOAT", "float")]
    assert [(m.name, m.value) for m in PF] == [("SCHEMA", "schema"), ("FORM", "form"), ("LLM", "llm")]
    assert PT.STRING == "string" and isinstance(PT.STRING, str)
    assert PF.LLM != "llm" and not isinstance(PF.LLM, str)
    assert PT.__qualname__ == "ToolParameter.ToolParameterType"
    assert PT.__doc__ == "Supported parameter types"
    assert PF.__doc__ == "When the parameter value should be provided"


def test_tool_parameter_defaults_and_fields():
    p = ToolParameter(name="n", label=label(), type="number", form=PF.LLM)
    assert p.type is PT.NUMBER
    assert (p.human_description, p.placeholder, p.llm_description, p.default, p.min, p.max,
            p.options, p.required) == (None, None, None, None, None, None, None, False)
    assert list(ToolParameter.model_fields) == [
        "name", "label", "human_description", "placeholder", "type", "form", "llm_description",
        "required", "default", "min", "max", "options"]
    assert ToolParameter.model_fields["form"].description == "The form of the parameter, schema/form/llm"
    # Assignment after construction is not validated.
    p.type = "anything"
    assert p.type == "anything"


@pytest.mark.parametrize("default", [[1, 2], {"a": 1}])
def test_tool_parameter_rejects_container_default(default):
    with pytest.raises(pydantic.ValidationError):
        ToolParameter(name="n", label=label(), type=PT.STRING, form=PF.LLM, default=default)


@pytest.mark.parametrize("missing", ["name", "label", "type", "form"])
def test_tool_parameter_required_fields(missing):
    kwargs = dict(name="n", label=label(), type=PT.STRING, form=PF.LLM)
    del kwargs[missing]
    with pytest.raises(pydantic.ValidationError):
        ToolParameter(**kwargs)


@pytest.mark.parametrize("options", [None, []])
def test_simple_instance_without_options(options):
    p = ToolParameter.get_simple_instance("q", "the query", PT.STRING, True, options)
    assert p.options is None
    assert (p.name, p.llm_description, p.type, p.required, p.form) == ("q", "the query", PT.STRING, True, PF.LLM)
    assert p.label.to_dict() == {"zh_Hans": "", "en_US": ""}
    assert p.human_description.to_dict() == {"zh_Hans": "", "en_US": ""}
    assert p.label is not p.human_description


def test_simple_instance_with_options_and_signature():
    p = ToolParameter.get_simple_instance(name="c", llm_description="d", param_type=PT.SELECT,
                                          required=False, options=["red", "blue"])
    assert [(o.value, o.label.en_US, o.label.zh_Hans) for o in p.options] == [
        ("red", "red", "red"), ("blue", "blue", "blue")]
    sig = inspect.signature(ToolParameter.get_simple_instance)
    assert list(sig.parameters) == ["name", "llm_description", "param_type", "required", "options"]
    assert sig.parameters["param_type"].annotation is PT
    assert sig.return_annotation == "ToolParameter"
    assert ToolParameter.get_simple_instance.__doc__.startswith("Create a simple tool parameter.")
    with pytest.raises(TypeError):
        ToolParameter.get_simple_instance("c", "d", PT.SELECT, False, 5)
    with pytest.raises(pydantic.ValidationError):
        ToolParameter.get_simple_instance("c", "d", PT.SELECT, False, [3])


def test_bundle_defaults_and_validation():
    b = ApiToolBundle(server_url="http://h/p", method="get", operation_id="op", openapi={"k": 1})
    assert (b.summary, b.parameters, b.returns, b.author, b.icon) == (None, None, None, "", None)
    assert list(ApiToolBundle.model_fields) == [
        "server_url", "method", "summary", "operation_id", "parameters", "returns", "author", "icon",
        "openapi"]
    assert ApiToolBundle.__doc__.splitlines()[1].strip() == (
        "This class is used to store the schema information of an API based tool,")
    p = ToolParameter(name="n", label=label(), type=PT.STRING, form=PF.LLM)
    b = ApiToolBundle(server_url="u", method="post", operation_id="o", openapi={}, parameters=[p], returns=[])
    assert b.parameters[0] is p and b.returns == []
    for missing in ("server_url", "method", "operation_id", "openapi"):
        kwargs = dict(server_url="u", method="get", operation_id="o", openapi={})
        del kwargs[missing]
        with pytest.raises(pydantic.ValidationError):
            ApiToolBundle(**kwargs)
    with pytest.raises(pydantic.ValidationError):
        ApiToolBundle(server_url="u", method="get", operation_id="o", openapi={}, parameters=[1])


class _Refuses:
    """Options whose truth test fails."""

    def __bool__(self):
        raise RuntimeError("no truth here")

    def __iter__(self):
        return iter(["x"])


def test_simple_instance_passes_on_a_failing_truth_test():
    with pytest.raises(RuntimeError, match="no truth here"):
        ToolParameter.get_simple_instance("c", "d", PT.SELECT, False, _Refuses())


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("c", "d", PT.SELECT), {}),
        (("c", "d", PT.SELECT, False, None, 1), {}),
        (("c",), {"name": "c", "llm_description": "d", "param_type": PT.SELECT, "required": False}),
        (("c", "d", PT.SELECT, False), {"colour": 1}),
    ],
)
def test_simple_instance_bad_calls_fail_as_python_functions_do(args, kwargs):
    fn = ToolParameter.get_simple_instance
    expected = call_error(fn, args, kwargs)
    assert expected is not None
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == expected
