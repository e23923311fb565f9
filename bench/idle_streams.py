"""What the stop wrapper costs a server that clients keep event streams open on, while
nothing happens: the processor time of one MCP server with N sessions open (each with
the event stream that the SDK's client opens after it initialised), served two ways:

  * `mirovex mcp server.py`: the command, its stop watch and the middleware that ends
    event streams at a stop and answers the calls that a stop cuts;
  * the same `mcp` object run by fastmcp itself (`mcp.run(transport="http")`), without
    any of it.

    python bench/idle_streams.py [--streams 200] [--seconds 5] [--rounds 7] [--pin BENCH:SERVER]

Both servers run at once, each in a child process, with their sessions held open by
this process; a cell measures the processor time (every thread's, from
/proc/PID/task/*/schedstat, in nanoseconds) that one server uses in a window of
--seconds, and the cells alternate (see bench_support). The ratio is taken round by
round. With --pin, the bench and the servers run on the processors given.

Goal: wrapped / plain at most 1.2 by the median.
"""
from __future__ import annotations

import argparse
import asyncio
import glob
import os
import subprocess
import sys
import tempfile
import threading
import time

from bench_support import alternate, cpu_list, cpu_times, free_port, goal, machine_note, pin, ratios, show, stop, wait_for_port

SERVER_FILE = """\
from fastmcp import FastMCP

mcp = FastMCP("Idle")


@mcp.tool
def ping() -> str:
    return "pong"
"""

PLAIN = ("import sys; sys.path.insert(0, sys.argv[1]); from server import mcp; "
         "mcp.run(transport='http', host='127.0.0.1', port=int(sys.argv[2]), show_banner=False)")


def cpu_ns(pid: int) -> int:
    """Processor time that every thread of PID has used so far, in nanoseconds."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError):
            pass
    return total


async def hold_session(url: str, opened: asyncio.Queue, release: asyncio.Event) -> None:
    from mcp import ClientSession
    from mcp.client.streamable_http import streamablehttp_client

    async with streamablehttp_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            await opened.put(url)
            await release.wait()


class Sessions:
    """N sessions to each URL, held open by an event loop in a thread of their own."""

    def __init__(self, urls: list[str], count: int):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.release = asyncio.run_coroutine_threadsafe(self._event(), self.loop).result()
        self.tasks = asyncio.run_coroutine_threadsafe(self._open(urls, count), self.loop).result(timeout=300)

    async def _event(self) -> asyncio.Event:
        return asyncio.Event()

    async def _open(self, urls: list[str], count: int) -> list[asyncio.Task]:
        opened: asyncio.Queue = asyncio.Queue()
        tasks = []
        # A few at a time, so that the servers are not swamped while they start.
        for _ in range(count):
            for url in urls:
                tasks.append(asyncio.ensure_future(hold_session(url, opened, self.release)))
            while opened.qsize() < len(tasks) - 20:
                await asyncio.sleep(0.01)
        while opened.qsize() < len(tasks):
            done = [t for t in tasks if t.done()]
            for t in done:
                t.result()
            await asyncio.sleep(0.05)
        # The event streams open right after initialisation: a moment for the last ones.
        await asyncio.sleep(1.0)
        return tasks

    def close(self) -> None:
        async def end():
            self.release.set()
            await asyncio.wait(self.tasks, timeout=30)

        asyncio.run_coroutine_threadsafe(end(), self.loop).result(timeout=60)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout=10)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--streams", type=int, default=200, help="sessions (each with its event stream) per server")
    ap.add_argument("--seconds", type=float, default=5.0, help="length of one measured window")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--pin", help="processors of the bench and of the servers, as BENCH:SERVER")
    args = ap.parse_args()
    groups = [cpu_list(part) for part in args.pin.split(":")] if args.pin else [None, None]
    pin(groups[0])
    since = cpu_times()
    print(machine_note())
    mirovex = os.path.join(os.path.dirname(sys.executable), "mirovex")
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "server.py"), "w") as f:
            f.write(SERVER_FILE)
        ports = {"wrapped": free_port(), "plain": free_port()}
        commands = {
            "wrapped": [mirovex, "mcp", "server.py", "--host", "127.0.0.1", "--port", str(ports["wrapped"])],
            "plain": [sys.executable, "-c", PLAIN, work, str(ports["plain"])],
        }
        procs = {}
        try:
            for name, command in commands.items():
                procs[name] = subprocess.Popen(
                    command, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    start_new_session=True, preexec_fn=(lambda: pin(groups[1])) if groups[1] else None)
            for name, proc in procs.items():
                wait_for_port(ports[name], proc)
            urls = [f"http://127.0.0.1:{ports[name]}/mcp" for name in procs]
            started = time.monotonic()
            sessions = Sessions(urls, args.streams)
            print(f"{args.streams} sessions open on each server in {time.monotonic() - started:.1f} s")
            try:
                def window(name: str):
                    def measure() -> float:
                        before = cpu_ns(procs[name].pid)
                        time.sleep(args.seconds)
                        return (cpu_ns(procs[name].pid) - before) / 1e9 / args.seconds

                    return measure

                # The servers idle all along: nothing needs warming up.
                measured = alternate({name: window(name) for name in procs}, args.rounds, warm=lambda name: None)
            finally:
                sessions.close()
        finally:
            for proc in procs.values():
                stop(proc)
    for name in procs:
        print(f"{name:8} processor time while idle, ms per s: {show(measured[name], 1000)}")
    print("wrapped / plain:", goal(ratios(measured["wrapped"], measured["plain"]), "<= 1.2", lambda r: r <= 1.2))
    print(machine_note(since))


if __name__ == "__main__":
    main()
