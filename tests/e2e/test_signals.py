"""Stopping what the command line starts: a termination signal sent to
`mirovex` reaches the launcher it started, nothing of the process tree outlives
the command, and Ctrl-C ends every command, every launcher script and both
stdio scripts quietly with status 130."""
from __future__ import annotations

import asyncio
import contextlib
import importlib.util
import json
import os
import select
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest
from fastapi import FastAPI
from fastmcp import Client, FastMCP

from cli_support import CALLER, MIROVEX, cli_env, descendants, run_cli, serving
from support import child_process, free_port, serve_asgi, stop_group, wait_for_port

# How long stopping may take: a few seconds, with room for a loaded machine.
STOP_SECONDS = 10.0
# How long a command may take to kill a child that a stop does not end (8 s),
# with room for a loaded machine.
CHILD_STOP_SECONDS = 15.0


@pytest.fixture(scope="module")
def targets():
    """A remote MCP server and a web service with an OpenAPI document, on 127.0.0.1."""
    remote = FastMCP("Remote")

    @remote.tool
    def shout(text: str) -> str:
        return text.upper()

    api = FastAPI(title="Inventory")

    @api.get("/items/{item_id}", operation_id="get_item")
    def get_item(item_id: int) -> dict:
        return {"id": item_id}

    with serve_asgi(remote.http_app(path="/mcp")) as remote_base, serve_asgi(api) as web:
        yield {"remote": remote_base + "/mcp", "web": web}


@pytest.fixture
def workdir(tmp_path):
    """A working directory with a tools script, its descriptions and an MCP script."""
    (tmp_path / "tools.py").write_text("@mcp.tool\ndef add(a: int, b: int) -> int:\n    return a + b\n")
    (tmp_path / "tools.yaml").write_text("server:\n  name: Split\n")
    (tmp_path / "server.py").write_text(textwrap.dedent("""\
        from fastmcp import FastMCP
        mcp = FastMCP("FileServer")
    """))
    return tmp_path


def script_file(module: str) -> str:
    """The installed script file of a module's script mode."""
    return importlib.util.find_spec(module).origin


# (command words, endpoint path that answers MCP)
COMMANDS = {
    "serve": (["serve"], "/mcp"),
    "openapi2mcp": (["openapi2mcp", "--target-url", "{web}"], "/mcp"),
    "splitserve": (["splitserve"], "/mcp_manager/manager"),
    "mcp2mcp": (["mcp2mcp", "--target-url", "{remote}"], "/mcp"),
    "toolmanager": (["toolmanager"], "/mcp_manager/toolmanager"),
    "run": (["run", "tools.py", "--host", "127.0.0.1"], "/mcp"),
    "mcp": (["mcp", "server.py", "--host", "127.0.0.1"], "/mcp"),
}
CHILD_COMMANDS = [name for name in COMMANDS if name != "mcp"]

# (launcher module, its words, endpoint path): each run through its installed script file.
LAUNCHERS = [
    ("proxy_mcp_composition_serve", [], "/mcp"),
    ("proxy_openapi2mcp_serve", ["--target-url", "{web}"], "/mcp"),
    ("fastapi_mcp_composition_serve", [], "/mcp_manager/manager"),
    ("mcp_proxy_from_url_serve", ["--target-url", "{remote}"], "/mcp"),
    ("fastapi_mcp_toolmanage_serve", [], "/mcp_manager/toolmanager"),
    ("split_define_mcp_serve", ["tools.py", "--host", "127.0.0.1"], "/mcp"),
]


def _stat(pid) -> list[str] | None:
    """The fields of /proc/PID/stat after the command name (state first), or
    None when the process is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return None if fields[0] in ("Z", "X") else fields


def session_processes(sid: int) -> list[int]:
    """Every live process of session SID."""
    return [int(e) for e in os.listdir("/proc")
            if e.isdigit() and (fields := _stat(e)) is not None and int(fields[3]) == sid]


def alive(pids) -> list[int]:
    return [pid for pid in pids if _stat(pid) is not None]


def state_of(pid: int) -> str | None:
    fields = _stat(pid)
    return fields and fields[0]


def terminal_foreground(pid: int) -> int:
    """The foreground process group of PID's controlling terminal."""
    return int(_stat(pid)[5])


