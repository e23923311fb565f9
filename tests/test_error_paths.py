"""What the package opens or changes for a while is closed and put back on every way out.

A stdio script relays its standard input through a pipe and a thread of its own, and takes over
SIGINT; a command's child gets the process's signal handlers and, in a terminal, the terminal. Each
runs in a child interpreter here, which reports what it holds before and after.
"""
import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

STDIO_SCRIPT = """
    import json, os, runpy, signal, sys, threading, time

    # The stdio server closes standard output when it ends: the report goes out through a copy,
    # and descriptor 1 is not compared.
    report = os.fdopen(os.dup(1), "w")

    def held():
        fds = {}
        for fd in sorted(int(n) for n in os.listdir("/proc/self/fd")):
            if fd == 1:
                continue
            try:
                st = os.fstat(fd)
            except OSError:
                continue  # the directory listing's own descriptor
            fds[fd] = [st.st_dev, st.st_ino]
        # Threads the interpreter does not know of (the relay is one).
        return {"fds": fds, "native threads": len(os.listdir("/proc/self/task")) - threading.active_count(),
                "sigint": repr(signal.getsignal(signal.SIGINT))}

    def settled(before):
        # A Python thread that has ended for `threading` (AnyIO's worker, told to stop when the
        # server's loop ends) is still listed by the system until its own thread has exited: the
        # count is read again until it is back where it was, for a bounded while.
        deadline = time.monotonic() + 60
        now = held()
        while now["native threads"] != before["native threads"] and time.monotonic() < deadline:
            time.sleep(0.02)
            now = held()
        return now

    if sys.argv[1] == "fails":
        import fastmcp
        async def run_async(self, *args, **kwargs):
            raise RuntimeError("the server failed")
        fastmcp.FastMCP.run_async = run_async
    import mirovex.core.composition.mcp_composition  # the package's own imports, before the count
    before = held()
    if sys.argv[1] == "no thread":
        # Threads of the default size (the child's stack limit: a large one) no longer fit in the
        # address space; the server's own threads, made smaller, still do.
        import resource
        size = int(next(line for line in open("/proc/self/status") if line.startswith("VmSize")).split()[1])
        resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + 96 * 2 ** 20, resource.RLIM_INFINITY))
        try:
            threading.Thread(target=int).start()
            before["default thread"] = "started"
        except RuntimeError:
            before["default thread"] = "refused"
        threading.stack_size(1 << 20)
    try:
        runpy.run_module("mirovex.core.composition.mcp_composition", run_name="__main__")
        ended = "returned"
    except SystemExit as e:
        ended = f"exit {e.code}"
    except RuntimeError as e:
        ended = str(e)
    report.write(json.dumps({"ended": ended, "before": before, "after": settled(before)}))
    report.close()
"""


def large_thread_stacks():
    resource.setrlimit(resource.RLIMIT_STACK, (512 * 2 ** 20, resource.RLIM_INFINITY))


# A failure of the script's server is reported as a command reports it (one
# line on standard error) and ends the script with status 1. Without a thread
# for the relay, the server reads its standard input itself.
@pytest.mark.parametrize("how, ended", [("ends", "returned"), ("fails", "exit 1"), ("no thread", "returned")])
def test_stdio_script_gives_back_its_input_and_handler(how, ended):
    env = dict(os.environ)
    env.pop("YAML_MCP_PATH", None)
    with open(os.devnull, "rb") as stdin:  # the client has nothing to say: the server ends
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(STDIO_SCRIPT), how], stdin=stdin,
                              capture_output=True, text=True, env=env, timeout=120,
                              preexec_fn=large_thread_stacks if how == "no thread" else None)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["ended"] == ended
    if how == "no thread":
        assert report["before"].pop("default thread") == "refused"
    if how == "fails":
        assert "RuntimeError: the server failed" in done.stderr
    # The same descriptors, standard input the same file again, no relay thread left, SIGINT's handler back.
    assert report["after"] == report["before"]


RUN_CHILD = """
    import json, os, signal, sys, tempfile
    from mirovex.cli import main as cli

    script = os.path.join(tempfile.mkdtemp(), "sleeper.py")
    with open(script, "w") as f:
        f.write("import time\\ntime.sleep(60)\\n")
    sys.path.insert(0, os.path.dirname(script))
    cli.ROUTE_MAPPING["sleep"] = "sleeper"

    names = ["SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"]
    def handlers():
        return {n: repr(signal.getsignal(getattr(signal, n))) for n in names}

    # Waiting for the child fails, and so does waiting for it again in the clean-up.
    real_waitpid = os.waitpid
    children = []
    def waitpid(pid, options):
        children.append(pid)
        raise ChildProcessError("waiting failed")
    before = handlers()
    os.waitpid = waitpid
    try:
        cli.run_command("sleep", [])
        ended = "returned"
    except ChildProcessError as e:
        ended = str(e)
    finally:
        os.waitpid = real_waitpid
    # The child was killed on the way out.
    pid = children[0]
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"ended": ended, "before": before, "after": handlers(),
                      "child": os.waitstatus_to_exitcode(status)}))
"""


def test_command_gives_back_its_handlers_when_the_clean_up_fails():
    env = dict(os.environ)
    env.pop("YAML_MCP_PATH", None)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(RUN_CHILD)], capture_output=True, text=True,
                          env=env, timeout=120, start_new_session=True)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["ended"] == "waiting failed"
    assert report["after"] == report["before"]
    assert report["child"] == -9
