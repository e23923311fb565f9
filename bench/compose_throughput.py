"""Throughput of tool calls through the composition server's task endpoint,
against the same calls through a plain FastMCP proxy of the same remote server.

    python bench/compose_throughput.py [--clients 16] [--calls 200]

Three server processes on 127.0.0.1 (free ports): the remote MCP server, the
composition server (under uvicorn) with the remote mounted through its manager
endpoint, and `FastMCP.as_proxy` of the remote served by fastmcp itself with
its default settings. In the bench process, N concurrent MCP clients each make M
calls of the remote tool through one endpoint, then through the other, then
straight to the remote (the ceiling); repeated rounds alternate the order.
Prints calls per second for each, and the ratios. Goal: composition / plain
proxy at least 1.5, with no failed call.
"""
from __future__ import annotations

import argparse
import asyncio
import os
import signal
import subprocess
import sys
import time

from bench_support import free_port, stop, wait_for_port

REMOTE_TOOL = "echo"


# ------------------------------------------------------------------ servers


def serve_remote(port: int) -> None:
    from fastmcp import FastMCP

    remote = FastMCP("Remote")

    @remote.tool
    def echo(text: str) -> str:
        return text

    remote.run(transport="http", host="127.0.0.1", port=port, path="/mcp", show_banner=False, log_level="warning")


def serve_composition(port: int) -> None:
    import uvicorn

    from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer

    uvicorn.run(MCPCompositionServer(), host="127.0.0.1", port=port, log_level="warning")


def serve_plain_proxy(port: int, remote_url: str) -> None:
    from fastmcp import FastMCP
    from fastmcp.server.proxy import ProxyClient

    proxy = FastMCP.as_proxy(ProxyClient(remote_url), name="Plain proxy")
    proxy.run(transport="http", host="127.0.0.1", port=port, path="/mcp", show_banner=False, log_level="warning")


# ------------------------------------------------------------------ clients


async def one_client(url: str, calls: int) -> int:
    from fastmcp import Client

    failed = 0
    async with Client(url, timeout=60) as client:
        for i in range(calls):
            result = await client.call_tool(REMOTE_TOOL, {"text": f"call {i}"}, raise_on_error=False)
            if result.is_error or result.data != f"call {i}":
                failed += 1
    return failed


async def measure(url: str, clients: int, calls: int) -> tuple[float, int]:
    start = time.perf_counter()
    failures = await asyncio.gather(*(one_client(url, calls) for _ in range(clients)))
    elapsed = time.perf_counter() - start
    return clients * calls / elapsed, sum(failures)


async def mount_remote(manager_url: str, remote_url: str) -> None:
    from fastmcp import Client

    async with Client(manager_url) as manager:
        await manager.call_tool("add_mcp_server", {"url": remote_url, "name": "remote"})


def start(role: str, *args: str) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--serve", role, *args],
        start_new_session=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--serve", nargs="+", help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.serve:
        role, port, *rest = options.serve
        {"remote": serve_remote, "composition": serve_composition, "plain": serve_plain_proxy}[role](int(port), *rest)
        return

    # Stopped from outside, the servers are still stopped (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    remote_port, composition_port, plain_port = free_port(), free_port(), free_port()
    remote_url = f"http://127.0.0.1:{remote_port}/mcp"
    procs = []
    try:
        procs.append(start("remote", str(remote_port)))
        wait_for_port(remote_port, procs[-1])
        procs.append(start("composition", str(composition_port)))
        wait_for_port(composition_port, procs[-1])
        procs.append(start("plain", str(plain_port), remote_url))
        wait_for_port(plain_port, procs[-1])

        base = f"http://127.0.0.1:{composition_port}"
        asyncio.run(mount_remote(f"{base}/mcp_manager/manager", remote_url))
        endpoints = {
            "composition": f"{base}/mcp_task/task",
            "plain proxy": f"http://127.0.0.1:{plain_port}/mcp",
            "direct": remote_url,
        }
        # Warm-up: every server path runs once before timing.
        for url in endpoints.values():
            asyncio.run(measure(url, 2, 5))

        rates: dict[str, list[float]] = {name: [] for name in endpoints}
        failed = 0
        for round_no in range(options.rounds):
            order = list(endpoints) if round_no % 2 == 0 else list(reversed(endpoints))
            for name in order:
                rate, failures = asyncio.run(measure(endpoints[name], options.clients, options.calls))
                rates[name].append(rate)
                failed += failures
        composition = sum(rates["composition"]) / len(rates["composition"])
        plain = sum(rates["plain proxy"]) / len(rates["plain proxy"])
        direct = sum(rates["direct"]) / len(rates["direct"])
        print(f"{options.clients} clients x {options.calls} calls, {options.rounds} rounds")
        print(f"composition task endpoint: {composition:8.1f} calls/s")
        print(f"plain FastMCP.as_proxy:    {plain:8.1f} calls/s")
        print(f"direct to the remote:      {direct:8.1f} calls/s (ceiling)")
        print(f"ratio composition/plain:   {composition / plain:8.3f} (goal >= 1.5)")
        print(f"ratio composition/direct:  {composition / direct:8.3f}")
        print(f"failed calls:              {failed}")
        if failed:
            sys.exit(1)
    finally:
        for proc in reversed(procs):
            stop(proc)


if __name__ == "__main__":
    main()