def cpu_seconds(pids) -> float:
    """User and system time that the live processes PIDS have used so far."""
    ticks = sum(int(fields[11]) + int(fields[12]) for pid in pids if (fields := _stat(pid)) is not None)
    return ticks / os.sysconf("SC_CLK_TCK")


def launcher_of(pids: set[int]) -> int:
    """The launcher among a command's processes: the one whose parent is among them."""
    (launcher,) = [pid for pid in pids if int(_stat(pid)[1]) in pids]
    return launcher


def port_refuses(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return False
    except OSError:
        return True


def assert_stopped(proc: subprocess.Popen, tree: set[int], port: int | None, since: float) -> None:
    """Within STOP_SECONDS of `since`, the process has ended and left nothing
    running, of its session or below it, and its port is free."""
    proc.wait(timeout=max(0.1, since + STOP_SECONDS - time.monotonic()))
    while True:
        left = session_processes(proc.pid) + alive(tree)
        free = port is None or port_refuses(port)
        if not left and free:
            return
        if time.monotonic() > since + STOP_SECONDS:
            raise AssertionError(f"left running: {left}; port {port} free: {free}")
        time.sleep(0.05)


async def answers(url: str) -> None:
    """One real MCP session against the endpoint (which starts any stdio child)."""
    async with Client(url, timeout=60) as client:
        await client.list_tools()


def words_for(words: list[str], targets: dict) -> list[str]:
    return [word.format(**targets) for word in words]


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGKILL],
                         ids=lambda s: s.name)
@pytest.mark.parametrize("command", CHILD_COMMANDS)
async def test_a_signal_to_the_command_stops_its_whole_tree(command, signum, targets, workdir):
    words, path = COMMANDS[command]
    with serving(words_for(words, targets), workdir) as s:
        await answers(s.url(path))
        tree = descendants(s.proc.pid)
        assert tree, "the command started no launcher"
        # Sent to the command alone, as `kill PID`, systemd or `docker stop` do.
        # SIGKILL cannot be passed on: the launcher dies with its command, and
        # the stdio child of serve and openapi2mcp with its launcher.
        os.kill(s.proc.pid, signum)
        assert_stopped(s.proc, tree, s.port, time.monotonic())
        assert s.proc.returncode == (-signum if signum == signal.SIGKILL else 128 + signum)
        # A stop with nothing running is clean: no traceback, no error line.
        assert "Traceback" not in s.output() + s.errors()
        assert "ERROR" not in s.output() + s.errors()
        # Every stop signal stops the server in order.
        if signum != signal.SIGKILL:
            assert "Finished server process" in s.output() + s.errors()


# Runs the rest of its command line with the signals its first word names
# ignored (as nohup and a script's background job start it), and with core
# files allowed, so that a process that dumped one would leave it behind.
IGNORING = 'trap "" {ignored}; ulimit -c unlimited 2>/dev/null; exec "$@"'
# (command, signal ignored at start, signal that then stops it)
IGNORED_AT_START = [(name, "HUP", signal.SIGQUIT) for name in COMMANDS] + [
    (name, "QUIT", signal.SIGHUP) for name in ("run", "mcp")]


@pytest.mark.parametrize("command,ignored,stop", IGNORED_AT_START,
                         ids=[f"{c} {i} ignored" for c, i, _ in IGNORED_AT_START])
async def test_a_signal_ignored_at_start_stays_ignored(command, ignored, stop, targets, workdir):
    words, path = COMMANDS[command]
    port = free_port()
    cmd = ["sh", "-c", IGNORING.format(ignored=ignored), "sh", MIROVEX, *words_for(words, targets), "--port", str(port)]
    with serving([], workdir, port=port, command=cmd) as s:
        await answers(s.url(path))
        tree = descendants(s.proc.pid)
        os.kill(s.proc.pid, getattr(signal, "SIG" + ignored))
        await asyncio.sleep(3)
        await answers(s.url(path))
        # The other one stops it in order, and no process leaves a core file.
        since = time.monotonic()
        os.kill(s.proc.pid, stop)
        assert_stopped(s.proc, tree, s.port, since)
        # `mcp` serves in its own process, which ends by the signal once stopped.
        assert s.proc.returncode == (-stop if command == "mcp" else 128 + stop)
        assert "Finished server process" in s.output() + s.errors()
        assert "Traceback" not in s.output() + s.errors()
        assert not list(workdir.glob("core*"))


