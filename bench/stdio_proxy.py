"""Cost of one tool call through the stdio proxies of `mirovex openapi2mcp` and
`mirovex serve`, each against fastmcp's own stdio proxy (`FastMCP.as_proxy` of a
`PythonStdioTransport`) of the same child script, and of `mirovex mcp2mcp` against
fastmcp's own `FastMCP.as_proxy` of the same URL: every pair takes the same hops.

    python bench/stdio_proxy.py [--calls 100] [--warm 5] [--rounds 5] [--pin BENCH:SERVERS]
        [--baseline PYTHON]

Processes on 127.0.0.1 (free ports): a small FastAPI web service; an MCP server over
HTTP built from the service's OpenAPI document (the bridge's own `get_mcp`); then the
pairs, each served over HTTP:
  * `mirovex openapi2mcp --target-url SERVICE`, and fastmcp's stdio proxy of the same
    child (the OpenAPI bridge script with `--base_url SERVICE`): HTTP, stdio, the service;
  * `mirovex serve`, and fastmcp's stdio proxy of the same child (the composition
    script), each with the HTTP bridge mounted through `add_mcp_server`: HTTP, stdio,
    the bridge over HTTP, the service;
  * `mirovex mcp2mcp --target-url BRIDGE`, and `FastMCP.as_proxy(BRIDGE)` whose clients
    share one TLS context, as the package's do: HTTP, the bridge over HTTP, the service.
With --baseline, the three commands once more from the `mirovex` of that interpreter
(another build), so before and after are measured in one run. Every child and proxy
gets the same interpreter and environment. With --pin, the bench process and the
servers run on the processors given.

In the bench process one MCP client session per endpoint makes N sequential calls of
the `greet` tool. The endpoints are the cells of one comparison, measured in
alternating rounds, each after a few warm-up calls (see bench_support). Prints ms per
call of each path (median [min .. max] over the rounds) and the ratios of each of
ours to its fastmcp peer, round by round (below 1: ours is faster). Goals: no path of
ours slower than its baseline; no failed call.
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

from bench_support import (alternate, cpu_list, cpu_times, free_port, machine_note, pin, ratios,
                           serve_plain_proxy, show, stop, wait_for_port)

TOOL = "greet"
OPENAPI_SCRIPT = "mirovex.core.openapi.openapi2mcp"
COMPOSITION_SCRIPT = "mirovex.core.composition.mcp_composition"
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


def serve_fastmcp_stdio(port: int, module: str, *script_args: str) -> None:
    """fastmcp's own proxy of MODULE's script run as a stdio child, as the
    package's launchers start it (this interpreter, the whole environment)."""
    import importlib.util

    from fastmcp import FastMCP
    from fastmcp.client.transports import PythonStdioTransport

    script = importlib.util.find_spec(module).origin
    transport = PythonStdioTransport(script_path=script, args=list(script_args), python_cmd=sys.executable,
                                     env=dict(os.environ))
    proxy = FastMCP.as_proxy(transport, name="fastmcp stdio proxy")
    proxy.run(transport="http", host="127.0.0.1", port=port, path="/mcp", show_banner=False, log_level="warning")


def serve_fastmcp_http(port: int, url: str) -> None:
    serve_plain_proxy(port, url, shared_tls=True)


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


