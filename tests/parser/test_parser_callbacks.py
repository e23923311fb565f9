"""The parser's methods call each other through the class, so methods patched by a user run while the
parser walks the document and its own lists of operations and parameters. Whatever that code
changes, the walk goes on as a `for` loop over the same objects does: a list that shrinks ends it, a
list that grows is walked to its new end, a dict that changes size raises RuntimeError. Nothing reads
what a list or dict no longer holds."""
import copy
import gc

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P

from test_direct_models import documents

PATCHABLE = ["_parse_request_body", "_parse_responses", "_resolve_reference", "_get_property_type_flag",
             "_generate_operation_id", "_get_tool_parameter_type"]


def operation(path):
    return {"requestBody": {"content": {"application/json": {"schema": {"properties": {"p": {"type": "string"}}}}}},
            "operationId": path.strip("/")}


DOCUMENT = {"info": {}, "servers": [{"url": "http://h"}],
            "paths": {"/a": {"post": operation("/a")}, "/b": {"post": operation("/b")}, "/c": {"post": operation("/c")}}}


def containers_holding(obj):
    """The lists and dicts that hold `obj` (the parser's own lists among them), namespaces excepted."""
    return [c for c in gc.get_referrers(obj)
            if type(c) is list or (type(c) is dict and "__name__" not in c and "__module__" not in c)]


@pytest.fixture
def patch(monkeypatch):
    def patch(name, fn):
        monkeypatch.setattr(P, name, staticmethod(fn))
    return patch


def test_a_shrunk_list_of_operations_ends_the_walk(patch):
    original = P._parse_request_body
    seen = []

    def parse_request_body(interface, openapi):
        seen.append(interface["path"])
        for holder in containers_holding(interface):
            if type(holder) is list:
                holder.clear()
        return original(interface, openapi)

    patch("_parse_request_body", parse_request_body)
    bundles = P.parse_openapi_to_tool_bundle(copy.deepcopy(DOCUMENT))
    assert seen == ["/a"]
    assert [b.operation_id for b in bundles] == ["a"]


def test_a_grown_list_of_operations_is_walked_to_its_end(patch):
    original = P._parse_request_body
    seen = []

    def parse_request_body(interface, openapi):
        seen.append(interface["path"])
        if interface["path"] == "/a":
            for holder in containers_holding(interface):
                if type(holder) is list:
                    holder.append({"path": "/z", "method": "get", "operation": operation("/z")})
        return original(interface, openapi)

    patch("_parse_request_body", parse_request_body)
    bundles = P.parse_openapi_to_tool_bundle(copy.deepcopy(DOCUMENT))
    assert seen == ["/a", "/b", "/c", "/z"]
    assert [b.operation_id for b in bundles] == ["a", "b", "c", "z"]


class Name(str):
    """A parameter name whose formatting (the duplicate warning) adds to the dict it is counted in."""

    def __format__(self, spec):
        for holder in containers_holding(self):
            if type(holder) is dict:
                holder[Name(str(self) + "+")] = 2
        return str.__format__(self, spec)


class Returned:
    """What a patched `_parse_request_body` returns in place of parameters: its name empties the list
    that holds it."""

    def __init__(self, name):
        self._name = name

    @property
    def name(self):
        for holder in containers_holding(self):
            if type(holder) is list:
                holder.clear()
        return self._name


def test_counting_names_that_change_what_holds_them(patch):
    patch("_parse_request_body", lambda interface, openapi: [Returned(Name("x")), Returned(Name("x"))])
    # The first name empties the list of parameters: it is counted once, no warning.
    warning = {"k": 0}
    P.parse_openapi_to_tool_bundle(copy.deepcopy(DOCUMENT), None, warning)
    assert warning == {"k": 0}
    # Two parameters of one name: the warning's text adds to the counts while they are walked.
    patch("_parse_request_body", lambda interface, openapi: [type("T", (), {"name": Name("x")})()] * 2)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        P.parse_openapi_to_tool_bundle(copy.deepcopy(DOCUMENT), None, warning)


ACTIONS = ["clear", "grow", "drop last", "replace", "keep"]


def act(action, obj, grown):
    """`grown` holds the ids of the holders grown so far in this example: each grows once, so a walk
    that grows the list it walks on every step still ends, as a `for` loop over it would not."""
    for holder in containers_holding(obj):
        if action == "clear":
            holder.clear()
        elif action == "grow":
            if id(holder) in grown:
                continue
            grown.add(id(holder))
            if type(holder) is list:
                holder.extend(list(holder))
            else:
                holder.update({f"extra{len(holder)}": {}})
        elif action == "drop last" and holder:
            if type(holder) is list:
                holder.pop()
            else:
                holder.popitem()
        elif action == "replace" and holder:
            if type(holder) is list:
                holder[-1] = {"name": "r", "path": "/r", "method": "get", "operation": {}}
            else:
                holder[next(iter(holder))] = {}


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(document=documents, data=st.data())
def test_patched_methods_that_change_what_the_parser_walks(document, data):
    saved = {name: P.__dict__[name] for name in PATCHABLE}
    originals = {name: getattr(P, name) for name in PATCHABLE}
    grown = set()
    try:
        for name in data.draw(st.lists(st.sampled_from(PATCHABLE), max_size=3, unique=True), label="patched"):
            action = data.draw(st.sampled_from(ACTIONS), label=f"{name} action")
            at_call = data.draw(st.integers(0, 3), label=f"{name} at call")
            returns = data.draw(st.sampled_from(["original", "hostile"]), label=f"{name} returns")
            calls = {"n": 0}

            def patched(*args, _name=name, _action=action, _at=at_call, _returns=returns, _calls=calls,
                        _grown=grown):
                _calls["n"] += 1
                if _calls["n"] > _at:
                    for arg in args:
                        if isinstance(arg, (dict, list)):
                            act(_action, arg, _grown)
                result = originals[_name](*args)
                if _returns == "hostile" and _name in ("_parse_request_body", "_parse_responses"):
                    return [Returned(Name("x")), Returned("y")] + list(result)
                return result

            setattr(P, name, staticmethod(patched))
        # The document is the parser's to change; anything may come out, but only as a Python result.
        try:
            P.parse_openapi_to_tool_bundle(copy.deepcopy(document), {"k": 0}, {"k": 0})
        except Exception:  # noqa: BLE001
            pass
    finally:
        for name, method in saved.items():
            setattr(P, name, method)
