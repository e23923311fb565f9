"""Cost of one tool call through the stdio proxy of `mirovex openapi2mcp`,
against the same call through `mirovex mcp2mcp` to the same web service.

    python bench/stdio_proxy.py [--calls 100] [--rounds 2]

Processes on 127.0.0.1 (free ports): a small FastAPI web service; an MCP
server over HTTP built from the service's OpenAPI document (the bridge's own
`get_mcp`); `mirovex openapi2mcp --target-url SERVICE` (HTTP proxy of the
OpenAPI bridge run as its stdio child); `mirovex mcp2mcp --target-url BRIDGE`
(HTTP proxy of the HTTP bridge). Both commands end up calling the same
operation of the same service. In the bench process one MCP client session per
endpoint makes N sequential calls of the `greet` tool, endpoint after endpoint;
repeated rounds alternate the order. Prints the mean time per call of each
path, and their ratio. Goal: stdio proxy / HTTP proxy at most 1.5, with no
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

MIROVEX = os.path.join(os.path.dirname(sys.executable), "mirovex")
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


def start(command: list[str], log) -> subprocess.Popen:
    return subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL, stdout=log, stderr=log)




def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--serve", nargs="+", help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.serve:
        role, port, *rest = options.serve
        {"service": serve_service, "bridge": serve_http_bridge}[role](int(port), *rest)
        return

    # Stopped from outside, the servers are still stopped (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    service_port, bridge_port, stdio_port, http_port = (free_port() for _ in range(4))
    service_url = f"http://127.0.0.1:{service_port}"
    bridge_url = f"http://127.0.0.1:{bridge_port}/mcp"
    here = os.path.abspath(__file__)
    procs = []
    with tempfile.TemporaryDirectory() as workdir, open(os.path.join(workdir, "servers.log"), "w+") as log:
        try:
            for command, port in (
                ([sys.executable, here, "--serve", "service", str(service_port)], service_port),
                ([sys.executable, here, "--serve", "bridge", str(bridge_port), service_url], bridge_port),
                ([MIROVEX, "openapi2mcp", "--target-url", service_url, "--port", str(stdio_port)], stdio_port),
                ([MIROVEX, "mcp2mcp", "--target-url", bridge_url, "--port", str(http_port)], http_port),
            ):
                procs.append(start(command, log))
                wait_for_port(port, procs[-1])
            endpoints = {
                "stdio proxy (openapi2mcp)": f"http://127.0.0.1:{stdio_port}/mcp",
                "HTTP proxy (mcp2mcp)": f"http://127.0.0.1:{http_port}/mcp",
            }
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
    stdio, http = means["stdio proxy (openapi2mcp)"], means["HTTP proxy (mcp2mcp)"]
    print(f"{options.calls} sequential calls per endpoint, {options.rounds} rounds")
    for name, seconds in means.items():
        print(f"{name:27s} {seconds * 1000:9.2f} ms/call")
    print(f"ratio stdio/HTTP:           {stdio / http:9.3f} (goal <= 1.5)")
    print(f"failed calls:               {failed}")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