async def start_a_session(url: str) -> None:
    """Opens a session (which starts any stdio child), then waits to be cancelled."""
    with contextlib.suppress(Exception):
        async with Client(url, timeout=60) as client:
            await client.list_tools()
            await asyncio.sleep(60)


# (command, whether Ctrl-C comes as its first client's session starts, seconds
# after the command, or that session, started)
STARTING = [("splitserve", False, 0.3), ("splitserve", False, 0.8), ("splitserve", False, 1.5),
            ("serve", True, 0.3), ("python -m", False, 0.3)]


@pytest.mark.parametrize("command,first_client,delay", STARTING,
                         ids=[f"{c}{' first client' if f else ''} {d} s" for c, f, d in STARTING])
async def test_ctrl_c_while_a_command_starts_ends_it_quietly(command, first_client, delay, targets, tmp_path):
    # Ctrl-C in the launcher's or the child's imports, or while the stdio
    # child of `serve` starts for its first client; the command line run as
    # `python -m` too.
    if command == "python -m":
        words = [sys.executable, "-m", "mirovex.cli.main", "splitserve"]
    else:
        words = [MIROVEX, *words_for(COMMANDS[command][0], targets)]
    port = free_port()
    log = tmp_path / "output.txt"
    with open(log, "wb") as out, child_process([*words, "--port", str(port)], cwd=tmp_path, env=cli_env(),
                                               stdout=out, stderr=subprocess.STDOUT) as proc:
        session = None
        if first_client:
            wait_for_port(port, timeout=60, proc=proc)
            session = asyncio.create_task(start_a_session(f"http://127.0.0.1:{port}/mcp"))
        await asyncio.sleep(delay)
        tree = descendants(proc.pid)
        since = time.monotonic()
        os.killpg(proc.pid, signal.SIGINT)
        await asyncio.to_thread(assert_stopped, proc, tree, None, since)
        if session:
            session.cancel()
            await asyncio.gather(session, return_exceptions=True)
    assert proc.returncode == 130
    assert "Traceback" not in log.read_text(encoding="utf-8", errors="replace")


@pytest.mark.parametrize("module", ["mirovex.cli.split_define_mcp_serve", "mirovex.core.composition.mcp_composition"])
def test_a_ctrl_c_held_back_by_the_parent_ends_the_started_script_quietly(module, tmp_path):
    # A command of the package starts its child (a launcher, a stdio script)
    # with SIGINT blocked, so that a Ctrl-C that comes before the child's
    # interpreter has loaded the package waits for it instead of cutting an
    # import with a traceback. Here the Ctrl-C is already waiting when the
    # script starts.
    script = importlib.util.find_spec(module).origin
    proc = subprocess.Popen([sys.executable, script], cwd=tmp_path, env=cli_env(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT]))
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert b"Traceback" not in err and b"Traceback" not in out


def command_line(command: str | None, launcher: str | None, targets: dict, port: int) -> tuple[list[str], str]:
    """The words that start a command (or a launcher's script file) on PORT, and
    the endpoint path that answers MCP."""
    if command:
        words, path = COMMANDS[command]
        return [MIROVEX, *words_for(words, targets), "--port", str(port)], path
    words, path = next((w, p) for m, w, p in LAUNCHERS if m == launcher)
    return [sys.executable, script_file(f"mirovex.cli.{launcher}"), *words_for(words, targets),
            "--port", str(port)], path


CTRL_C = [(f"mirovex {name}", name, None) for name in COMMANDS] + [
    (f"script {module}", None, module) for module, _, _ in LAUNCHERS
]


# Runs the rest of its command line with SIGINT ignored, as a shell without job
# control starts `cmd &` and as nohup-style supervisors do.
SIGINT_IGNORED = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                  "os.execv(sys.argv[1], sys.argv[1:])")
CTRL_C_CASES = [(*case, False) for case in CTRL_C] + [
    (f"{name}, started with SIGINT ignored", command, launcher, True)
    for name, command, launcher in CTRL_C
    if name in ("mirovex mcp", "mirovex run", "script split_define_mcp_serve", "script proxy_mcp_composition_serve")
]


