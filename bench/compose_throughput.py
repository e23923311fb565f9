"""Tool calls through the composition server's task endpoint, against plain
`FastMCP.as_proxy` servers of the same remote; 1 against 20 mounted remotes; and
the sessions a remote is left with after mounts come and go.

    python bench/compose_throughput.py [--clients 16,64] [--mounts 1,20]
        [--seconds 3] [--warm 1] [--rounds 5] [--cycles 200]
        [--pin BENCH:SERVERS:REMOTE] [--baseline PYTHON]

Processes on 127.0.0.1 (free ports):
  * the remote: one uvicorn process serving MAX(mounts) small MCP servers at
    /r0/mcp, /r1/mcp, ... each with one tool (`echo0`, `echo1`, ...); it counts
    the HTTP requests it gets, the MCP sessions opened (requests that open
    one) and the sessions still open (opened and not yet ended by the client);
  * one composition server (under uvicorn) per mount count, with that many of
    the remote's servers mounted through its manager endpoint, in order;
  * `FastMCP.as_proxy(ProxyClient(url))` of /r0/mcp served by fastmcp with its
    defaults (every session's HTTP client builds its own TLS context), and the
    same proxy whose clients share one TLS context, as the package's do. Each
    lookup of a tool (a call makes two) lists the remote in a fresh session;
  * the equal-rule peer: the shared-TLS proxy whose lookups use a listing at
    most 1 s old (or join the listing request in flight), the composition's
    rule, each call still in a fresh session;
  * with --baseline, the composition servers once more under that interpreter
    (another build of the package), so before and after are measured in one run.
With --pin, the bench process, the servers compared and the remote each run
on the processors given (the servers compared take turns on theirs).

In the bench process, N concurrent MCP clients each keep one session and call
a tool one call after another for SECONDS; the rate counts every call that
ended. Each comparison is a set of cells measured in alternating rounds (see
bench_support), and every timed cell follows WARM seconds of the same calls,
so no cell is measured after the kept listing sessions went idle. The clients
comparison calls `echo0` at 1 mount through every endpoint and straight to the
remote (the ceiling); the mounts comparison, at 16 clients, calls the
first-mounted remote's tool (every mount is looked at, the later ones first)
and the last-mounted one. Shown per cell, as median [min .. max] over the
rounds: calls/s; as medians: p50/p99 latency, the remote's sessions opened and
HTTP requests per call, CPU ms per call of the server and of the remote, and
how busy (% of one processor) the server, the remote and the clients were.
Ratios are taken round by round.

Then the churn, for each build: a fresh composition server and a remote of its
own; CYCLES times mount the remote, list the task endpoint's tools (a lookup of
the mount), delete the mount; the sessions still open at the remote are counted
5 s later (and, when some are, until none are, for at most 75 s).

Goals: composition >= 1.2x the equal-rule peer, which keeps the same 1 s
listing and opens a fresh session per call, at 16 and at 64 clients (median
of the round-by-round ratios): what the composition adds beyond that rule;
20 mounts >= 0.9x one mount; no session left at the remote 5 s after the
churn; no failed call. The ratios to the plain proxies, which list the remote
at each lookup of a call, are shown without a goal: most of that lead is the
listing rule, not the composition.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

from bench_support import (alternate, cpu_list, cpu_times, free_port, goal, machine_note, pin, ratios,
                           serve_plain_proxy, show, stop, wait_for_port)

# ------------------------------------------------------------------ servers


def serve_remote(port: int, count: int) -> None:
    import contextlib

    import uvicorn
    from fastmcp import FastMCP
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse
    from starlette.routing import Mount, Route

    apps = []
    for i in range(count):
        server = FastMCP(f"Remote{i}")

        def echo(text: str) -> str:
            return text

        server.tool(name=f"echo{i}")(echo)
        apps.append(server.http_app(path="/mcp"))

    counts = {"requests": 0, "sessions": 0}
    # Sessions the remote gave out that no client has ended yet.
    live: set[bytes] = set()

    async def stats(request):
        return JSONResponse({**counts, "open": len(live)})

    @contextlib.asynccontextmanager
    async def lifespan(app):
        async with contextlib.AsyncExitStack() as stack:
            for sub in apps:
                await stack.enter_async_context(sub.lifespan(sub))
            yield

    inner = Starlette(routes=[Route("/stats", stats)] + [Mount(f"/r{i}", app) for i, app in enumerate(apps)],
                      lifespan=lifespan)

    async def counting(scope, receive, send):
        if scope["type"] != "http" or scope["path"] == "/stats":
            return await inner(scope, receive, send)
        counts["requests"] += 1
        session = dict(scope["headers"]).get(b"mcp-session-id")
        method = scope["method"]
        if method == "POST" and session is None:
            # A POST without a session id opens a session (initialize).
            counts["sessions"] += 1

            async def opening(message):
                if message["type"] == "http.response.start":
                    given = dict(message.get("headers") or []).get(b"mcp-session-id")
                    if given is not None:
                        live.add(given)
                await send(message)

            return await inner(scope, receive, opening)
        if method == "DELETE" and session is not None:

            async def ending(message):
                if message["type"] == "http.response.start" and message["status"] < 300:
                    live.discard(session)
                await send(message)

            return await inner(scope, receive, ending)
        await inner(scope, receive, send)

    uvicorn.run(counting, host="127.0.0.1", port=port, log_level="warning")


def serve_composition(port: int) -> None:
    import uvicorn

    from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer

    uvicorn.run(MCPCompositionServer(), host="127.0.0.1", port=port, log_level="warning")


def serve_plain(port: int, remote_url: str, shared: str = "") -> None:
    serve_plain_proxy(port, remote_url, bool(shared))


def serve_kept_listing(port: int, remote_url: str) -> None:
    """The shared-TLS plain proxy under the composition's listing rule: a lookup
    uses the remote's listing when it was asked for at most 1 s before, else
    asks again (lookups meanwhile join that request); every lookup's tools get
    a fresh client, so that each call still goes out in a session of its own."""
    from fastmcp.server.proxy import ProxyTool, ProxyToolManager

    class KeptListing(ProxyToolManager):
        listing = None  # (when it was asked for, the task that lists the remote)

        async def remote_tools(self) -> list:
            async with await self._get_client() as client:
                return await client.list_tools()

        async def get_tools(self) -> dict:
            now, kept = time.monotonic(), self.listing
            if kept is None or now - kept[0] > 1.0 or (kept[1].done() and kept[1].exception()):
                self.listing = kept = (now, asyncio.ensure_future(self.remote_tools()))
            tools = await asyncio.shield(kept[1])
            client = await self._get_client()
            return {tool.name: ProxyTool.from_mcp_tool(client, tool) for tool in tools}

    def keep_listing(proxy) -> None:
        proxy._tool_manager.__class__ = KeptListing

    serve_plain_proxy(port, remote_url, True, prepare=keep_listing)


# The peer under the same listing rule as the composition.
KEPT = "as_proxy, 1 s listing"

# ------------------------------------------------------------------ clients


async def measure(url: str, tool: str, clients: int, seconds: float) -> dict:
    """CLIENTS sessions call TOOL one after another for SECONDS."""
    from fastmcp import Client

    latencies: list[float] = []
    failed = 0
    sessions = [Client(url, timeout=300) for _ in range(clients)]
    for session in sessions:
        await session.__aenter__()
    try:
        deadline = time.perf_counter() + seconds

        async def calls(session: Client) -> None:
            nonlocal failed
            i = 0
            while i == 0 or time.perf_counter() < deadline:
                text = f"call {i}"
                begun = time.perf_counter()
                result = await session.call_tool(tool, {"text": text}, raise_on_error=False)
                latencies.append(time.perf_counter() - begun)
                if result.is_error or result.data != text:
                    failed += 1
                i += 1

        start, cpu = time.perf_counter(), time.process_time()
        await asyncio.gather(*(calls(s) for s in sessions))
        elapsed = time.perf_counter() - start
        cpu = time.process_time() - cpu
    finally:
        for session in sessions:
            await session.__aexit__(None, None, None)
    latencies.sort()
    return {
        "calls": len(latencies),
        "elapsed": elapsed,
        "rate": len(latencies) / elapsed,
        "p50": latencies[len(latencies) // 2],
        "p99": latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))],
        "failed": failed,
        "bench_busy": cpu / elapsed,
    }


async def manage(manager_url: str, tool: str, arguments: dict) -> None:
    from fastmcp import Client

    async with Client(manager_url, timeout=120) as manager:
        await manager.call_tool(tool, arguments)


async def mount_remotes(manager_url: str, remote_base: str, count: int) -> None:
    from fastmcp import Client

    async with Client(manager_url, timeout=120) as manager:
        for i in range(count):
            await manager.call_tool("add_mcp_server", {"url": f"{remote_base}/r{i}/mcp", "name": f"remote{i}"})


async def churn(manager_url: str, task_url: str, remote_url: str, cycles: int) -> int:
    """CYCLES times: mount REMOTE_URL, look its tools up through the task
    endpoint, delete the mount. Returns the failed cycles."""
    from fastmcp import Client

    failed = 0
    async with Client(manager_url, timeout=120) as manager, Client(task_url, timeout=120) as task:
        for _ in range(cycles):
            await manager.call_tool("add_mcp_server", {"url": remote_url, "name": "churned"})
            names = [tool.name for tool in await task.list_tools()]
            await manager.call_tool("delete_mcp_server", {"name": "churned"})
            failed += "echo0" not in names
    return failed


def remote_counts(remote_base: str) -> dict:
    with urllib.request.urlopen(f"{remote_base}/stats", timeout=30) as response:
        return json.loads(response.read())


def cpu_seconds(pid: int) -> float:
    """User and system time of PID so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ------------------------------------------------------------------ run


