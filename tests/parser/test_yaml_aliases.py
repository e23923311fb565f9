"""What YAML aliases may expand a document to: texts whose aliases stand for more nodes than the budget
(100000 nodes, or two per character of a longer text) are refused at once, before any object of the
document is built; documents that share parts through anchors still parse."""
import json
import subprocess
import sys
import textwrap

import pytest

from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P

def laughs(depth: int) -> str:
    """Each level a list of nine aliases of the level below: 9**depth strings."""
    lines = ['a0: &a0 "lol"']
    lines += [f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 9) + "]" for i in range(1, depth + 1)]
    return "\n".join(lines)


def nested_mappings(depth: int) -> str:
    """Each level a mapping whose nine values are aliases of the level below."""
    lines = ["m0: &m0 {k: v}"]
    lines += [f"m{i}: &m{i} {{" + ", ".join(f"k{j}: *m{i - 1}" for j in range(9)) + "}" for i in range(1, depth + 1)]
    return "\n".join(lines)


def merge_keys(depth: int) -> str:
    """Each level merges nine aliases of the level below: the YAML reader itself copies 9**depth entries."""
    lines = ["m0: &m0 {" + ", ".join(f"k{j}: {j}" for j in range(9)) + "}"]
    lines += [f"m{i}: &m{i} {{<<: [" + ", ".join([f"*m{i - 1}"] * 9) + "]}" for i in range(1, depth + 1)]
    return "\n".join(lines)


def through_their_holder(depth: int) -> str:
    """A list `h` holding 9**4 strings and `b`, an alias back to `h`; above it, levels of nine aliases of `b`:
    every path to `b` leads through the whole of `h` again, so the text stands for 9**depth copies of `h`."""
    lines = [laughs(4), "h: &h [*a4, &b [*h]]", "b1: &b1 [" + ", ".join(["*b"] * 9) + "]"]
    lines += [f"b{i}: &b{i} [" + ", ".join([f"*b{i - 1}"] * 9) + "]" for i in range(2, depth + 1)]
    return "\n".join(lines)


def shared_operations(parameters: int, paths: int) -> str:
    """A valid OpenAPI document of about 4 KB whose paths share one path item of eight operations, each with
    the same list of aliases of one parameter: without a bound, 720,000 parameters for 300 and 300."""
    return "\n".join([
        "openapi: 3.0.0",
        "info: {title: t, version: '1'}",
        "servers: [{url: 'http://h'}]",
        "x-p: &p {name: q, in: query, schema: {type: string}}",
        "x-l: &l [" + ",".join(["*p"] * parameters) + "]",
        "x-o: &o {parameters: *l}",
        "x-i: &i {get: *o, put: *o, post: *o, delete: *o, patch: *o, head: *o, options: *o, trace: *o}",
        "paths:",
    ] + [f"  /{k}: *i" for k in range(paths)])


BOMBS = {
    "lists, depth 6": laughs(6),
    "lists, depth 8": laughs(8),
    "lists, depth 12": laughs(12),
    "lists, depth 40": laughs(40),
    "mappings, depth 7": nested_mappings(7),
    "mappings, depth 30": nested_mappings(30),
    "merge keys, depth 7": merge_keys(7),
    "merge keys, depth 30": merge_keys(30),
    "shared operations, 4 KB": shared_operations(300, 300),
    "aliases back to their holder, depth 3": through_their_holder(3),
}

# Each text through both entry points that read YAML, in a process of its own whose address space may grow
# by 1 GB at most: a text that expands in memory fails with MemoryError instead of taking the machine.
MEASURE = textwrap.dedent("""
    import json, resource, sys, time
    from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P

    texts = json.load(sys.stdin)
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    results = {}
    for name, text in texts.items():
        for entry in ("auto_parse_to_tool_bundle", "parse_openapi_yaml_to_tool_bundle"):
            start = time.monotonic()
            try:
                getattr(P, entry)(text)
                outcome = ["returned", ""]
            except BaseException as error:
                outcome = [type(error).__name__, str(error)]
            results[f"{name} / {entry}"] = outcome + [time.monotonic() - start]
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    print(json.dumps({"results": results, "grown": grown}))
""")


def refusal(length: int, budget: int = 100000) -> str:
    return f"found aliases that expand the document to more than {budget} nodes, the most for a text of {length} " \
           "characters\n  in \"<unicode string>\""


