"""The parser makes MultilingualText, ToolParameter and ApiToolBundle directly where their values are plain.

Those objects must not be told apart from the ones pydantic's validation makes: every generated
document is parsed twice, once as the package does it and once with each model's __init__ wrapped
(which makes the parser call the class and so validate), and the two results, the documents and
the warning dicts are compared: types, __dict__ (keys in order, values of the same type), fields
set, extra and private values, ==, repr, model_dump, copies, pickles, and the exception raised.
"""
import contextlib
import copy
import json
import pickle
import sys

import pydantic
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from mirovex.core.tools.http_tool import parser as parser_module
from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P
from mirovex.core.tools.http_tool.tool_bundle import ApiToolBundle
from mirovex.core.tools.http_tool.tool_entities import MultilingualText, ToolParameter

MODELS = (MultilingualText, ToolParameter, ApiToolBundle)


@contextlib.contextmanager
def validated():
    """Every model made through its class call, with pydantic's validation; yields the call count."""
    calls = {"n": 0}
    saved = MultilingualText.__dict__["__init__"]

    def wrap(init):
        def __init__(self, **data):
            calls["n"] += 1
            init(self, **data)
        return __init__

    MultilingualText.__init__ = wrap(saved)
    ToolParameter.__init__ = wrap(pydantic.BaseModel.__init__)
    ApiToolBundle.__init__ = wrap(pydantic.BaseModel.__init__)
    try:
        yield calls
    finally:
        MultilingualText.__init__ = saved
        del ToolParameter.__init__
        del ApiToolBundle.__init__


def outcome(call, *args):
    try:
        return "value", call(*args)
    except Exception as e:  # noqa: BLE001 - the exception is what is compared
        return "error", (type(e), str(e))


def assert_same(a, b, where="result"):
    """`a` and `b` hold the same values of the same types, in the same order."""
    assert type(a) is type(b), where
    if isinstance(a, (dict, list, set)):
        assert sys.getsizeof(a) == sys.getsizeof(b), where  # the same memory, too
    if isinstance(a, pydantic.BaseModel):
        assert list(a.__dict__) == list(b.__dict__), where
        assert sys.getsizeof(a.__dict__) == sys.getsizeof(b.__dict__), where
        assert sys.getsizeof(a.__pydantic_fields_set__) == sys.getsizeof(b.__pydantic_fields_set__), where
        for key in a.__dict__:
            assert_same(a.__dict__[key], b.__dict__[key], f"{where}.{key}")
        assert a.model_fields_set == b.model_fields_set, where
        assert list(a.__pydantic_fields_set__) == list(b.__pydantic_fields_set__), where
        assert (a.__pydantic_extra__, a.__pydantic_private__) == (b.__pydantic_extra__, b.__pydantic_private__)
        assert a == b and repr(a) == repr(b), where
        assert a.model_dump() == b.model_dump(), where
        for made in (copy.copy, copy.deepcopy, lambda m: m.model_copy(), lambda m: pickle.loads(pickle.dumps(m))):
            ca, cb = made(a), made(b)
            assert ca == a and cb == b, where
            assert ca.model_fields_set == cb.model_fields_set and repr(ca) == repr(cb), where
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]")
    elif isinstance(a, dict):
        assert list(a) == list(b), where
        for key in a:
            assert_same(a[key], b[key], f"{where}[{key!r}]")
    else:
        assert a == b and repr(a) == repr(b), where


def assert_parsed_alike(call, document):
    """`call(document, extra_info, warning)` gives the same both ways."""
    doc_fast, doc_slow = copy.deepcopy(document), copy.deepcopy(document)
    info_fast, info_slow = {"k": 0}, {"k": 0}
    warn_fast, warn_slow = {"k": 0}, {"k": 0}
    fast = outcome(call, doc_fast, info_fast, warn_fast)
    with validated() as calls:
        slow = outcome(call, doc_slow, info_slow, warn_slow)
    assert_same(fast, slow)
    assert_same((doc_fast, info_fast, warn_fast), (doc_slow, info_slow, warn_slow), "document and dicts")
    # The whole graph alike, objects shared with the document included (pickle writes a shared
    # object once).
    assert pickle.dumps((fast, doc_fast, info_fast, warn_fast)) == pickle.dumps((slow, doc_slow, info_slow, warn_slow))
    if slow[0] == "value":
        bundles = slow[1][0] if isinstance(slow[1], tuple) else slow[1]
        assert calls["n"] >= len(bundles)  # the reference did go through validation
    return fast


