"""Tool calls through the composition server's task endpoint, against plain
`FastMCP.as_proxy` servers of the same remote, with 1 to 64 concurrent clients
and 1 to 20 mounted remotes.

    python bench/compose_throughput.py [--clients 1,4,16,64] [--mounts 1,5,20]
        [--seconds 3] [--rounds 2] [--baseline PYTHON]

Processes on 127.0.0.1 (free ports):
  * the remote: one uvicorn process serving MAX(mounts) small MCP servers at
    /r0/mcp, /r1/mcp, ... each with one tool (`echo0`, `echo1`, ...); it counts
    the HTTP requests and the MCP sessions (requests that open one) it gets;
  * one composition server (under uvicorn) per mount count, with that many of
    the remote's servers mounted through its manager endpoint, in order;
  * `FastMCP.as_proxy(ProxyClient(url))` of /r0/mcp served by fastmcp with its
    defaults (every session's HTTP client builds its own TLS context), and the
    same proxy whose clients share one TLS context, as the package's do;
  * with --baseline, the composition servers once more under that interpreter
    (another build of the package), so before and after are measured in one run.

In the bench process, N concurrent MCP clients each keep one session and call
a tool one call after another for SECONDS; the rate counts every call that
ended. The clients series calls `echo0` at 1 mount through every endpoint and
straight to the remote (the ceiling); the mounts series calls the first-mounted
remote's tool (every mount is looked at, the later ones first) and the
last-mounted one at 16 clients. Rounds alternate the order. Prints calls/s,
p50/p99 latency, the remote's sessions and HTTP requests per call, the server
process's CPU time per call, and the ratios the goals name.

Goals: composition >= 2.5x the shared-TLS plain proxy at 16 clients; with 20
mounts, >= 0.8x the calls/s with 1 mount; 1 session per call (plus the amortised
listing refreshes); no failed call.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

from bench_support import free_port, stop, wait_for_port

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

    async def stats(request):
        return JSONResponse(counts)

    @contextlib.asynccontextmanager
    async def lifespan(app):
        async with contextlib.AsyncExitStack() as stack:
            for sub in apps:
                await stack.enter_async_context(sub.lifespan(sub))
            yield

    inner = Starlette(routes=[Route("/stats", stats)] + [Mount(f"/r{i}", app) for i, app in enumerate(apps)],
                      lifespan=lifespan)

    async def counting(scope, receive, send):
        if scope["type"] == "http" and scope["path"] != "/stats":
            counts["requests"] += 1
            # A POST without a session id opens a session (initialize).
            if scope["method"] == "POST" and not any(k == b"mcp-session-id" for k, _ in scope["headers"]):
                counts["sessions"] += 1
        await inner(scope, receive, send)

    uvicorn.run(counting, host="127.0.0.1", port=port, log_level="warning")


def serve_composition(port: int) -> None:
    import uvicorn

    from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer

    uvicorn.run(MCPCompositionServer(), host="127.0.0.1", port=port, log_level="warning")


def serve_plain_proxy(port: int, remote_url: str, shared: str = "") -> None:
    from fastmcp import FastMCP
    from fastmcp.server.proxy import ProxyClient

    target = remote_url
    if shared:
        import httpx
        from fastmcp.client.transports import StreamableHttpTransport

        context = httpx.create_ssl_context()

        def client_factory(headers=None, timeout=None, auth=None):
            return httpx.AsyncClient(follow_redirects=True, timeout=timeout or httpx.Timeout(30.0),
                                     headers=headers, auth=auth, verify=context)

        target = StreamableHttpTransport(remote_url, httpx_client_factory=client_factory)
    proxy = FastMCP.as_proxy(ProxyClient(target), name="Plain proxy")
    proxy.run(transport="http", host="127.0.0.1", port=port, path="/mcp", show_banner=False, log_level="warning")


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

        start = time.perf_counter()
        await asyncio.gather(*(calls(s) for s in sessions))
        elapsed = time.perf_counter() - start
    finally:
        for session in sessions:
            await session.__aexit__(None, None, None)
    latencies.sort()
    return {
        "calls": len(latencies),
        "rate": len(latencies) / elapsed,
        "p50": latencies[len(latencies) // 2],
        "p99": latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))],
        "failed": failed,
    }


async def mount_remotes(manager_url: str, remote_base: str, count: int) -> None:
    from fastmcp import Client

    async with Client(manager_url) as manager:
        for i in range(count):
            await manager.call_tool("add_mcp_server", {"url": f"{remote_base}/r{i}/mcp", "name": f"remote{i}"})


def remote_counts(remote_base: str) -> dict:
    with urllib.request.urlopen(f"{remote_base}/stats", timeout=30) as response:
        return json.loads(response.read())


def cpu_seconds(pid: int) -> float:
    """User and system time of PID so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ------------------------------------------------------------------ run