@pytest.mark.parametrize("name,command,launcher,ignored", CTRL_C_CASES, ids=[c[0] for c in CTRL_C_CASES])
async def test_ctrl_c_ends_commands_and_launchers_quietly(name, command, launcher, ignored, targets, workdir):
    port = free_port()
    cmd, path = command_line(command, launcher, targets, port)
    if ignored:
        cmd = [sys.executable, "-c", SIGINT_IGNORED, *cmd]
    with serving([], workdir, port=port, command=cmd) as s:
        await answers(s.url(path))
        tree = descendants(s.proc.pid)
        # A terminal sends SIGINT to its whole foreground process group.
        since = time.monotonic()
        os.killpg(s.proc.pid, signal.SIGINT)
        assert_stopped(s.proc, tree, s.port, since)
        assert s.proc.returncode == 130
        assert "Traceback" not in s.output() + s.errors()
        assert "ERROR" not in s.output() + s.errors()


def wait_state(pids, state: str) -> None:
    deadline = time.monotonic() + STOP_SECONDS
    while {pid: state_of(pid) for pid in pids} != {pid: state for pid in pids}:
        if time.monotonic() > deadline:
            raise AssertionError(f"not all in state {state}: {({pid: state_of(pid) for pid in pids})}")
        time.sleep(0.05)


async def test_a_signal_sent_while_the_command_is_stopped_ends_it(targets, workdir):
    # The child stops (as on Ctrl-Z) and the command stops with it; then
    # `kill %1` of a shell sends SIGTERM, and SIGCONT, to the stopped command.
    # Once it runs again, the command passes the SIGTERM on.
    words, path = COMMANDS["run"]
    with serving(words_for(words, targets), workdir) as s:
        await answers(s.url(path))
        tree = descendants(s.proc.pid)
        (launcher,) = tree
        os.kill(launcher, signal.SIGSTOP)
        wait_state([s.proc.pid, launcher], "T")
        since = time.monotonic()
        os.killpg(s.proc.pid, signal.SIGTERM)
        os.killpg(s.proc.pid, signal.SIGCONT)
        assert_stopped(s.proc, tree, s.port, since)
        assert s.proc.returncode == 128 + signal.SIGTERM


def read_response(proc: subprocess.Popen, request_id: int, timeout: float = 60.0) -> dict:
    """The JSON-RPC response with REQUEST_ID from the child's standard output."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if not ready:
            continue
        line = proc.stdout.readline()
        if not line:
            raise AssertionError(f"output ended; status {proc.poll()}")
        message = json.loads(line)
        if message.get("id") == request_id:
            return message
    raise TimeoutError("no response")


@pytest.mark.parametrize("module,words", [
    ("mirovex.core.composition.mcp_composition", []),
    ("mirovex.core.openapi.openapi2mcp", ["--base_url", "{web}"]),
], ids=["composition script", "OpenAPI bridge"])
def test_ctrl_c_ends_a_stdio_script_quietly(module, words, targets, tmp_path):
    errors = tmp_path / "stderr.txt"
    with open(errors, "wb") as err:
        # Standard input stays open, as a terminal's would: Ctrl-C alone ends it.
        proc = subprocess.Popen([sys.executable, script_file(module), *words_for(words, targets)], cwd=tmp_path,
                                env=cli_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                start_new_session=True)
    try:
        request = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "test", "version": "1"}}}
        proc.stdin.write((json.dumps(request) + "\n").encode())
        proc.stdin.flush()
        assert "result" in read_response(proc, 1)
        since = time.monotonic()
        os.killpg(proc.pid, signal.SIGINT)
        assert_stopped(proc, set(), None, since)
        assert proc.returncode == 130
        assert "Traceback" not in errors.read_text(encoding="utf-8", errors="replace")
    finally:
        with contextlib.suppress(OSError):
            proc.stdin.close()
        proc.stdout.close()
        stop_group(proc)


# A stand-in launcher: starts a helper in its process group that ignores
# SIGTERM, and ends, leaving the helper behind, as told by LEAVER_END.
LEAVER_SOURCE = """\
import os, signal, subprocess, sys
helper = subprocess.Popen(
    [sys.executable, "-c",
     "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print(flush=True); time.sleep(60)"],
    stdout=subprocess.PIPE)
helper.stdout.readline()
with open(os.environ["LEAVER_OUT"], "w") as f:
    f.write(str(helper.pid))
end = os.environ["LEAVER_END"]
if end.startswith("signal "):
    os.kill(os.getpid(), int(end.split()[1]))