class Text(str):
    pass


class Number(int):
    pass


ODD_TEXT = ["", "\ud800", "a\udcffb", "\x00", "données", "{name}"]
texts = st.one_of(st.text(max_size=5), st.sampled_from(ODD_TEXT))
plain = st.one_of(st.none(), st.booleans(), st.integers(-(2 ** 70), 2 ** 70),
                  st.floats(allow_nan=False), texts)
# Values whose validation converts, or refuses them.
odd = st.one_of(st.builds(Text, texts), st.builds(Number, st.integers(-5, 5)), st.lists(st.integers(), max_size=2),
                st.dictionaries(st.text(max_size=2), st.integers(), max_size=2))
value = st.one_of(plain, plain, plain, odd)
text_value = st.one_of(texts, texts, value)
type_value = st.one_of(st.sampled_from(["integer", "number", "string", "boolean", "array", "object", "int", "bool",
                                        "float"]), value)

parameter = st.fixed_dictionaries(
    {"name": text_value},
    optional={"in": st.just("query"), "description": text_value, "required": st.one_of(st.booleans(), value),
              "type": type_value,
              "schema": st.fixed_dictionaries({}, optional={"type": type_value, "default": value})})
prop = st.fixed_dictionaries({}, optional={"type": type_value, "description": text_value, "default": value})
schema = st.fixed_dictionaries(
    {"properties": st.dictionaries(st.one_of(texts, st.builds(Text, texts)), prop, max_size=4)},
    optional={"required": st.lists(texts, max_size=3)})
media = st.dictionaries(st.sampled_from(["application/json", "text/plain"]),
                        st.fixed_dictionaries({"schema": schema}), max_size=2)
operation = st.builds(
    lambda op, more: {**op, **more},
    st.fixed_dictionaries({}, optional={
        "parameters": st.lists(parameter, max_size=4),
        "requestBody": st.fixed_dictionaries({"content": media}),
        "responses": st.fixed_dictionaries({"200": st.fixed_dictionaries({"content": media})}),
        "operationId": text_value, "summary": text_value, "description": text_value, "x-extra": value}),
    # Now and then a key that the bundle's Dict[str, Any] refuses or converts.
    st.one_of(st.just({}), st.just({}), st.dictionaries(st.one_of(st.integers(0, 3), st.builds(Text, texts)), value,
                                                         max_size=1)))
# Paths that keep a letter after sanitising, so that no operation id is random.
paths = st.dictionaries(st.sampled_from(["/a", "/b/{id}", "/c.d", "/e\ud800"]),
                        st.dictionaries(st.sampled_from(["get", "post", "put", "trace"]), operation, max_size=3),
                        max_size=3)
documents = st.fixed_dictionaries({
    "info": st.fixed_dictionaries({}, optional={"description": text_value}),
    "servers": st.lists(st.fixed_dictionaries({"url": st.one_of(st.just("http://h"), text_value)}), min_size=1,
                        max_size=2),
    "paths": paths,
})


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents)
def test_direct_models_match_validated_ones(document):
    assert_parsed_alike(P.parse_openapi_to_tool_bundle, document)


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents)
def test_direct_models_match_through_text(document):
    try:
        text = json.dumps(document)
    except (TypeError, ValueError):
        return  # keys or values JSON cannot carry
    assert_parsed_alike(lambda _doc, info, warn: P.auto_parse_to_tool_bundle(text, info, warn), document)


