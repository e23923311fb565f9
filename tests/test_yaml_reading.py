"""Every YAML reader of the package (the file database, the descriptions file, the API-document parser) reads a
text as `yaml.safe_load` does: the same value, or the same error with its line and column; a text whose aliases
expand beyond the budget is refused at once, with each reader's own kind of error."""
import json
import subprocess
import sys
import textwrap

import pytest
import yaml

from mirovex.core.split_define.yaml_mcp import YAMLMCP
from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser as P
from mirovex.utils.file_db import AgentFileDB

# Top-level mappings (both readers below give an empty one no value of its own), some of them read by libyaml
# otherwise than by the pure reader.
TEXTS = {
    "scalars of every implicit type": "a: [1, -2, 0o17, 017, 0x1f, 1_000, 190:20:30, 1.5, 1e3, .inf, -.Inf, .nan, yes, "
                                      "No, on, ~, null, '', '1', \"2\", !!str 3, !!int '4', 2001-12-14]\n",
    "timestamps": "t: 2001-12-14t21:59:43.10-05:00\nu: 2001-12-14 21:59:43.10\nd: 2002-12-14\n",
    "binary, sets, ordered maps and pairs": "b: !!binary aGVsbG8=\ns: !!set {a, b}\no: !!omap [a: 1, b: 2]\n"
                                            "p: !!pairs [a: 1, a: 2]\n",
    "merge keys": "base: &b {x: 1, y: 2}\nm: {<<: *b, y: 3}\nn: {<<: [*b, {z: 9}], x: 0}\n",
    "a document that holds itself": "a: &a [1, *a]\n",
    "block scalars and complex keys": "k: |\n  lit\n   more\nf: >-\n  fold\n  ed\n? c d\n: e\n",
    "quoting and escapes": "q: 'it''s'\nd: \"tab\\there \\u00e9 \\x41\"\nm: plain\n  continued\n",
    "documents markers and a byte order mark": "\ufeff%YAML 1.1\n---\na: 1\n...\n",
    "tabs where the pure reader takes them": "a: \"x\\ty\"\nb: |\n  \tcode\nc: x\ty\n",
    "a lone non-specific tag": "a: ! 12\nb: ! [1]\n",
    "question marks in flow collections": "a: [what?, '?']\nb: {k: \"v?\"}\n",
    "deeper than the fast path builds": "a: " + "[" * 300 + "]" * 300 + "\n",
    "line breaks of every kind": "a: 1\r\nb: 2\x85c: 3\u2028d: 4\n",
    "an unclosed flow sequence": "a: [1, 2\n",
    "an undefined alias": "a: *nope\n",
    "a duplicate anchor": "a: &x 1\nb: &x 2\n",
    "two documents": "a: 1\n---\nb: 2\n",
    "an unknown tag": "a: !!python/object:os.system x\n",
    "a tab that starts a token": "a:\tb\n",
    "a comment right after a block scalar's header": "a: |2#c\n  x\n",
    "a question mark that ends a plain scalar in a flow sequence": "a: [x?\n  y]\n",
    "a byte order mark inside the text": "a: 1\n\ufeffb: 2\n",
    "an unhashable key": "? [a]\n: b\n",
    "nesting deeper than the pure reader recurses": "a: " + "[" * 100000 + "]" * 100000 + "\n",
}


def outcome(call):
    try:
        return ("value", repr(call()))
    except RecursionError as error:  # its text tells where the limit was met
        return (type(error), "")
    except Exception as error:  # compared by type and text
        return (type(error), str(error))


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    return AgentFileDB(db_path=str(tmp_path_factory.mktemp("db") / "store.db"))


def stored(db, name, text):
    path = f"/data/{abs(hash(name))}.yaml"
    db.file_db.add_file(path, text)
    return path


@pytest.mark.parametrize("name", list(TEXTS))
def test_file_database_reads_as_the_pure_reader(name, db):
    text = TEXTS[name]
    path = stored(db, name, text)
    expected = outcome(lambda: yaml.load(text, Loader=yaml.SafeLoader))
    try:
        got = ("value", repr(db.load_yaml_file(path)))
    except ValueError as error:
        assert str(error).startswith(f"Failed to load YAML file {path}: ")
        got = outcome(lambda: (_ for _ in ()).throw(error.__context__))
    assert got == expected


@pytest.mark.parametrize("name", list(TEXTS))
def test_descriptions_file_reads_as_the_pure_reader(name, tmp_path):
    text = TEXTS[name]
    path = tmp_path / "descriptions.yaml"
    path.write_text(text, encoding="utf-8", newline="")

    def pure():
        with open(path, encoding="utf-8") as file:
            return yaml.load(file, Loader=yaml.SafeLoader)

    expected = outcome(pure)
    got = outcome(lambda: YAMLMCP(yaml_path=str(path)).desc)
    assert got == expected
    if expected[0] not in ("value", RecursionError):
        assert f'in "{path}", line ' in got[1]


@pytest.mark.parametrize("text", ["x: " + "[" * 5000 + "]" * 5000, "[" * 5000 + "]" * 5000])
def test_too_deep_api_document_is_an_invalid_schema(text):
    with pytest.raises(ValueError) as info:
        P.auto_parse_to_tool_bundle(text)
    assert str(info.value).startswith("Invalid API schema, schema is neither JSON nor YAML. JSON error: ")


def merge_keys(depth: int) -> str:
    """Each level merges nine aliases of the level below: the YAML reader itself copies 9**depth entries."""
    lines = ["m0: &m0 {" + ", ".join(f"k{j}: {j}" for j in range(9)) + "}"]
    lines += [f"m{i}: &m{i} {{<<: [" + ", ".join([f"*m{i - 1}"] * 9) + "]}" for i in range(1, depth + 1)]
    return "\n".join(lines) + "\n"


# Each reader in a process whose address space may grow by 1 GB at most: without the bound, the text below
# takes the reader about a minute and more than that memory.
BOMB = textwrap.dedent("""
    import json, resource, sys
    from mirovex.core.split_define.yaml_mcp import YAMLMCP
    from mirovex.utils.file_db import AgentFileDB

    text, path, store = sys.argv[1:]
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
    db = AgentFileDB(db_path=store)
    db.file_db.add_file("/data/bomb.yaml", text)
    results = []
    for read in (lambda: db.load_yaml_file("/data/bomb.yaml"), lambda: YAMLMCP(yaml_path=path)):
        try:
            read()
            results.append(["returned", "", ""])
        except BaseException as error:
            results.append([type(error).__name__, str(error), type(error.__context__).__name__])
    print(json.dumps(results))
""")


def test_alias_bomb_is_refused_by_every_reader(tmp_path):
    text = merge_keys(7)
    path = tmp_path / "descriptions.yaml"
    path.write_text(text, encoding="utf-8")
    done = subprocess.run([sys.executable, "-c", BOMB, text, str(path), str(tmp_path / "store.db")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    (db_kind, db_text, db_cause), (file_kind, file_text, _) = json.loads(done.stdout)
    refusal = f"found aliases that expand the document to more than 100000 nodes, the most for a text of {len(text)} " \
              "characters\n  in "
    assert (db_kind, db_cause) == ("ValueError", "ComposerError")
    assert db_text.startswith(f"Failed to load YAML file /data/bomb.yaml: {refusal}\"<unicode string>\", line ")
    assert file_kind == "ComposerError"
    assert file_text.startswith(f'{refusal}"{path}", line ')