sys.exit(int(end))
"""


@pytest.mark.parametrize("end,status", [("0", 0), ("3", 3), (f"signal {int(signal.SIGTERM)}", 143)])
def test_run_command_leaves_nothing_of_the_child_behind(end, status, tmp_path, monkeypatch):
    import typer

    import mirovex.cli.main as cli

    (tmp_path / "leaver.py").write_text(LEAVER_SOURCE)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setitem(cli.ROUTE_MAPPING, "leaver", "leaver")
    out = tmp_path / "helper.pid"
    monkeypatch.setenv("LEAVER_OUT", str(out))
    monkeypatch.setenv("LEAVER_END", end)
    before = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)}
    wakeup = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(wakeup)
    if status:
        with pytest.raises(typer.Exit) as info:
            cli.run_command("leaver", [])
        assert info.value.exit_code == status
    else:
        assert cli.run_command("leaver", []) is None
    # The helper is gone when the call returns; the caller's handlers and
    # signal wakeup descriptor are back.
    assert alive([int(out.read_text())]) == []
    assert {s: signal.getsignal(s) for s in before} == before
    assert signal.set_wakeup_fd(wakeup) == wakeup


# A tools script whose tool reads a line from the terminal.
ASKING_TOOLS = """\
@mcp.tool
def ask() -> str:
    return input("question? ")
"""

# Opens the terminal named by its first word as the controlling terminal of a
# new session, on all three standard streams, and runs the rest.
ON_TERMINAL = (
    "import os, sys; fd = os.open(sys.argv[1], os.O_RDWR); "
    "[os.dup2(fd, n) for n in (0, 1, 2)]; os.execvp(sys.argv[2], sys.argv[2:])"
)


class Terminal:
    """An interactive bash on a real pseudo-terminal, with job control."""

    def __init__(self, cwd):
        self.master, slave = os.openpty()
        env = cli_env(PS1="$ ", TERM="dumb")
        self.proc = subprocess.Popen(
            [sys.executable, "-c", ON_TERMINAL, os.ttyname(slave), "bash", "--norc", "--noprofile", "--noediting", "-i"],
            cwd=cwd, env=env, start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.seen = b""
        try:
            # The terminal stays open here until bash has it: a terminal
            # that no process has open reads as closed.
            self.expect("$ ")
        finally:
            os.close(slave)

    def type(self, text: str) -> None:
        os.write(self.master, text.encode())

    def expect(self, needle: str, timeout: float = 60.0) -> None:
        """Reads the terminal until NEEDLE shows, after what was read before."""
        start = len(self.seen)
        deadline = time.monotonic() + timeout
        while needle.encode() not in self.seen[start:]:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{needle!r} did not show; the terminal shows {self.seen[-2000:]!r}")
            ready, _, _ = select.select([self.master], [], [], min(left, 0.5))
            if ready:
                try:
                    self.seen += os.read(self.master, 65536)
                except OSError:
                    raise AssertionError(f"the terminal closed; it showed {self.seen[-2000:]!r}")

    def close(self) -> None:
        if self.master < 0:
            return
        # The terminal hangs up: bash ends and sends SIGHUP to its jobs, as
        # when a terminal window closes (bash -i ignores SIGTERM).
        os.close(self.master)
        self.master = -1
        stop_group(self.proc)
        # Whatever a failed test left of the session goes too.
        for pid in session_processes(self.proc.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("background", [False, True], ids=["typed", "started with & then fg"])
async def test_a_command_in_the_terminal_gets_the_terminal(background, tmp_path):
    # `mirovex run` typed in an interactive shell (or started in the background
    # and brought to the foreground): its tool reads the terminal, Ctrl-Z
    # stops the whole command and `fg` resumes it serving, and Ctrl-C ends it
    # once with 130, quietly, leaving nothing behind.
    (tmp_path / "tools.py").write_text(ASKING_TOOLS)
    (tmp_path / "tools.yaml").write_text("server:\n  name: Asking\n")
    port = free_port()
    url = f"http://127.0.0.1:{port}/mcp"
    terminal = Terminal(tmp_path)
    try:
        command = f"mirovex run tools.py --host 127.0.0.1 --port {port}"
        terminal.type(f"{command} &\n" if background else f"{command}\n")
        wait_for_port(port, timeout=60)
        if background:
            terminal.type("fg\n")
            # bash shows the job's command line (without "&") once it has
            # given the job the terminal.
            terminal.expect(f"{command}\r\n")
        else:
            # The child was given the terminal before it ran, not only once
            # it stopped on reading it.
            launcher = launcher_of(descendants(terminal.proc.pid))
            assert terminal_foreground(terminal.proc.pid) == launcher
        # The line waits in the terminal until the tool reads it; a tool in a
        # background group would be stopped instead, and the call never end.
        terminal.type("forty-two\n")
        async with Client(url, timeout=60) as client:
            assert (await client.call_tool("ask", {})).data == "forty-two"

        tree = descendants(terminal.proc.pid)
        assert len(tree) == 2, tree
        terminal.type("\x1a")
        terminal.expect("Stopped")
        assert {pid: state_of(pid) for pid in tree} == {pid: "T" for pid in tree}
        terminal.type("fg\n")
        await answers(url)

        terminal.type("\x03")
        terminal.expect("$ ")
        terminal.type("echo status=$?\n")
        terminal.expect("status=130")
        assert alive(tree) == []
        assert port_refuses(port)
        assert "Traceback" not in terminal.seen.decode(errors="replace")
    finally:
        terminal.close()


def tools_in(path, source: str) -> None:
    (path / "tools.py").write_text(source)
    (path / "tools.yaml").write_text("server:\n  name: Tools\n")


# A tool that reads the terminal itself, whatever its standard input is,
# after it started a helper of its own in the launcher's process group, which
# only SIGKILL ends.
TERMINAL_READING_TOOLS = """\
import subprocess
import sys


