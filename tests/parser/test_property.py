"""Any document at all gives bundles or a Python exception: never a crash or a hang."""
import json

import pytest
import yaml
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P
from mirovex.core.tools.http_tool.tool_bundle import ApiToolBundle

KEYS = ["info", "servers", "url", "paths", "/p", "/q/{id}", "get", "post", "trace", "parameters", "requestBody",
        "responses", "200", "content", "application/json", "schema", "$ref", "properties", "required", "type",
        "default", "description", "name", "operationId", "summary", "definitions", "components", "schemas", "in",
        "title", "version", "X"]
WORDS = ["", "#", "#/", "#/components/schemas/X", "#/components/parameters/X", "#/paths", "#/info/title",
         "integer", "number", "string", "boolean", "int", "bool", "float", "array", "object", "http://h", "/p", "X"]

scalars = st.one_of(st.none(), st.booleans(), st.integers(-3, 300), st.floats(allow_nan=False, allow_infinity=False),
                    st.sampled_from(WORDS), st.text(max_size=4))
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4),
                            st.dictionaries(st.one_of(st.sampled_from(KEYS), st.text(max_size=3)), inner, max_size=5)),
    max_leaves=40,
)
# Keys that only a YAML reader gives (numbers, null, booleans) mixed in.
odd_keys = st.one_of(st.sampled_from(KEYS), st.integers(0, 300), st.none(), st.booleans())
odd_values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(odd_keys, inner, max_size=4)),
    max_leaves=30,
)


def skeleton(ops):
    return st.fixed_dictionaries(
        {"info": st.one_of(st.just({}), values), "servers": st.one_of(st.just([{"url": "http://h"}]), values),
         "paths": st.dictionaries(st.sampled_from(["/p", "/q/{id}", "", "/"]),
                                  st.dictionaries(st.sampled_from(["get", "post", "trace", "parameters"]), ops,
                                                  max_size=3), max_size=3),
         "components": values})


operation = st.fixed_dictionaries(
    {}, optional={"parameters": values, "requestBody": values, "responses": values, "operationId": values,
                  "description": values, "summary": values})
documents = st.one_of(values, skeleton(operation), skeleton(values), odd_values, skeleton(odd_values))

ALLOWED = (KeyError, TypeError, AttributeError, ValueError, IndexError)


def check(call, *args):
    try:
        result = call(*args)
    except ALLOWED:
        return None
    return result


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents)
def test_any_mapping_gives_bundles_or_an_exception(document):
    bundles = check(P.parse_openapi_to_tool_bundle, document, {"k": 0}, {"k": 0})
    if bundles is not None:
        assert isinstance(bundles, list) and all(isinstance(b, ApiToolBundle) for b in bundles)
    converted = check(P.parse_swagger_to_openapi, document, None, {"k": 0})
    if converted is not None:
        check(P.parse_openapi_to_tool_bundle, converted)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.one_of(documents, values))
def test_any_text_gives_bundles_or_an_exception(document):
    try:
        text = json.dumps(document)
    except (TypeError, ValueError):
        text = yaml.safe_dump(document)
    # A manifest would be fetched; the generated keys never name one.
    result = check(P.auto_parse_to_tool_bundle, text)
    if result is not None:
        bundles, kind = result
        assert kind in ("openapi", "swagger") and all(isinstance(b, ApiToolBundle) for b in bundles)
    check(P.parse_openapi_yaml_to_tool_bundle, text)


CYCLES = [
    # The operation is the document itself.
    "&d {info: {}, servers: [{url: u}], paths: {/p: {get: *d}}}",
    # A schema that is the whole document once its reference is resolved.
    "{info: {}, servers: [{url: u}], paths: {/p: {post: {requestBody: {content: {j: {schema: {$ref: '#'}}}},"
    " responses: {'200': {content: {j: {schema: {$ref: '#/paths/~1p'}}}}}}}}}",
    # Parameters that hold themselves.
    "{info: {}, servers: [{url: u}], paths: {/p: {get: {parameters: &l [*l]}}}}",
    "&s {info: &i {description: *i}, servers: *s, paths: {}}",
    "&l [*l, {api: *l}]",
]


@pytest.mark.parametrize("text", CYCLES)
def test_cycles_end(text):
    result = check(P.auto_parse_to_tool_bundle, text)
    if result is not None:
        assert result[1] in ("openapi", "swagger")
    check(P.parse_openapi_to_tool_bundle, yaml.safe_load(text))
    check(P.parse_swagger_to_openapi, yaml.safe_load(text))


@pytest.mark.parametrize("depth", [900, 200000])
def test_deep_nesting(depth):
    text = '{"info": {}, "servers": [{"url": "u"}], "paths": {"/p": {"get": {"parameters": [{"name": "n", ' \
           '"schema": {"default": ' + "[" * depth + "]" * depth + "}}]}}}}"
    try:
        bundles, kind = P.auto_parse_to_tool_bundle(text)
    except RecursionError:
        return  # the JSON writer gives up on nesting this deep
    except ValueError as error:  # so do the JSON and YAML readers: the text is no schema then
        assert str(error).startswith("Invalid API schema, schema is neither JSON nor YAML. JSON error: ")
        return
    assert kind == "openapi" and bundles[0].parameters[0].default.startswith("[[")


LEAK_CASES = [
    '{"info": {}, "servers": [{"url": "u"}], "paths": {"/p": {"post": {"parameters": [{"name": "a", '
    '"schema": {"type": "integer", "default": [1]}}], "requestBody": {"content": {"j": {"schema": '
    '{"$ref": "#/components/schemas/S"}}}}}}}, "components": {"schemas": {"S": {"properties": {"x": {}}}}}}',
    '{"info": {}, "servers": [{"url": "u"}], "paths": {"/p": {"get": {"parameters": [{"$ref": "#/nowhere"}]}}}}',
    '{"info": {}, "servers": [], "paths": {}}',
    '{"servers": [{"url": "u"}], "paths": {"/p": {"get": {"operationId": "o"}}}}',
    '[1, 2]',
    'a: [1,',
    'null',
]


def test_repeated_parses_hold_no_memory():
    import gc
    import sys

    def run(times):
        for _ in range(times):
            for text in LEAK_CASES:
                check(P.auto_parse_to_tool_bundle, text)

    run(100)
    growth = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        run(200)
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    # One object kept per call would add 200 * len(LEAK_CASES) blocks in every
    # round; the libraries' own caches settle after the first rounds.
    assert min(growth) < 200, growth
