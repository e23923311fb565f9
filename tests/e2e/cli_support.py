"""Helpers for the command-line tests: the installed `mirovex` console script
started as a real child process in its own process group."""
from __future__ import annotations

import contextlib
import os
import socket
import subprocess
import sys
import time

import pytest

from support import child_process, free_port, stop_group, wait_for_port

BIN_DIR = os.path.dirname(sys.executable)
MIROVEX = os.path.join(BIN_DIR, "mirovex")


# A client that calls one tool (its second word) of the MCP server at its first
# word, for a test that stops the server while the call runs.
CALLER = ("import asyncio, sys; from fastmcp import Client\n"
          "async def main():\n"
          "    async with Client(sys.argv[1], timeout=600) as client:\n"
          "        await client.call_tool(sys.argv[2], {})\n"
          "asyncio.run(main())\n")


def cli_env(**extra: str) -> dict:
    """The children's environment: this interpreter's bin directory first on
    PATH (so "python3" is the interpreter that has mirovex installed), no
    default descriptions file, unbuffered output."""
    env = dict(os.environ)
    env.pop("YAML_MCP_PATH", None)
    env.pop("MCP_YML_PATH", None)
    env["PATH"] = BIN_DIR + os.pathsep + env.get("PATH", "")
    env["PYTHONUNBUFFERED"] = "1"
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(extra)
    return env


def _live_processes() -> list[tuple[int, int, int]]:
    """(pid, parent pid, process group) of every live, non-zombie process."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if fields[0] not in ("Z", "X"):
            out.append((int(entry), int(fields[1]), int(fields[2])))
    return out


def descendants(pid: int) -> set[int]:
    """Every live process below PID (children in other sessions included)."""
    procs = _live_processes()
    found, frontier = set(), {pid}
    while frontier:
        frontier = {p for p, ppid, _ in procs if ppid in frontier and p not in found}
        found |= frontier
    return found


def assert_gone(pgid: int, pids: set[int] = frozenset(), timeout: float = 10.0) -> None:
    """Waits until no process of group PGID and none of PIDS is left."""
    def left():
        return [p for p, _, g in _live_processes() if g == pgid or p in pids]

    deadline = time.monotonic() + timeout
    while left():
        if time.monotonic() > deadline:
            raise AssertionError(f"processes left behind: {left()}")
        time.sleep(0.05)


def run_cli(args: list[str], cwd=None, env=None, timeout: float = 60.0,
            program=(MIROVEX,)) -> subprocess.CompletedProcess:
    """Runs `mirovex ARGS` (PROGRAM ARGS) to its end; checks that it left
    nothing running."""
    proc = subprocess.Popen(
        [*program, *args],
        cwd=cwd,
        env=env or cli_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        encoding="utf-8",
        start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        stop_group(proc)
    assert_gone(proc.pid)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


class Served:
    """A serving command: its process, port and captured output."""

    def __init__(self, proc: subprocess.Popen, port: int, log_base: str):
        self.proc = proc
        self.port = port
        self._log_base = log_base

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def _read(self, suffix: str) -> str:
        with open(self._log_base + suffix, encoding="utf-8", errors="replace") as f:
            return f.read()

    def output(self) -> str:
        """What the command wrote to its standard output so far."""
        return self._read(".out")

    def errors(self) -> str:
        return self._read(".err")


@contextlib.contextmanager
def serving(args: list[str], tmp_path, port: int | None = None, cwd=None, env=None, command=None, stdin=None):
    """Starts `mirovex ARGS --port PORT` (or COMMAND when given) and waits for
    the port; on exit stops the whole process group and checks it is gone.
    STDIN is given to the command (subprocess.PIPE: a pipe that stays open)."""
    port = port or free_port()
    cmd = command or [MIROVEX, *args, "--port", str(port)]
    log_base = os.path.join(tmp_path, f"serve-{port}")
    with open(log_base + ".out", "wb") as out, open(log_base + ".err", "wb") as err:
        with child_process(cmd, cwd=cwd or tmp_path, env=env or cli_env(), stdout=out, stderr=err,
                           stdin=stdin) as proc:
            served = Served(proc, port, log_base)
            try:
                wait_for_port(port, timeout=60, proc=proc)
            except Exception as exc:
                raise AssertionError(f"{exc}\n{served.output()}\n{served.errors()}") from exc
            try:
                yield served
            finally:
                tree = descendants(proc.pid)
                stop_group(proc)
                assert_gone(proc.pid, tree)


@pytest.fixture
def busy_port():
    """A port that a listening socket holds on every interface."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("0.0.0.0", 0))
        sock.listen()
        yield str(sock.getsockname()[1])