PLAIN = {
    "info": {"description": "d"},
    "servers": [{"url": "http://h"}],
    "paths": {"/p/{id}": {"post": {
        "operationId": "op",
        "parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "integer", "default": 3}},
                       {"name": "q", "in": "query", "description": "Q", "schema": {"default": False}}],
        "requestBody": {"content": {"application/json": {"schema": {
            "required": ["a"], "properties": {"a": {"type": "int", "description": "A", "default": 1.5},
                                              "b": {"type": "boolean", "default": "x"}}}}}},
        "responses": {"200": {"content": {"application/json": {"schema": {"properties": {"r": {}}}}}}},
    }}},
}


def param(**changes):
    document = copy.deepcopy(PLAIN)
    document["paths"]["/p/{id}"]["post"]["parameters"][0].update(changes)
    return document


def operation_with(changes):
    document = copy.deepcopy(PLAIN)
    document["paths"]["/p/{id}"]["post"].update(changes)
    return document


class Label(MultilingualText):
    pass


class Parameter(ToolParameter):
    pass


# (document, module globals to replace, models validated): one model per row goes through pydantic.
FALLBACKS = [
    pytest.param(PLAIN, {}, 0, id="plain values"),
    pytest.param(param(required="yes"), {}, 1, id="required not a bool"),
    pytest.param(param(name=Text("id")), {}, 2, id="name a str subclass: label and parameter"),
    pytest.param(param(description=Text("D")), {}, 2, id="description a str subclass: text and parameter"),
    pytest.param(param(schema={"default": Number(4)}), {}, 1, id="default an int subclass"),
    pytest.param(operation_with({"summary": Text("s")}), {}, 1, id="summary a str subclass"),
    pytest.param(operation_with({7: 1}), {}, 1, id="an operation key not a str"),
    pytest.param(PLAIN, {"MultilingualText": Label}, 15, id="another text class: every text and parameter"),
    pytest.param(PLAIN, {"ToolParameter": Parameter}, 6, id="another parameter class: parameters and bundle"),
]


def validations(call, *args):
    """The outcome of `call(*args)` and the classes of the models that pydantic validated on the way."""
    base_init = pydantic.BaseModel.__init__.__code__
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is base_init:
            seen.append(type(frame.f_locals["self"]))

    sys.setprofile(profile)
    try:
        result = outcome(call, *args)
    finally:
        sys.setprofile(None)
    return result, seen


@pytest.mark.parametrize("document, replaced, expected", FALLBACKS)
def test_only_plain_values_skip_validation(monkeypatch, document, replaced, expected):
    for name, cls in replaced.items():
        monkeypatch.setattr(parser_module, name, cls)
    result, seen = validations(P.parse_openapi_to_tool_bundle, copy.deepcopy(document))
    assert len(seen) == expected, seen
    if not replaced:
        assert_parsed_alike(P.parse_openapi_to_tool_bundle, document)
    if result[0] == "value":
        for bundle in result[1]:
            for p in bundle.parameters + bundle.returns:
                assert type(p) is replaced.get("ToolParameter", ToolParameter)
                assert type(p.label) is replaced.get("MultilingualText", MultilingualText)


@pytest.mark.parametrize("cls, init", [(MultilingualText, MultilingualText.__init__),
                                       (ToolParameter, pydantic.BaseModel.__init__),
                                       (ApiToolBundle, pydantic.BaseModel.__init__)])
def test_patched_init_is_honoured(cls, init):
    seen = []

    def __init__(self, **data):
        seen.append(sorted(data))
        init(self, **data)

    saved = cls.__dict__.get("__init__")
    cls.__init__ = __init__
    try:
        P.parse_openapi_to_tool_bundle(copy.deepcopy(PLAIN))
    finally:
        if saved is None:
            del cls.__init__
        else:
            cls.__init__ = saved
    assert len(seen) == {MultilingualText: 10, ToolParameter: 5, ApiToolBundle: 1}[cls]
    # Restored, the models are made directly again.
    assert validations(P.parse_openapi_to_tool_bundle, copy.deepcopy(PLAIN))[1] == []
