import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading

import pytest

from blobtide.FileSQLite import FileSQLite
from mirovex.utils import file_db
from mirovex.utils.file_db import AgentFileDB


@pytest.fixture
def db(tmp_path):
    return AgentFileDB(db_path=str(tmp_path / "store.db"))


def test_module_names():
    assert [n for n in vars(file_db) if not n.startswith("__")] == ["json", "yaml", "FileSQLite", "AgentFileDB"]
    assert file_db.FileSQLite is FileSQLite


def test_default_path_in_fresh_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = AgentFileDB()
    assert isinstance(db.file_db, FileSQLite)
    assert (tmp_path / "tmp" / "test.db").is_file()
    assert db.read_json("/data/tools/out.json") == {}


@pytest.mark.parametrize(
    "value",
    [{"a": 1, "b": [1, 2]}, [1, "x", None], 3.5, 7, "text", True, None],
)
def test_json_round_trip_any_value(db, value):
    db.write_json(value, "/data/tools/v.json")
    assert db.read_json("/data/tools/v.json") == value


def test_stored_json_text_and_yml_alias(db):
    db.write_json({"name": "é", "n": [1, 2]}, "/a.json")
    db.write_yml({"name": "é", "n": [1, 2]}, "/b.yml")
    text = db.file_db.read_file("/a.json")
    assert text == '{"name": "\\u00e9", "n": [1, 2]}'
    assert db.file_db.read_file("/b.yml") == text


def test_write_json_unserialisable_stores_nothing(db):
    with pytest.raises(TypeError):
        db.write_json({"s": {1, 2}}, "/bad.json")
    with pytest.raises(FileNotFoundError):
        db.file_db.read_file("/bad.json")


@pytest.mark.parametrize("stored", [None, "", "not json", "{'single': 1}", b"\x80abc"])
def test_read_json_falls_back_to_new_empty_dict(db, stored):
    if stored is not None:
        db.file_db.add_file("/doc", content=stored)
    if isinstance(stored, bytes):
        # Bytes in no JSON encoding are not a JSONDecodeError: they pass on.
        with pytest.raises(UnicodeDecodeError):
            db.read_json("/doc")
        return
    first, second = db.read_json("/doc"), db.read_json("/doc")
    assert first == {} and second == {} and first is not second


def test_read_json_reads_bytes_and_is_not_cached(db):
    db.file_db.add_file("/doc.json", content=b'{"v": 1}')
    assert db.read_json("/doc.json") == {"v": 1}
    db.write_json({"v": 2}, "/doc.json")
    assert db.read_json("/doc.json") == {"v": 2}


def test_folders_list_and_delete(db):
    db.create_folder()
    for folder in ("/data/flows", "/data/flows_simple", "/data/tools", "/data/tools_simple"):
        assert db.list_file(folder) == []
    db.write_json({}, "/data/tools/b.json")
    db.write_json({}, "/data/tools/a.json")
    db.write_json({}, "/data/tools/deeper/c.json")
    assert db.list_file("/data/tools") == ["/data/tools/a.json", "/data/tools/b.json"]
    db.delete_file("/data/tools/a.json")
    assert db.list_file("/data/tools") == ["/data/tools/b.json"]
    with pytest.raises(FileNotFoundError):
        db.delete_file("/data/tools/a.json")
    db.create_folder()  # again: the folders exist already


def test_store_paths_and_folders(tmp_path):
    store = FileSQLite(str(tmp_path / "deep" / "er" / "s.db"))
    store.add_file("x//y/z.txt", content="hello")
    assert store.read_file("/x/y/z.txt") == "hello"
    assert store.list_files("/x/y/") == ["/x/y/z.txt"]
    with pytest.raises(FileNotFoundError):
        store.read_file("/x/y")  # a folder holds no file
    with pytest.raises(NotADirectoryError):
        store.force_add_folder("/x/y/z.txt/sub")
    with pytest.raises(IsADirectoryError):
        store.add_file("/x/y", content="no")
    with pytest.raises(TypeError):
        store.add_file("/n", content=5)
    with pytest.raises(FileNotFoundError):
        store.list_files("/missing")


def test_store_outlives_the_object_and_is_sqlite(tmp_path):
    path = str(tmp_path / "s.db")
    FileSQLite(path).add_file("/k", content="v")
    assert FileSQLite(path).read_file("/k") == "v"
    with sqlite3.connect(path) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)