@mcp.tool
def ask() -> str:
    helper = subprocess.Popen([sys.executable, "-c", "import signal, time; "
                               "[signal.signal(s, signal.SIG_IGN) for s in (signal.SIGHUP, signal.SIGTERM)]; "
                               "print(flush=True); time.sleep(600)"], stdout=subprocess.PIPE)
    helper.stdout.readline()
    with open("/dev/tty") as tty:
        return tty.readline()
"""


# A script without job control: starts the server in the background, waits
# until it listens, then asks the person at the terminal.
BACKGROUND_SCRIPT = """\
mirovex run tools.py --host 127.0.0.1 --port {port} &
until (exec 3<>/dev/tcp/127.0.0.1/{port}) 2>/dev/null; do sleep 0.1; done
read -p "name? " name
echo "read:$name"
read -p "more? " more
echo "not interrupted"
"""


def test_a_command_started_in_the_background_of_a_script_leaves_it_the_terminal(tmp_path):
    # The command shares the script's process group, which is the terminal's
    # foreground job: it is not a job of its own, hands its child nothing,
    # and does not stop the script's group when its child stops.
    tools_in(tmp_path, TERMINAL_READING_TOOLS)
    port = free_port()
    (tmp_path / "script.sh").write_text(BACKGROUND_SCRIPT.format(port=port))
    terminal = Terminal(tmp_path)
    try:
        terminal.type("bash script.sh\n")
        terminal.expect("name? ")
        script = next(pid for pid in descendants(terminal.proc.pid) if b"script.sh" in cmdline(pid))
        launcher = launcher_of(descendants(script))
        assert terminal_foreground(terminal.proc.pid) == os.getpgid(script)
        # A tool that reads the terminal waits, stopped in the background...
        with child_process([sys.executable, "-c", CALLER, f"http://127.0.0.1:{port}/mcp", "ask"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
            wait_state([launcher], "T")
            # ...while the script reads the line typed at its prompt...
            terminal.type("alice\n")
            terminal.expect("read:alice\r\nmore? ", timeout=20)
            # ...and Ctrl-C at its prompt interrupts it.
            terminal.type("\x03")
            terminal.expect("$ ", timeout=20)
            terminal.type("echo status=$?\n")
            terminal.expect("status=130", timeout=20)
            assert "not interrupted" not in terminal.seen.decode(errors="replace")
    finally:
        terminal.close()


def cmdline(pid: int) -> bytes:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


@pytest.mark.parametrize("start", [
    # A shell without job control started it and has ended: not a job of its own.
    "bash -c '{command} &'",
    # A job of its own, whose starter has ended: its group is orphaned, so the
    # stop it passes on to itself does not take.
    "(set -m; {command} &)",
], ids=["script ended", "orphaned job"])
def test_a_child_stopped_on_the_terminal_the_command_cannot_take_waits(start, tmp_path):
    tools_in(tmp_path, TERMINAL_READING_TOOLS)
    port = free_port()
    command = f"mirovex run tools.py --host 127.0.0.1 --port {port}"
    terminal = Terminal(tmp_path)
    try:
        terminal.type(start.format(command=command) + "\n")
        wait_for_port(port, timeout=60)
        # The command and its launcher, whose starter has gone.
        tree = {pid for pid in session_processes(terminal.proc.pid)
                if b"mirovex" in cmdline(pid) and not cmdline(pid).startswith(b"bash")}
        launcher = launcher_of(tree)
        # The call comes from a client of its own, which goes with the test.
        with child_process([sys.executable, "-c", CALLER, f"http://127.0.0.1:{port}/mcp", "ask"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as caller:
            wait_state([launcher], "T")
            # The child waits, stopped, as a program of its own in the
            # background would; nothing continues it in a loop.
            used = cpu_seconds(tree)
            time.sleep(3)
            assert cpu_seconds(tree) - used < 0.5
            assert state_of(launcher) == "T" and caller.poll() is None
            # A stop still ends it: the child, stopped again on the terminal
            # as soon as it is continued, cannot end by itself, and the
            # command kills its whole group at the end of its bound (8 s;
            # the test allows more for a loaded machine), the tool's helper
            # included.
            (command_pid,) = tree - {launcher}
            (helper,) = [pid for pid in session_processes(terminal.proc.pid) if b"sleep(600)" in cmdline(pid)]
            os.kill(command_pid, signal.SIGTERM)
            assert_gone_within(tree | {helper}, CHILD_STOP_SECONDS)
    finally:
        terminal.close()


# Tools that hold the process when a stop comes: one waits in input(), one
# sleeps in the event loop's thread, one in a worker thread that the
# interpreter would join before it exits. Each notes that it started.
HOLDING_TOOLS = """\
import time