@pytest.fixture(scope="module")
def measured():
    done = subprocess.run([sys.executable, "-c", MEASURE], input=json.dumps(BOMBS), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("name", list(BOMBS))
def test_alias_bombs_are_refused_at_once(name, measured):
    text = BOMBS[name]
    auto = measured["results"][f"{name} / auto_parse_to_tool_bundle"]
    direct = measured["results"][f"{name} / parse_openapi_yaml_to_tool_bundle"]
    # The text-level error of each entry point, naming the cause (the YAML reader's error).
    assert auto[0] == "ValueError"
    assert auto[1].startswith("Invalid API schema, schema is neither JSON nor YAML. JSON error: ")
    assert f", YAML error: {refusal(len(text))}" in auto[1]
    assert direct[0] == "ValueError"
    assert direct[1].startswith(f"Invalid OpenAPI YAML. {refusal(len(text))}")
    # Well within a second on a quiet machine; the bound is for a loaded one.
    assert auto[2] < 10 and direct[2] < 10


def test_refusing_the_bombs_keeps_memory_flat(measured):
    assert measured["grown"] < 64 << 20


def sized(nodes: int, length: int = 0) -> str:
    """A mapping text whose aliases expand it to exactly `nodes` nodes (at least 106), padded with a comment to
    `length` characters: `a` holds 99 scalars, `b` aliases it m times, `c` holds the j nodes left over."""
    m, j = divmod(nodes - 6, 100)
    text = "a: &a [" + ",".join(["1"] * 99) + "]\nb: [" + ",".join(["*a"] * (m - 1)) + "]\nc: [" + \
        ",".join(["1"] * j) + "]"
    if length:
        text += "\n#" + "p" * (length - len(text) - 2)
    return text


@pytest.mark.parametrize("nodes, length, budget", [
    (100000, 0, None),
    (100001, 0, 100000),
    (160000, 80000, None),
    (160001, 80000, 160000),
])
def test_the_budget(nodes, length, budget):
    text = sized(nodes, length)
    if length:
        assert len(text) == length
    if budget is None:
        # Loaded and handed on: what fails then is the missing OpenAPI entry.
        with pytest.raises(KeyError, match="^'info'$"):
            P.parse_openapi_yaml_to_tool_bundle(text)
    else:
        with pytest.raises(ValueError) as info:
            P.parse_openapi_yaml_to_tool_bundle(text)
        assert str(info.value).startswith(f"Invalid OpenAPI YAML. {refusal(len(text), budget)}")
        assert type(info.value.__cause__).__name__ == "ComposerError"


SHARED_PARAMETERS = """
openapi: 3.0.0
info: {title: Shop, version: "1"}
servers: [{url: "https://shop.example"}]
x-shared:
  limit: &limit {name: limit, in: query, description: page size, schema: {type: integer, default: 20}}
  cursor: &cursor {name: cursor, in: query, schema: {type: string}}
  errors: &errors
    "400": {description: bad request}
    "500": {description: server error}
  node: &node {type: object, properties: {name: {type: string}, child: *node}}
paths:
  /items:
    get:
      operationId: listItems
      parameters: [*limit, *cursor]
      responses:
        <<: *errors
        "200": {description: ok, content: {application/json: {schema: *node}}}
  /orders:
    get:
      operationId: listOrders
      parameters: [*limit, *cursor, {name: status, in: query, schema: {type: string}}]
      responses: *errors
"""


@pytest.mark.parametrize("entry", ["auto_parse_to_tool_bundle", "parse_openapi_yaml_to_tool_bundle"])
def test_documents_that_share_parts_through_anchors_still_parse(entry):
    # Shared parameters, a merged set of responses, and a schema that holds itself.
    result = getattr(P, entry)(SHARED_PARAMETERS)
    bundles, kind = result if entry == "auto_parse_to_tool_bundle" else (result, "openapi")
    assert kind == "openapi"
    assert [(b.operation_id, [(p.name, p.type.value, p.default) for p in b.parameters],
             [p.name for p in b.returns]) for b in bundles] == [
        ("listItems", [("limit", "number", 20), ("cursor", "string", None)], ["name", "child"]),
        ("listOrders", [("limit", "number", 20), ("cursor", "string", None), ("status", "string", None)], []),
    ]
    assert bundles[0].openapi["responses"]["400"] == {"description": "bad request"}
