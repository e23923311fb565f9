"""What the package's functions carry is a Python object that any code can change.

A function of the package is a genuine Python function around
`functools.partial(entry, signature, defaults, state)`. The partial is reachable (`__closure__`) and
`partial.__setstate__` replaces what it carries; whatever it is given, a call ends in a result or a
Python exception, never in a crash.
"""
import asyncio
import contextlib
import functools
import inspect
import json

import httpx
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from mirovex import FastMCP, MCPManager
from mirovex.core.tools.http_tool import ssrf_proxy
from mirovex.core.tools.http_tool.api_tool import ApiTool
from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P
from mirovex.core.tools.http_tool.tool_entities import MultilingualText, ToolParameter
from mirovex.utils.cli_utils import parse_key_value_args

DOCUMENT = {
    "info": {"description": "d"},
    "servers": [{"url": "http://127.0.0.1:9"}],
    "paths": {"/p/{id}": {"post": {
        "parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "integer", "default": 3}}],
        "requestBody": {"content": {"application/json": {"schema": {
            "required": ["a"], "properties": {"a": {"type": "int", "description": "A"}}}}}},
        "responses": {"200": {"content": {"application/json": {"schema": {"properties": {"r": {}}}}}}},
    }}},
}

REFUSED = "cannot run: its functools.partial no longer carries the signature, defaults and state it was made with"


def carried(fn):
    """The partial behind a function of the package."""
    fn = getattr(fn, "__func__", fn)
    impl = fn.__closure__[0].cell_contents
    assert isinstance(impl, functools.partial)
    return impl


@pytest.fixture(scope="module")
def bundle():
    return P.parse_openapi_to_tool_bundle(json.loads(json.dumps(DOCUMENT)))[0]


def targets(bundle):
    """(name, function, call): functions of several modules, each with an ordinary call of it."""
    tool = ApiTool(api_bundle=bundle)
    manager = MCPManager(FastMCP("t"))
    return [
        ("parse_openapi", P.parse_openapi_to_tool_bundle, lambda f: f(json.loads(json.dumps(DOCUMENT)))),
        ("auto_parse", P.auto_parse_to_tool_bundle, lambda f: f(json.dumps(DOCUMENT))),
        ("tool_parameter_type", P._get_tool_parameter_type, lambda f: f({"type": "integer"})),
        ("operation_id", P._generate_operation_id, lambda f: f("/a/b", "get")),
        ("resolve", P._resolve_reference, lambda f: f("#/a/b", {"a": {"b": 1}})),
        ("parameter_value", ApiTool.get_parameter_value, lambda f: f({"name": "q"}, {"q": 1})),
        ("body_type", ApiTool._convert_body_property_type, lambda f: f(tool, {"type": "integer"}, "3")),
        ("any_of", ApiTool._convert_body_property_any_of, lambda f: f(tool, {}, "3", [{"type": "integer"}])),
        ("validate", ApiTool.validate_and_parse_response, lambda f: f(tool, httpx.Response(200, text="ok"))),
        ("text_init", MultilingualText.__dict__["__init__"], lambda f: f(MultilingualText.__new__(MultilingualText),
                                                                         en_US="e")),
        ("simple_instance", ToolParameter.get_simple_instance.__func__,
         lambda f: f(ToolParameter, "n", "d", ToolParameter.ToolParameterType.SELECT, True, ["a"])),
        ("key_values", parse_key_value_args, lambda f: f(["a=1", "b='x'"])),
        ("coroutine", MCPManager.get_tools_names, lambda f: asyncio.run(f(manager))),
        ("request", ssrf_proxy.get, lambda f: f("http://127.0.0.1:9/", max_retries=0)),
    ]


@contextlib.contextmanager
def carrying(fn, func=None, args=None):
    """`fn`'s partial carries `func` and `args` in place of its own while the block runs."""
    impl = carried(fn)
    saved = impl.__reduce__()[2]
    impl.__setstate__((func or saved[0], args if args is not None else saved[1], saved[2] or {}, saved[3]))
    try:
        yield
    finally:
        impl.__setstate__(saved)


def outcome(call, fn):
    try:
        return "value", call(fn)
    except Exception as e:  # noqa: BLE001 - any Python exception is an answer
        return "error", e


def test_every_target_runs_as_made(bundle):
    for name, fn, call in targets(bundle):
        kind, value = outcome(call, fn)
        # The request goes nowhere (nothing listens on port 9); everything else works.
        assert kind == ("error" if name == "request" else "value"), (name, value)


@pytest.mark.parametrize("change", [
    "defaults too short",
    "defaults a list",
    "no defaults",
    "signature None",
    "signature a string",
    "state of another type",
    "nothing carried",
])
def test_tampered_partial_is_a_type_error(bundle, change):
    tampered = 0
    for name, fn, call in targets(bundle):
        signature, defaults, state = carried(fn).args
        args = {
            "defaults too short": (signature, defaults[:-1], state),
            "defaults a list": (signature, list(defaults), state),
            "no defaults": (signature, (), state),
            "signature None": (None, defaults, state),
            "signature a string": (str(signature), defaults, state),
            "state of another type": (signature, defaults, object()),
            "nothing carried": (),
        }[change]
        if change == "defaults too short" and not defaults:
            continue
        with carrying(fn, args=args):
            kind, error = outcome(call, fn)
        assert kind == "error" and type(error) is TypeError, (name, error)
        assert str(error).endswith(REFUSED), (name, error)
        tampered += 1
    assert tampered >= 10


@pytest.fixture(scope="module")
def everything_carried(bundle):
    """The functions, and every partial's entry and carried values, to mix."""
    found = targets(bundle)
    entries = [carried(fn).func for _, fn, _ in found]
    values = [v for _, fn, _ in found for v in carried(fn).args]
    return found, entries, values


odd_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.text(max_size=3), st.just(inspect.Signature()),
              st.builds(object)),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                            st.lists(inner, max_size=4).map(tuple),
                            st.dictionaries(st.text(max_size=2), inner, max_size=3)),
    max_leaves=8)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                   HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_any_carried_values_end_in_python(everything_carried, data):
    found, entries, values = everything_carried
    name, fn, call = data.draw(st.sampled_from(found), label="function")
    own = carried(fn)
    pick = st.one_of(st.sampled_from(values), odd_values)
    args = data.draw(st.one_of(
        # One of the three replaced, by another function's or by anything.
        st.integers(0, 2).flatmap(lambda i: pick.map(lambda v: tuple(v if j == i else own.args[j] for j in range(3)))),
        st.tuples(pick, pick, pick),
        st.lists(pick, max_size=5).map(tuple),
    ), label="args")
    func = data.draw(st.sampled_from([own.func] * 3 + entries), label="entry")
    with carrying(fn, func=func, args=args):
        outcome(call, fn)
    # Called directly, with anything.
    direct = data.draw(st.lists(pick, max_size=6), label="direct")
    try:
        func(*direct)
    except Exception:  # noqa: BLE001
        pass
    # The function still works once its own values are back.
    kind, value = outcome(call, fn)
    assert kind == ("error" if name == "request" else "value"), (name, value)