def start(python: str, role: str, *args: str) -> subprocess.Popen:
    return subprocess.Popen(
        [python, os.path.abspath(__file__), "--serve", role, *args],
        start_new_session=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


def numbers(text: str) -> list[int]:
    return [int(x) for x in text.split(",") if x]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=numbers, default=[1, 4, 16, 64])
    parser.add_argument("--mounts", type=numbers, default=[1, 5, 20])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--baseline", help="another interpreter with another build of mirovex")
    parser.add_argument("--serve", nargs="+", help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.serve:
        role, port, *rest = options.serve
        if role == "remote":
            serve_remote(int(port), int(rest[0]))
        else:
            {"composition": serve_composition, "plain": serve_plain_proxy}[role](int(port), *rest)
        return

    # Stopped from outside, the servers are still stopped (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    mounts = sorted(set(options.mounts) | {1})
    builds = {"": sys.executable}
    if options.baseline:
        builds[" (baseline)"] = options.baseline
    procs: list[subprocess.Popen] = []

    def launch(python: str, role: str, *args: str) -> tuple[int, subprocess.Popen]:
        port = free_port()
        procs.append(start(python, role, str(port), *args))
        wait_for_port(port, procs[-1])
        return port, procs[-1]

    try:
        remote_port, remote = launch(sys.executable, "remote", str(max(mounts)))
        remote_base = f"http://127.0.0.1:{remote_port}"
        first_remote = f"{remote_base}/r0/mcp"
        # (build, mounts) -> (task endpoint URL, server pid)
        compositions: dict[tuple[str, int], tuple[str, int]] = {}
        for suffix, python in builds.items():
            for count in mounts:
                port, proc = launch(python, "composition")
                base = f"http://127.0.0.1:{port}"
                asyncio.run(mount_remotes(f"{base}/mcp_manager/manager", remote_base, count))
                compositions[(suffix, count)] = (f"{base}/mcp_task/task", proc.pid)
        plain_port, plain = launch(sys.executable, "plain", first_remote)
        shared_port, shared = launch(sys.executable, "plain", first_remote, "shared")

        # (label, url, tool, pid of the server that does the work)
        clients_series = [(f"composition{s}", *compositions[(s, 1)][:1], "echo0", compositions[(s, 1)][1])
                          for s in builds]
        clients_series += [
            ("plain as_proxy", f"http://127.0.0.1:{plain_port}/mcp", "echo0", plain.pid),
            ("plain as_proxy, shared TLS", f"http://127.0.0.1:{shared_port}/mcp", "echo0", shared.pid),
            ("direct to the remote", first_remote, "echo0", None),
        ]
        mounts_series = []
        for s in builds:
            for count in mounts:
                url, pid = compositions[(s, count)]
                mounts_series.append((f"composition{s}, {count} mounts, first", url, "echo0", pid))
                if count > 1:
                    mounts_series.append((f"composition{s}, {count} mounts, last", url, f"echo{count - 1}", pid))

        # Warm-up: every server path runs once before timing.
        for _, url, tool, _ in clients_series + mounts_series:
            asyncio.run(measure(url, tool, 2, 0.2))

        results: dict[tuple[str, int], list[dict]] = {}

        def run_series(series, clients: int) -> None:
            for round_no in range(options.rounds):
                order = series if round_no % 2 == 0 else list(reversed(series))
                for label, url, tool, pid in order:
                    before = remote_counts(remote_base)
                    cpu_before = cpu_seconds(pid) if pid else 0.0
                    remote_before = cpu_seconds(remote.pid)
                    figures = asyncio.run(measure(url, tool, clients, options.seconds))
                    cpu = cpu_seconds(pid) - cpu_before if pid else 0.0
                    remote_cpu = cpu_seconds(remote.pid) - remote_before
                    after = remote_counts(remote_base)
                    figures["sessions"] = (after["sessions"] - before["sessions"]) / figures["calls"]
                    figures["requests"] = (after["requests"] - before["requests"]) / figures["calls"]
                    figures["cpu_ms"] = cpu * 1000 / figures["calls"]
                    figures["remote_cpu_ms"] = remote_cpu * 1000 / figures["calls"]
                    results.setdefault((label, clients), []).append(figures)

        for clients in options.clients:
            run_series(clients_series, clients)
        if len(mounts) > 1:
            run_series(mounts_series, 16)
    finally:
        for proc in reversed(procs):
            stop(proc)

    def mean(label: str, clients: int, key: str) -> float:
        rows = results[(label, clients)]
        return sum(r[key] for r in rows) / len(rows)

    failed = sum(r["failed"] for rows in results.values() for r in rows)
    print(f"{options.seconds:g} s per measurement, {options.rounds} rounds; "
          "remote sessions and HTTP requests per call; CPU ms per call of the server and of the remote")
    print(f"{'endpoint':44s} {'clients':>7s} {'calls/s':>8s} {'p50 ms':>8s} {'p99 ms':>8s} "
          f"{'sess':>6s} {'reqs':>6s} {'cpu ms':>7s} {'remote':>7s}")
    for (label, clients) in results:
        print(f"{label:44s} {clients:7d} {mean(label, clients, 'rate'):8.1f} "
              f"{mean(label, clients, 'p50') * 1000:8.1f} {mean(label, clients, 'p99') * 1000:8.1f} "
              f"{mean(label, clients, 'sessions'):6.2f} {mean(label, clients, 'requests'):6.2f} "
              f"{mean(label, clients, 'cpu_ms'):7.2f} {mean(label, clients, 'remote_cpu_ms'):7.2f}")

    def rate(label: str, clients: int = 16) -> float:
        return mean(label, clients, "rate")

    if ("plain as_proxy, shared TLS", 16) in results:
        for s in builds:
            print(f"composition{s} / plain shared TLS, 16 clients: "
                  f"{rate(f'composition{s}') / rate('plain as_proxy, shared TLS'):6.2f} (goal >= 2.5)")
            print(f"composition{s} / plain as_proxy, 16 clients:   "
                  f"{rate(f'composition{s}') / rate('plain as_proxy'):6.2f}")
    for s in builds:
        one = rate(f"composition{s}, 1 mounts, first") if len(mounts) > 1 else 0.0
        for count in mounts:
            if count > 1:
                for which in ("first", "last"):
                    print(f"composition{s}, {count} mounts / 1 mount, {which}-mounted tool, 16 clients: "
                          f"{rate(f'composition{s}, {count} mounts, {which}') / one:6.2f} (goal >= 0.8)")
    if options.baseline:
        for clients in options.clients:
            print(f"composition after / before, {clients} clients: "
                  f"{rate('composition', clients) / rate('composition (baseline)', clients):6.2f}")
    print(f"failed calls: {failed}")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