@pytest.mark.parametrize(
    "stored, expected",
    [("a: 1\nb: [x, y]\n", {"a": 1, "b": ["x", "y"]}), ("- 1\n- 2\n", [1, 2]), ("just text", "just text")],
)
def test_load_yaml_file(db, stored, expected):
    db.file_db.add_file("/c.yml", content=stored)
    assert db.load_yaml_file("/c.yml") == expected


@pytest.mark.parametrize("stored", ["", "# only a comment\n", "0", "[]", "{}", "false"])
def test_load_yaml_file_empty(db, stored):
    db.file_db.add_file("/e.yml", content=stored)
    with pytest.raises(ValueError) as info:
        db.load_yaml_file("/e.yml", ignore_error=False)
    assert str(info.value) == "Failed to load YAML file /e.yml: YAML file /e.yml is empty"
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value.__context__) == "YAML file /e.yml is empty"


def test_load_yaml_file_bad_yaml_and_missing(db):
    import yaml

    db.file_db.add_file("/bad.yml", content="a: [1, 2\n")
    with pytest.raises(ValueError) as info:
        db.load_yaml_file("/bad.yml")
    assert str(info.value).startswith("Failed to load YAML file /bad.yml: ")
    assert isinstance(info.value.__context__, yaml.YAMLError)
    with pytest.raises(FileNotFoundError):
        db.load_yaml_file("/nothing.yml", ignore_error=True)