def main() -> None:
    if sys.argv[1:2] == ["--serve"]:
        # A server of the bench: its role, its port, then its own arguments
        # (which may look like options).
        role, port, *rest = sys.argv[2:]
        {"service": serve_service, "bridge": serve_http_bridge, "fastmcp-stdio": serve_fastmcp_stdio,
         "fastmcp-http": serve_fastmcp_http}[role](int(port), *rest)
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100, help="sequential calls per cell and round")
    parser.add_argument("--warm", type=int, default=5, help="calls before each timed cell")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pin", help="processors of the bench and of the servers, as BENCH:SERVERS")
    parser.add_argument("--baseline", help="another interpreter with another build of mirovex")
    options = parser.parse_args()

    # Stopped from outside, the servers are still stopped (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    groups = [cpu_list(part) for part in options.pin.split(":")] if options.pin else [None, None]
    if options.pin and (len(groups) != 2 or not all(groups)):
        parser.error("--pin takes two lists of processors: BENCH:SERVERS")
    pin(groups[0])
    started = cpu_times()
    print(machine_note())
    builds = {"": sys.executable}
    if options.baseline:
        builds[" (baseline)"] = os.path.abspath(options.baseline)
    service_port, bridge_port = free_port(), free_port()
    service_url = f"http://127.0.0.1:{service_port}"
    bridge_url = f"http://127.0.0.1:{bridge_port}/mcp"
    here = os.path.abspath(__file__)
    serve = [sys.executable, here, "--serve"]
    procs = []
    endpoints: dict[str, str] = {}
    # ours -> its fastmcp peer
    pairs: dict[str, str] = {}
    with tempfile.TemporaryDirectory() as workdir, open(os.path.join(workdir, "servers.log"), "w+") as log:
        try:
            commands = [
                ([*serve, "service", str(service_port)], service_port, None),
                ([*serve, "bridge", str(bridge_port), service_url], bridge_port, None),
            ]

            def add(name: str, command: list[str]) -> None:
                port = free_port()
                commands.append(([*command, str(port)], port, name))
                endpoints[name] = f"http://127.0.0.1:{port}/mcp"

            for suffix, python in builds.items():
                mirovex = os.path.join(os.path.dirname(python), "mirovex")
                for name, args, peer in (
                    ("openapi2mcp", ["openapi2mcp", "--target-url", service_url],
                     ["fastmcp-stdio", OPENAPI_SCRIPT, "--base_url", service_url]),
                    ("serve", ["serve"], ["fastmcp-stdio", COMPOSITION_SCRIPT]),
                    ("mcp2mcp", ["mcp2mcp", "--target-url", bridge_url], ["fastmcp-http", bridge_url]),
                ):
                    add(f"{name}{suffix}", [mirovex, *args, "--port"])
                    if not suffix:
                        kind = "HTTP, shared TLS" if peer[0] == "fastmcp-http" else "stdio"
                        peer_name = f"fastmcp {kind} as_proxy, as {name}"
                        # The peer's port goes between its role and its arguments.
                        port = free_port()
                        commands.append(([*serve, peer[0], str(port), *peer[1:]], port, peer_name))
                        endpoints[peer_name] = f"http://127.0.0.1:{port}/mcp"
                        pairs[name] = peer_name
            for command, port, _ in commands:
                procs.append(subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL, stdout=log,
                                              stderr=log, cwd=workdir,
                                              preexec_fn=(lambda: pin(groups[1])) if groups[1] else None))
                wait_for_port(port, procs[-1])
            for name, url in endpoints.items():
                if name.startswith("serve") or name.endswith("as serve"):
                    asyncio.run(mount(url, bridge_url))

            failed = 0

            def timed(name: str):
                def run() -> float:
                    nonlocal failed
                    seconds, failures = asyncio.run(time_calls(endpoints[name], options.calls))
                    failed += failures
                    return seconds

                return run

            per_call = alternate({name: timed(name) for name in endpoints}, options.rounds,
                                 lambda name: asyncio.run(time_calls(endpoints[name], options.warm)))
        except BaseException:
            log.seek(0)
            sys.stderr.write(log.read()[-4000:])
            raise
        finally:
            for proc in reversed(procs):
                stop(proc)
    print(machine_note(started))
    print(f"{options.calls} sequential calls per cell and round after {options.warm} warm-up calls, "
          f"{options.rounds} alternating rounds" + (f"; bench:servers pinned to {options.pin}" if options.pin else ""))
    width = max(map(len, per_call))
    print("ms per call, median [min .. max] over the rounds")
    for name, seconds in per_call.items():
        print(f"  {name:{width}s} {show(seconds, 1e3)}")
    print("ours / fastmcp's own proxy with the same hops, round by round (below 1: ours is faster)")
    for ours, peer in pairs.items():
        print(f"  {ours + ' / ' + peer:{width + 15}s} {show(ratios(per_call[ours], per_call[peer]))}")
    if options.baseline:
        for name in pairs:
            after = ratios(per_call[name], per_call[name + " (baseline)"])
            print(f"  {'after / before, ' + name:{width + 15}s} {show(after)} (goal <= 1)")
    print(f"failed calls: {failed}")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
