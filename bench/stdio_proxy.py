"""Cost of one tool call through the stdio proxies of `mirovex openapi2mcp` and
`mirovex serve`, against the same call through `mirovex mcp2mcp` to the same web
service.

    python bench/stdio_proxy.py [--calls 100] [--rounds 2] [--baseline PYTHON]

Processes on 127.0.0.1 (free ports): a small FastAPI web service; an MCP
server over HTTP built from the service's OpenAPI document (the bridge's own
`get_mcp`); `mirovex openapi2mcp --target-url SERVICE` (HTTP proxy of the
OpenAPI bridge run as its stdio child); `mirovex mcp2mcp --target-url BRIDGE`
(HTTP proxy of the HTTP bridge); `mirovex serve` (HTTP proxy of the composition
script run as its stdio child) with the HTTP bridge mounted through its
`add_mcp_server`. All three end up calling the same operation of the same
service. With --baseline, the three commands once more from the `mirovex` of
that interpreter (another build), so before and after are measured in one run.
In the bench process one MCP client session per endpoint makes N sequential
calls of the `greet` tool, endpoint after endpoint; repeated rounds alternate
the order. Prints the mean time per call of each path and the ratios. Goals:
stdio proxy / HTTP proxy at most 1.5; no path slower than its baseline; no
failed call.
"""
from __future__ import annotations

import argparse
import asyncio
import os
import signal
import subprocess
import sys
import tempfile
import time

from bench_support import free_port, stop, wait_for_port

TOOL = "greet"
# ------------------------------------------------------------------ servers


def serve_service(port: int) -> None:
    import uvicorn
    from fastapi import FastAPI

    service = FastAPI(title="Greeting service")

    @service.get("/greet/{who}", operation_id=TOOL)
    async def greet(who: str) -> dict:
        return {"greeting": f"hello {who}"}

    uvicorn.run(service, host="127.0.0.1", port=port, log_level="warning")


def serve_http_bridge(port: int, service_url: str) -> None:
    from mirovex.core.openapi.openapi2mcp import get_mcp

    server = asyncio.run(get_mcp(service_url))
    server.run(transport="http", host="127.0.0.1", port=port, path="/mcp", show_banner=False, log_level="warning")


# ------------------------------------------------------------------ clients


async def time_calls(url: str, calls: int) -> tuple[float, int]:
    """Seconds per call over CALLS sequential calls in one session, and the
    number of failed calls."""
    from fastmcp import Client

    failed = 0
    async with Client(url, timeout=120) as client:
        start = time.perf_counter()
        for i in range(calls):
            result = await client.call_tool(TOOL, {"who": f"n{i}"}, raise_on_error=False)
            if result.is_error or result.structured_content != {"greeting": f"hello n{i}"}:
                failed += 1
        elapsed = time.perf_counter() - start
    return elapsed / calls, failed


async def mount(serve_url: str, bridge_url: str) -> None:
    from fastmcp import Client

    async with Client(serve_url, timeout=120) as client:
        await client.call_tool("add_mcp_server", {"url": bridge_url, "name": "bridge"})


def start(command: list[str], log, cwd: str) -> subprocess.Popen:
    return subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            cwd=cwd)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--baseline", help="another interpreter with another build of mirovex")
    parser.add_argument("--serve", nargs="+", help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.serve:
        role, port, *rest = options.serve
        {"service": serve_service, "bridge": serve_http_bridge}[role](int(port), *rest)
        return

    # Stopped from outside, the servers are still stopped (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    builds = {"": sys.executable}
    if options.baseline:
        builds[" (baseline)"] = os.path.abspath(options.baseline)
    service_port, bridge_port = free_port(), free_port()
    service_url = f"http://127.0.0.1:{service_port}"
    bridge_url = f"http://127.0.0.1:{bridge_port}/mcp"
    here = os.path.abspath(__file__)
    procs = []
    endpoints: dict[str, str] = {}
    with tempfile.TemporaryDirectory() as workdir, open(os.path.join(workdir, "servers.log"), "w+") as log:
        try:
            commands = [
                ([sys.executable, here, "--serve", "service", str(service_port)], service_port, None),
                ([sys.executable, here, "--serve", "bridge", str(bridge_port), service_url], bridge_port, None),
            ]
            for suffix, python in builds.items():
                mirovex = os.path.join(os.path.dirname(python), "mirovex")
                for name, args in (
                    (f"stdio proxy (openapi2mcp){suffix}", ["openapi2mcp", "--target-url", service_url]),
                    (f"HTTP proxy (mcp2mcp){suffix}", ["mcp2mcp", "--target-url", bridge_url]),
                    (f"stdio proxy (serve){suffix}", ["serve"]),
                ):
                    port = free_port()
                    commands.append(([mirovex, *args, "--port", str(port)], port, name))
                    endpoints[name] = f"http://127.0.0.1:{port}/mcp"
            for command, port, _ in commands:
                procs.append(start(command, log, workdir))
                wait_for_port(port, procs[-1])
            for name, url in endpoints.items():
                if "(serve)" in name:
                    asyncio.run(mount(url, bridge_url))
            # Warm-up: every path runs once before timing.
            for url in endpoints.values():
                asyncio.run(time_calls(url, 2))

            per_call: dict[str, list[float]] = {name: [] for name in endpoints}
            failed = 0
            for round_no in range(options.rounds):
                order = list(endpoints) if round_no % 2 == 0 else list(reversed(endpoints))
                for name in order:
                    seconds, failures = asyncio.run(time_calls(endpoints[name], options.calls))
                    per_call[name].append(seconds)
                    failed += failures
        except BaseException:
            log.seek(0)
            sys.stderr.write(log.read()[-4000:])
            raise
        finally:
            for proc in reversed(procs):
                stop(proc)
    means = {name: sum(v) / len(v) for name, v in per_call.items()}
    print(f"{options.calls} sequential calls per endpoint, {options.rounds} rounds")
    for name, seconds in means.items():
        print(f"{name:40s} {seconds * 1000:9.2f} ms/call")
    for suffix in builds:
        http = means[f"HTTP proxy (mcp2mcp){suffix}"]
        print(f"ratio stdio (openapi2mcp){suffix} / HTTP: "
              f"{means[f'stdio proxy (openapi2mcp){suffix}'] / http:9.3f} (goal <= 1.5)")
        # serve adds its stdio hop to what mcp2mcp does.
        print(f"ratio stdio (serve){suffix} / HTTP:       {means[f'stdio proxy (serve){suffix}'] / http:9.3f}")
    if options.baseline:
        for name in endpoints:
            if not name.endswith(" (baseline)"):
                print(f"after / before, {name:27s} {means[name] / means[name + ' (baseline)']:9.3f} (goal <= 1)")
    print(f"failed calls: {failed}")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