def test_script_mode_prints_empty_dict_in_fresh_directory(tmp_path):
    out = subprocess.run(
        [sys.executable, "-m", "mirovex.utils.file_db"], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "{}\n"


def test_killed_writer_loses_nothing_stored(tmp_path):
    path = str(tmp_path / "crash.db")
    writer = textwrap.dedent(
        f"""
        import sys
        from blobtide.FileSQLite import FileSQLite
        store = FileSQLite({path!r})
        i = 0
        while True:
            store.add_file(f"/f/{{i}}", content=str(i) * 5000)
            print(i, flush=True)
            i += 1
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", writer], stdout=subprocess.PIPE, text=True)
    try:
        committed = [int(proc.stdout.readline()) for _ in range(30)]
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        proc.stdout.close()
    store = FileSQLite(path)
    listed = store.list_files("/f")
    assert set(f"/f/{i}" for i in committed) <= set(listed)
    for name in listed:
        i = int(name.rsplit("/", 1)[1])
        assert store.read_file(name) == str(i) * 5000
    with sqlite3.connect(path) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)


# ---------------------------------------------------------------- odd text

# Paths and text content are stored as UTF-8 with surrogateescape, the way the
# interpreter turns file names into bytes: what os.fsencode takes round-trips,
# what it refuses raises the same UnicodeEncodeError.
ODD_TEXT = [
    "plain",
    "données",
    "日本語",
    "emoji \U0001F600",
    "\udcff",            # an undecodable byte of a POSIX file name
    "a\udc80b\udcfe",
    "\x00nul",
    "\ud800",            # a lone high surrogate: no bytes stand for it
    "x\udfff",
]


def python_store_bytes(text):
    """What the interpreter makes of the text as file-name bytes: bytes or the exception type."""
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError as e:
        return type(e)


@pytest.mark.parametrize("text", ODD_TEXT)
def test_odd_text_in_paths_and_content(tmp_path, text):
    store = FileSQLite(str(tmp_path / "s.db"))
    expected = python_store_bytes(text)
    path = f"/dir {text}/file {text}.txt"
    if expected is UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            store.add_file(path, content="x")
        with pytest.raises(UnicodeEncodeError):
            store.add_file("/ok.txt", content=text)
        with pytest.raises(UnicodeEncodeError):
            store.read_file(path)
        with pytest.raises(UnicodeEncodeError):
            store.force_add_folder(f"/dir {text}")
        return
    store.add_file(path, content=text)
    back = expected.decode("utf-8", "surrogateescape")
    assert store.read_file(path) == back
    assert store.list_files(f"/dir {text}") == [f"/dir {back}/file {back}.txt"]
    store.force_add_folder(f"/other {text}")
    assert store.list_files(f"/other {text}") == []
    with pytest.raises(FileNotFoundError) as info:
        store.read_file(f"/missing {text}")
    assert info.value.filename == f"/missing {text}"
    store.delete_file(path)
    assert store.list_files(f"/dir {text}") == []


@pytest.mark.parametrize("name", ["données", "\udcff", "日本", "with space"])
def test_db_path_is_a_file_system_path(tmp_path, name):
    db_path = os.path.join(str(tmp_path), name, "store.db")
    store = FileSQLite(db_path)
    assert store.db_path == db_path
    store.add_file("/k", content="v")
    # The file is where the interpreter would put that path.
    assert os.path.isfile(os.fsencode(db_path))
    assert FileSQLite(db_path).read_file("/k") == "v"
    db = AgentFileDB(db_path=db_path)
    db.write_json({"name": name}, "/data/tools/n.json")
    assert AgentFileDB(db_path=db_path).read_json("/data/tools/n.json") == {"name": name}


def test_db_path_that_os_fsencode_refuses(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        os.fsencode(str(tmp_path / "\ud800.db"))
    with pytest.raises(UnicodeEncodeError):
        FileSQLite(str(tmp_path / "\ud800.db"))


@pytest.mark.parametrize("folder", ["/données", "/日本語/下", "/\udcff", "/a\U0001F600b"])
def test_list_files_in_non_ascii_folders(db, folder):
    db.write_json({"n": 1}, f"{folder}/one.json")
    db.write_json({"n": 2}, f"{folder}/deux é.json")
    db.write_json({"n": 3}, f"{folder}/sub/three.json")
    db.write_json({"n": 4}, f"{folder}x/not-inside.json")
    assert db.list_file(folder) == sorted([f"{folder}/one.json", f"{folder}/deux é.json"],
                                          key=lambda p: p.encode("utf-8", "surrogateescape"))
    assert db.list_file(f"{folder}/sub") == [f"{folder}/sub/three.json"]


def test_agent_file_db_messages_keep_odd_text(db):
    path = "/y\udcff.yml"
    db.file_db.add_file(path, content="")
    with pytest.raises(ValueError) as info:
        db.load_yaml_file(path)
    assert str(info.value) == f"Failed to load YAML file {path}: YAML file {path} is empty"
    db.write_json({"k": "\ud800"}, "/j\udcfe.json")  # json.dumps escapes the surrogate
    assert db.read_json("/j\udcfe.json") == {"k": "\ud800"}
    assert db.read_json("/\udcfd") == {}


@pytest.mark.parametrize("bad", [5, None, ["/a"]])
def test_paths_must_be_text(tmp_path, bad):
    store = FileSQLite(str(tmp_path / "s.db"))
    with pytest.raises(TypeError):
        store.read_file(bad)
    with pytest.raises(TypeError):
        store.add_file(bad, content="x")


# ---------------------------------------------------------------- waiting without the GIL

@pytest.mark.parametrize(
    "operation",
    [
        "open",
        "force_add_folder",
        "add_file",
        "read_file",
        "list_files",
        "delete_file",
    ],
)
def test_other_threads_run_while_the_store_waits_for_a_lock(tmp_path, operation):
    path = str(tmp_path / "locked.db")
    store = FileSQLite(path)
    store.add_file("/dir/f", content="before")

    calls = {
        "open": lambda: FileSQLite(path).read_file("/dir/f"),
        "force_add_folder": lambda: store.force_add_folder("/new/folder"),
        "add_file": lambda: store.add_file("/dir/g", content="after"),
        "read_file": lambda: store.read_file("/dir/f"),
        "list_files": lambda: store.list_files("/dir"),
        "delete_file": lambda: store.delete_file("/dir/f"),
    }
    # Another connection holds the database locked: every reader and writer waits.
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN EXCLUSIVE")
    outcome = {}
    started = threading.Event()

    def waiter():
        started.set()
        try:
            outcome["result"] = calls[operation]()
        except BaseException as e:  # noqa: BLE001 - reported below
            outcome["error"] = e

    thread = threading.Thread(target=waiter)
    thread.start()
    try:
        assert started.wait(10)
        # This thread keeps running Python code while the other one waits
        # inside SQLite: it is this code that ends the wait, by releasing the
        # lock. A store that held the GIL would keep it for its whole busy
        # timeout and then fail with "database is locked".
        spins = 0
        while thread.is_alive() and spins < 200:
            threading.Event().wait(0.005)
            spins += 1
        assert thread.is_alive(), outcome
    finally:
        holder.execute("COMMIT")
        holder.close()
        thread.join(30)
    assert not thread.is_alive()
    assert "error" not in outcome, outcome.get("error")
