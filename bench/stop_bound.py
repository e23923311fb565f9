"""How long a command takes to end, its whole process tree gone, when a tool holds its server:
`mirovex run` with a synchronous tool that sleeps 60 s in the event loop's thread, called by a
client; then one signal to `mirovex` (SIGTERM, as `kill PID` sends it). The time runs from the
signal until no process of the command is left (the command, its launcher).

    python bench/stop_bound.py [--rounds 10] [--cpus 0,1] [--busy 2] [--signal TERM]

--cpus keeps the command, its client and this process on those processors, and --busy starts
that many busy loops on them too, as on a loaded 2-core machine. Figures are median [min .. max]
over the rounds, and the largest.
"""
from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

from bench_support import cpu_list, cpu_times, free_port, machine_note, pin, show, stop, wait_for_port

BIN_DIR = os.path.dirname(sys.executable)
TOOLS = """\
import time


@mcp.tool
def nap() -> str:
    open("started", "w").close()
    time.sleep(60)
    return "rested"
"""
CALLER = ("import asyncio, sys; from fastmcp import Client\n"
          "async def main():\n"
          "    async with Client(sys.argv[1], timeout=600) as client:\n"
          "        await client.call_tool('nap', {})\n"
          "asyncio.run(main())\n")


def tree(pid: int) -> set[int]:
    """PID and every live process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if fields[0] not in ("Z", "X"):
                parents[int(entry)] = int(fields[1])
    found, frontier = set(), {pid}
    while frontier:
        found |= frontier
        frontier = {p for p, parent in parents.items() if parent in frontier and p not in found}
    return {p for p in found if p in parents}


def alive(pids: set[int]) -> bool:
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
                    return True
        except OSError:
            pass
    return False


def one_round(workdir: str, signum: int) -> float:
    port = free_port()
    started = os.path.join(workdir, "started")
    if os.path.exists(started):
        os.remove(started)
    env = dict(os.environ, PATH=BIN_DIR + os.pathsep + os.environ.get("PATH", ""))
    command = subprocess.Popen([os.path.join(BIN_DIR, "mirovex"), "run", "tools.py", "--host", "127.0.0.1",
                                "--port", str(port)], cwd=workdir, env=env, start_new_session=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    caller = None
    try:
        wait_for_port(port, command)
        caller = subprocess.Popen([sys.executable, "-c", CALLER, f"http://127.0.0.1:{port}/mcp"],
                                  start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(started):
            if time.monotonic() > deadline:
                raise TimeoutError("the tool did not start")
            time.sleep(0.02)
        pids = tree(command.pid)
        since = time.monotonic()
        os.kill(command.pid, signum)
        children = pids - {command.pid}
        while alive(children):
            time.sleep(0.005)
        child_gone = time.monotonic() - since
        while alive(pids):
            time.sleep(0.005)
        if os.environ.get("STOP_BOUND_DETAIL"):
            print(f"launcher gone {child_gone:.2f} s, command {time.monotonic() - since:.2f} s", flush=True)
        return time.monotonic() - since
    finally:
        stop(command)
        if caller is not None:
            stop(caller)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--cpus", type=cpu_list, default=None)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--signal", default="TERM")
    args = parser.parse_args()
    signum = getattr(signal, "SIG" + args.signal)
    pin(args.cpus)
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
    since = cpu_times()
    try:
        with tempfile.TemporaryDirectory() as workdir:
            with open(os.path.join(workdir, "tools.py"), "w") as f:
                f.write(TOOLS)
            with open(os.path.join(workdir, "tools.yaml"), "w") as f:
                f.write("server:\n  name: Napping\n")
            times = [one_round(workdir, signum) for _ in range(args.rounds)]
    finally:
        for proc in busy:
            proc.kill()
            proc.wait()
    print(f"SIG{args.signal} to `mirovex run` while a synchronous tool sleeps, until the tree is gone "
          f"({args.rounds} rounds, {args.busy} busy loops beside it): {show(times)} s, largest {max(times):.2f} s")
    print(machine_note(since))


if __name__ == "__main__":
    main()