def numbers(text: str) -> list[int]:
    return [int(x) for x in text.split(",") if x]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=numbers, default=[16, 64])
    parser.add_argument("--mounts", type=numbers, default=[1, 20])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--warm", type=float, default=1.0, help="seconds of calls before each timed cell")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cycles", type=int, default=200, help="mount/lookup/delete cycles of the churn")
    parser.add_argument("--pin", help="processors of the bench, of the servers compared and of the remote, "
                                      "as BENCH:SERVERS:REMOTE, each a list such as 2,3 or 2-3")
    parser.add_argument("--baseline", help="another interpreter with another build of mirovex")
    parser.add_argument("--serve", nargs="+", help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.serve:
        role, port, *rest = options.serve
        if role == "remote":
            serve_remote(int(port), int(rest[0]))
        else:
            {"composition": serve_composition, "plain": serve_plain, "kept": serve_kept_listing}[role](int(port), *rest)
        return

    # Stopped from outside, the servers are still stopped (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    groups = [cpu_list(part) for part in options.pin.split(":")] if options.pin else [None] * 3
    if options.pin and (len(groups) != 3 or not all(groups)):
        parser.error("--pin takes three lists of processors: BENCH:SERVERS:REMOTE")
    bench_cpus, server_cpus, remote_cpus = groups
    pin(bench_cpus)
    started = cpu_times()
    print(machine_note())
    mounts = sorted(set(options.mounts) | {1})
    builds = {"": sys.executable}
    if options.baseline:
        builds[" (baseline)"] = options.baseline
    procs: list[subprocess.Popen] = []

    def launch(python: str, cpus, role: str, *args: str) -> tuple[int, subprocess.Popen]:
        port = free_port()
        procs.append(subprocess.Popen(
            [python, os.path.abspath(__file__), "--serve", role, str(port), *args],
            start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=(lambda: pin(cpus)) if cpus else None,
        ))
        wait_for_port(port, procs[-1])
        return port, procs[-1]

    results: dict[tuple[str, int], list[dict]] = {}
    try:
        remote_port, remote = launch(sys.executable, remote_cpus, "remote", str(max(mounts)))
        remote_base = f"http://127.0.0.1:{remote_port}"
        first_remote = f"{remote_base}/r0/mcp"
        # (build, mounts) -> (task endpoint URL, server pid)
        compositions: dict[tuple[str, int], tuple[str, int]] = {}
        for suffix, python in builds.items():
            for count in mounts:
                port, proc = launch(python, server_cpus, "composition")
                base = f"http://127.0.0.1:{port}"
                asyncio.run(mount_remotes(f"{base}/mcp_manager/manager", remote_base, count))
                compositions[(suffix, count)] = (f"{base}/mcp_task/task", proc.pid)
        plain_port, plain = launch(sys.executable, server_cpus, "plain", first_remote)
        shared_port, shared = launch(sys.executable, server_cpus, "plain", first_remote, "shared")
        kept_port, kept = launch(sys.executable, server_cpus, "kept", first_remote)

        # label -> (url, tool, pid of the server that does the work)
        clients_cells = {f"composition{s}": (*compositions[(s, 1)][:1], "echo0", compositions[(s, 1)][1])
                         for s in builds}
        clients_cells[KEPT] = (f"http://127.0.0.1:{kept_port}/mcp", "echo0", kept.pid)
        clients_cells["plain as_proxy, shared TLS"] = (f"http://127.0.0.1:{shared_port}/mcp", "echo0", shared.pid)
        clients_cells["plain as_proxy"] = (f"http://127.0.0.1:{plain_port}/mcp", "echo0", plain.pid)
        clients_cells["direct to the remote"] = (first_remote, "echo0", None)
        mounts_cells = {}
        for s in builds:
            for count in mounts:
                url, pid = compositions[(s, count)]
                mounts_cells[f"composition{s}, {count} mounts, first"] = (url, "echo0", pid)
                if count > 1:
                    mounts_cells[f"composition{s}, {count} mounts, last"] = (url, f"echo{count - 1}", pid)

        def comparison(cells: dict, clients: int) -> None:
            def timed(label: str):
                url, tool, pid = cells[label]

                def run() -> dict:
                    before = remote_counts(remote_base)
                    server_before = cpu_seconds(pid) if pid else 0.0
                    remote_before = cpu_seconds(remote.pid)
                    figures = asyncio.run(measure(url, tool, clients, options.seconds))
                    calls, elapsed = figures["calls"], figures["elapsed"]
                    server = cpu_seconds(pid) - server_before if pid else 0.0
                    remote_cpu = cpu_seconds(remote.pid) - remote_before
                    after = remote_counts(remote_base)
                    figures["sessions"] = (after["sessions"] - before["sessions"]) / calls
                    figures["requests"] = (after["requests"] - before["requests"]) / calls
                    figures["cpu_ms"] = server * 1000 / calls
                    figures["server_busy"] = server / elapsed
                    figures["remote_cpu_ms"] = remote_cpu * 1000 / calls
                    figures["remote_busy"] = remote_cpu / elapsed
                    return figures

                return run

            def warm(label: str) -> None:
                url, tool, _ = cells[label]
                asyncio.run(measure(url, tool, clients, options.warm))

            measured = alternate({label: timed(label) for label in cells}, options.rounds, warm)
            for label, rows in measured.items():
                results[(label, clients)] = rows

        for clients in options.clients:
            comparison(clients_cells, clients)
        if len(mounts) > 1:
            comparison(mounts_cells, 16)
        open_kept = remote_counts(remote_base)["open"]

        # The churn, for each build against a remote and a composition server of its own.
        churns = {}
        for suffix, python in builds.items():
            churn_remote_port, _ = launch(sys.executable, remote_cpus, "remote", "1")
            churn_remote = f"http://127.0.0.1:{churn_remote_port}"
            churn_port, _ = launch(python, server_cpus, "composition")
            churn_base = f"http://127.0.0.1:{churn_port}"
            begun = time.monotonic()
            churn_failed = asyncio.run(churn(f"{churn_base}/mcp_manager/manager", f"{churn_base}/mcp_task/task",
                                             f"{churn_remote}/r0/mcp", options.cycles))
            churned = time.monotonic()
            opened = remote_counts(churn_remote)["sessions"]
            time.sleep(5)
            left = remote_counts(churn_remote)["open"]
            gone_after = None
            while left and gone_after is None and time.monotonic() - churned < 75:
                time.sleep(1)
                if remote_counts(churn_remote)["open"] == 0:
                    gone_after = time.monotonic() - churned
            churns[suffix] = (churned - begun, opened, churn_failed, left, gone_after)
    finally:
        for proc in reversed(procs):
            stop(proc)

    def med(label: str, clients: int, key: str) -> float:
        return statistics.median(r[key] for r in results[(label, clients)])

    def rates(label: str, clients: int = 16) -> list[float]:
        return [r["rate"] for r in results[(label, clients)]]

    failed = sum(r["failed"] for rows in results.values() for r in rows)
    print(machine_note(started))
    print(f"{options.seconds:g} s per cell after {options.warm:g} s of warm-up, {options.rounds} alternating rounds"
          + (f"; bench:servers:remote pinned to processors {options.pin}" if options.pin else "")
          + "\ncalls/s as median [min .. max] over the rounds; the other columns are medians: remote sessions"
          "\nopened and HTTP requests per call; CPU ms per call of the server and of the remote; % of one"
          "\nprocessor used by the server, the remote and the clients (the bench process)")
    print(f"{'endpoint':38s} {'clients':>7s} {'calls/s':>26s} {'p50 ms':>7s} {'p99 ms':>7s} {'sess':>5s} "
          f"{'reqs':>5s} {'cpu ms':>6s} {'remote':>6s} {'srv%':>4s} {'rem%':>4s} {'cli%':>4s}")
    for (label, clients), rows in results.items():
        print(f"{label:38s} {clients:7d} {show(rates(label, clients), digits=1):>26s} "
              f"{med(label, clients, 'p50') * 1000:7.1f} {med(label, clients, 'p99') * 1000:7.1f} "
              f"{med(label, clients, 'sessions'):5.2f} {med(label, clients, 'requests'):5.2f} "
              f"{med(label, clients, 'cpu_ms'):6.2f} {med(label, clients, 'remote_cpu_ms'):6.2f} "
              f"{med(label, clients, 'server_busy') * 100:4.0f} {med(label, clients, 'remote_busy') * 100:4.0f} "
              f"{med(label, clients, 'bench_busy') * 100:4.0f}")

    print("ratios, round by round, median [min .. max]:")
    targets = {16: 1.2, 64: 1.2}
    for s in builds:
        for clients in options.clients:
            if ("plain as_proxy, shared TLS", clients) not in results:
                continue
            ours = rates(f"composition{s}", clients)
            bound = targets.get(clients)
            kept_ratio = ratios(ours, rates(KEPT, clients))
            text = goal(kept_ratio, f">= {bound:g}", lambda m, b=bound: m >= b) if bound else show(kept_ratio)
            print(f"  composition{s} / {KEPT}, {clients} clients: {text}")
            print(f"  composition{s} / plain shared TLS, {clients} clients: "
                  f"{show(ratios(ours, rates('plain as_proxy, shared TLS', clients)))}")
            print(f"  composition{s} / plain as_proxy, {clients} clients:   "
                  f"{show(ratios(ours, rates('plain as_proxy', clients)))}")
            if not s:
                print(f"  {KEPT} / plain shared TLS, {clients} clients: "
                      f"{show(ratios(rates(KEPT, clients), rates('plain as_proxy, shared TLS', clients)))}")
        if len(mounts) > 1:
            one = rates(f"composition{s}, 1 mounts, first")
            for count in mounts[1:]:
                for which in ("first", "last"):
                    ratio = ratios(rates(f"composition{s}, {count} mounts, {which}"), one)
                    print(f"  composition{s}, {count} mounts / 1 mount, {which}-mounted tool, 16 clients: "
                          f"{goal(ratio, '>= 0.9', lambda m: m >= 0.9)}")
    if options.baseline:
        for clients in options.clients:
            print(f"  composition after / before, {clients} clients: "
                  f"{show(ratios(rates('composition', clients), rates('composition (baseline)', clients)))}")
    print(f"sessions open at the remote after the comparisons (the kept listing sessions of "
          f"{sum(mounts) * len(builds)} mounts): {open_kept}")
    for suffix, (seconds, opened, churn_failed, left, gone_after) in churns.items():
        print(f"churn{suffix}: {options.cycles} mount/lookup/delete cycles in {seconds:.1f} s, {opened} sessions "
              f"opened at the remote, {churn_failed} lookups without the tool; still open 5 s later: {left} (goal 0)"
              + ("" if not left else f"; all closed {gone_after:.0f} s after the churn" if gone_after is not None
                 else "; some still open 75 s after the churn"))
    print(f"failed calls: {failed}")
    if failed or any(c[2] for c in churns.values()):
        sys.exit(1)


if __name__ == "__main__":
    main()