import anyio


def started():
    open("started", "w").close()


@mcp.tool
def ask() -> str:
    started()
    return input()


@mcp.tool
def nap() -> str:
    started()
    time.sleep(60)
    return "rested"


@mcp.tool
async def nap_in_a_thread() -> str:
    started()
    await anyio.to_thread.run_sync(time.sleep, 60)
    return "rested"
"""


def wait_for_file(path, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while not path.exists():
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} did not appear")
        time.sleep(0.05)


# The bound of a server's stop (stop_bound.hpp), which a second Ctrl-C cuts short.
SERVER_STOP_SECONDS = 4.0


@pytest.mark.parametrize("tool,again", [("ask", False), ("nap", False), ("nap_in_a_thread", False), ("nap", True)],
                         ids=["ask", "nap", "nap_in_a_thread", "nap, Ctrl-C twice"])
def test_ctrl_c_ends_run_while_a_tool_holds_it(tool, again, tmp_path):
    # The tool never gives the process back by itself: the stop is bounded
    # all the same (a few seconds; the test allows STOP_SECONDS), and a second
    # Ctrl-C ends it at once, long before the bound.
    tools_in(tmp_path, HOLDING_TOOLS)
    # Standard input stays open, as a terminal's would: input() waits.
    with serving(["run", "tools.py", "--host", "127.0.0.1"], tmp_path, stdin=subprocess.PIPE) as s, \
            child_process([sys.executable, "-c", CALLER, s.url("/mcp"), tool],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
        wait_for_file(tmp_path / "started")
        tree = descendants(s.proc.pid)
        since = time.monotonic()
        os.killpg(s.proc.pid, signal.SIGINT)
        if again:
            time.sleep(0.5)
            os.killpg(s.proc.pid, signal.SIGINT)
            with contextlib.suppress(subprocess.TimeoutExpired):
                s.proc.wait(timeout=since + SERVER_STOP_SECONDS - 1 - time.monotonic())
            assert s.proc.poll() is not None, "a second Ctrl-C did not end the command before the bound"
        assert_stopped(s.proc, tree, s.port, since)
        assert s.proc.returncode == 130
        assert "KeyboardInterrupt" not in s.output() + s.errors()


# A client that keeps a session, with its event stream, open.
HOLDER = ("import asyncio, sys; from fastmcp import Client\n"
          "async def main():\n"
          "    async with Client(sys.argv[1], timeout=600) as client:\n"
          "        await client.list_tools()\n"
          "        print('connected', flush=True)\n"
          "        await asyncio.sleep(600)\n"
          "asyncio.run(main())\n")


@pytest.mark.parametrize("command", list(COMMANDS))
def test_sigterm_ends_a_server_that_a_client_stays_connected_to(command, targets, workdir):
    # The client holds its session's event stream open and calls nothing: the
    # stop ends that stream in order, without an error of the server.
    words, path = COMMANDS[command]
    with serving(words_for(words, targets), workdir) as s, \
            child_process([sys.executable, "-c", HOLDER, s.url(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as holder:
        assert holder.stdout.readline() == b"connected\n"
        tree = descendants(s.proc.pid)
        since = time.monotonic()
        os.kill(s.proc.pid, signal.SIGTERM)
        assert_stopped(s.proc, tree, s.port, since)
        # `mcp` serves in its own process, which ends by the signal once stopped.
        assert s.proc.returncode == (-signal.SIGTERM if command == "mcp" else 128 + signal.SIGTERM)
        # The server shut down in order, not cut off at the end of the bound.
        assert "Finished server process" in s.output() + s.errors()
        assert "ERROR" not in s.output() + s.errors()
        assert "Traceback" not in s.output() + s.errors()


# Scripts whose own code raises CancelledError, as other errors.
CANCELLING = "import asyncio\n\nraise asyncio.CancelledError('the script cancels')\n"


@pytest.mark.parametrize("command", ["run", "mcp"])
def test_a_cancelled_error_of_the_script_is_its_error_not_an_interrupt(command, tmp_path):
    # Only a real interrupt ends a command with 130, on every version.
    tools_in(tmp_path, CANCELLING)
    result = run_cli([command, "tools.py", "--host", "127.0.0.1", "--port", str(free_port())], cwd=tmp_path)
    assert result.returncode == 1
    # Shown as Python shows an error of the user's script: its frames only.
    assert result.stderr.startswith("Traceback (most recent call last):\n")
    assert 'tools.py", line 3, in <module>' in result.stderr
    assert result.stderr.endswith("CancelledError: the script cancels\n")
    assert "mirovex" not in result.stderr


@pytest.mark.parametrize("command", ["serve", "openapi2mcp"])
async def test_ctrl_z_stops_the_command_with_its_stdio_child(command, targets, tmp_path):
    # The stdio child is part of the command's job: Ctrl-Z stops all three
    # processes, `fg` continues them, Ctrl-C ends them.
    port = free_port()
    url = f"http://127.0.0.1:{port}/mcp"
    terminal = Terminal(tmp_path)
    try:
        terminal.type(" ".join(["mirovex", *words_for(COMMANDS[command][0], targets), "--port", str(port)]) + "\n")
        wait_for_port(port, timeout=60)
        await answers(url)
        tree = descendants(terminal.proc.pid)
        assert len(tree) == 3, tree
        terminal.type("\x1a")
        terminal.expect("Stopped")
        await asyncio.to_thread(wait_state, tree, "T")
        terminal.type("fg\n")
        await answers(url)
        # The answer came through the stdio child: nothing of the tree is stopped.
        assert "T" not in {state_of(pid) for pid in tree}
        terminal.type("\x03")
        terminal.expect("$ ")
        terminal.type("echo status=$?\n")
        terminal.expect("status=130")
        await asyncio.to_thread(lambda: assert_gone_within(tree))
        assert port_refuses(port)
    finally:
        terminal.close()


def assert_gone_within(pids, seconds: float = STOP_SECONDS) -> None:
    deadline = time.monotonic() + seconds
    while alive(pids):
        if time.monotonic() > deadline:
            raise AssertionError(f"left running: {alive(pids)}")
        time.sleep(0.05)


def test_a_signal_passed_on_continues_a_stopped_child_that_nothing_else_would(tmp_path):
    # Started with `&` by a script, the command is no job of its own and does
    # not follow its child's stops; a signal it passes on continues the
    # child, which then stops in order.
    tools_in(tmp_path, "@mcp.tool\ndef add(a: int, b: int) -> int:\n    return a + b\n")
    port = free_port()
    script = f"{MIROVEX} run tools.py --host 127.0.0.1 --port {port} & wait"
    with serving([], tmp_path, port=port, command=["sh", "-c", script]) as s:
        tree = descendants(s.proc.pid)
        launcher = launcher_of(tree)
        (command_pid,) = tree - {launcher}
        os.kill(launcher, signal.SIGSTOP)
        wait_state([launcher], "T")
        os.kill(command_pid, signal.SIGTERM)
        assert_stopped(s.proc, tree, s.port, time.monotonic())
        assert "Finished server process" in s.output() + s.errors()
