"""The README's set-up scripts: the main job (tools/serve.sh) answers a port it
cannot use in one line, as the package's commands do, and the system-package
step waits for another package manager's lock instead of failing."""
from __future__ import annotations

import fcntl
import glob
import os
import select
import shutil
import subprocess
import sys
import sysconfig

import pytest

from cli_support import MIROVEX, assert_gone, busy_port  # noqa: F401 (a fixture)
from support import stop_group

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LIB = os.path.join(ROOT, "tools", "lib.sh")


def bash(script: str, *args: str, **kwargs) -> subprocess.Popen:
    """`bash -c SCRIPT` with lib.sh sourced and ARGS as "$@"."""
    return subprocess.Popen(["bash", "-c", f'. "{LIB}"; {script}', "bash", *args], encoding="utf-8",
                            start_new_session=True, **kwargs)


@pytest.fixture
def checkout(request, tmp_path):
    """This checkout, or the same reached through a symbolic link of the name
    given (a clone's path, say one that holds ".py")."""
    if request.param is None:
        return ROOT
    os.symlink(ROOT, tmp_path / request.param)
    return str(tmp_path / request.param)


@pytest.fixture
def built_env(tmp_path, checkout):
    """An environment that serve.sh of the checkout takes for an up-to-date
    build: it runs the build installed for this interpreter, so that the test
    does not build again."""
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    python = venv / "bin" / "python"
    python.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    python.chmod(0o755)
    os.symlink(MIROVEX, venv / "bin" / "mirovex")
    site = venv / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
    site.mkdir(parents=True)
    (extension,) = glob.glob(os.path.join(sysconfig.get_paths()["platlib"], "mirovex.*.so"))
    os.symlink(extension, site / os.path.basename(extension))
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    stamp = bash('source_fingerprint "$1" "$2" "$1/build/serve-$2"', checkout, tag, stdout=subprocess.PIPE)
    (venv / ".mirovex-build").write_text(stamp.communicate(timeout=60)[0])
    return venv


BUSY = "Error: port {port} is already in use on 127.0.0.1: stop the program that holds it or choose another --port"


# The example's descriptions are found wherever the checkout lies: the one
# line is the port's, not a missing descriptions file's.
@pytest.mark.parametrize("port, told, checkout", [
    ("70000", "Error: --port 70000 is out of range: a port is a number from 0 to 65535", None),
    ("busy", BUSY, None),
    ("busy", BUSY, "clone.py"),
], indirect=["checkout"])
def test_serve_sh_tells_a_port_it_cannot_use_in_one_line(port, told, checkout, built_env, busy_port):
    port = busy_port if port == "busy" else port
    env = dict(os.environ, MIROVEX_VENV=str(built_env))
    proc = subprocess.Popen(["bash", os.path.join(checkout, "tools", "serve.sh"), "--port", port], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8",
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        stop_group(proc)
    assert_gone(proc.pid)
    assert proc.returncode == 1, err
    # The build was found up to date; then the one line.
    assert out.splitlines() == [f"== mirovex is up to date in {built_env}"]
    assert err.splitlines() == [told.format(port=port)]


@pytest.mark.parametrize("edited, rebuilds", [
    ("README.md", False),
    ("pyproject.toml", True),
    ("src/runtime/report.cpp", True),
    ("scripts/mirovex/cli/main.py", True),
])
def test_the_fingerprint_follows_what_the_build_is_made_of(edited, rebuilds, tmp_path):
    copy = tmp_path / "checkout"
    copy.mkdir()
    for name in ("CMakeLists.txt", "pyproject.toml", "README.md", "constraints.txt"):
        shutil.copy2(os.path.join(ROOT, name), copy / name)
    for name in ("src", "scripts"):
        shutil.copytree(os.path.join(ROOT, name), copy / name)

    def fingerprint() -> str:
        return bash('source_fingerprint "$1" cp311', str(copy), stdout=subprocess.PIPE).communicate(timeout=60)[0]

    before = fingerprint()
    with open(copy / edited, "a", encoding="utf-8") as f:
        f.write("\n")
    assert (fingerprint() != before) is rebuilds


@pytest.mark.skipif(shutil.which("apt-get") is None, reason="a Debian system's package manager")
def test_apt_get_waits_for_the_lock_of_the_package_lists(tmp_path):
    # apt-get on lists and a cache of its own, with no sources: nothing is
    # fetched and the system's package manager is left alone.
    lists, cache = tmp_path / "lists", tmp_path / "cache"
    (lists / "partial").mkdir(parents=True)
    (cache / "archives" / "partial").mkdir(parents=True)
    (tmp_path / "parts").mkdir()
    (tmp_path / "sources.list").write_text("")
    options = [f"Dir::State::Lists={lists}", f"Dir::Cache={cache}",
               f"Dir::Etc::SourceList={tmp_path / 'sources.list'}", f"Dir::Etc::SourceParts={tmp_path / 'parts'}"]
    words = [word for option in options for word in ("-o", option)]
    # Another package manager holds the lock of the lists, as apt-get takes it.
    fd = os.open(lists / "lock", os.O_RDWR | os.O_CREAT, 0o640)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX)
        with bash('apt_get "$@" update', *words, stderr=subprocess.PIPE) as proc:
            try:
                assert select.select([proc.stderr], [], [], 60)[0], "apt_get neither waited nor ended"
                told = proc.stderr.readline()
                assert told == "== waiting for another package manager to finish (up to 5 minutes)\n"
                assert proc.poll() is None
                fcntl.lockf(fd, fcntl.LOCK_UN)
                assert proc.wait(timeout=60) == 0
                assert "Could not get lock" not in proc.stderr.read()
            finally:
                stop_group(proc)
    finally:
        os.close(fd)
