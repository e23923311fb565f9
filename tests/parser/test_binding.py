"""Argument binding of the parser's functions: regular calls are bound in C++,
irregular ones give exactly the error that a Python function of that name and
parameter list gives."""
import gc

import pytest

from mirovex.core.tools.http_tool import parser as parser_module
from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P
from support import call_error

SWAGGER = {"servers": [{"url": "http://h"}], "paths": {"/a": {"get": {"operationId": "a", "summary": "s"}}}}
ROOT = {"components": {"schemas": {"X": {"type": "object"}}}}
REF = "#/components/schemas/X"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((REF, ROOT), {}),
        ((REF,), {"root": ROOT}),
        ((), {"ref": REF, "root": ROOT}),
        ((), {"root": ROOT, "ref": REF}),
    ],
)
def test_regular_calls_bind(args, kwargs):
    assert P._resolve_reference(*args, **kwargs) == {"type": "object"}


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((REF,), {}),  # missing
        ((), {}),
        ((REF, ROOT, 1), {}),  # too many
        ((REF, ROOT), {"ref": REF}),  # twice
        ((REF,), {"root": ROOT, "other": 1}),  # unknown keyword
        ((), {"root": ROOT}),
    ],
)
def test_irregular_calls_fail_as_python_functions_do(args, kwargs):
    expected = call_error(P._resolve_reference, args, kwargs)
    assert expected is not None
    with pytest.raises(TypeError) as info:
        P._resolve_reference(*args, **kwargs)
    assert str(info.value) == expected


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((SWAGGER,), {}),
        ((SWAGGER, None), {}),
        ((SWAGGER, None, None), {}),
        ((SWAGGER,), {"warning": None}),
        ((), {"swagger": SWAGGER, "warning": {}, "extra_info": {}}),
    ],
)
def test_defaults_are_applied(args, kwargs):
    out = P.parse_swagger_to_openapi(*args, **kwargs)
    assert out["paths"]["/a"]["get"]["operationId"] == "a"


def test_warning_reaches_the_callers_dictionary_by_any_binding():
    doc = {"servers": [{"url": "http://h"}], "paths": {"/a": {"get": {"operationId": "a"}}}}
    for call in (lambda w: P.parse_swagger_to_openapi(doc, None, w),
                 lambda w: P.parse_swagger_to_openapi(doc, warning=w),
                 lambda w: P.parse_swagger_to_openapi(swagger=doc, extra_info=None, warning=w)):
        w = {"x": 1}
        call(w)
        assert w == {"x": 1, "missing_summary": "No summary or description found in operation get /a."}


def test_module_functions_fail_as_python_functions_do():
    expected = call_error(parser_module.parser_tool_from_path, (), {"file_reader": None})
    assert expected is not None
    with pytest.raises(TypeError) as info:
        parser_module.parser_tool_from_path(file_reader=None)
    assert str(info.value) == expected


def test_methods_keep_their_state_where_the_collector_sees_it():
    # What the function calls (its closure), not its __globals__, must lead
    # the collector to the namespace and the sibling methods it keeps.
    fn = P.__dict__["_resolve_reference"].__func__
    (cell,) = fn.__closure__
    reached, level = [], [cell.cell_contents]
    for _ in range(3):
        level = [r for o in level for r in gc.get_referents(o)]
        reached += level
    assert any(o is vars(parser_module) for o in reached)
    assert any(o is fn for o in reached)
