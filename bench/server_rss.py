"""Resident memory over create-and-drop cycles of each server class.

    python bench/server_rss.py [--cycles 1000] [--classes MCPCompositionServer,...]

For each class, in a fresh child process (so one class's garbage does not blur
the next one's figures): make an instance and drop it, N times; the automatic
collector runs as it would in a program. At the start, after 100 cycles and
after N cycles, a full collection runs and the process's resident set size is
read, together with the number of dropped instances still alive and the
growth of the interpreter's allocated memory blocks from 100 to N cycles
("blocks+": what is retained, apart from the allocator's fragmentation that
RSS also shows).

fastmcp keeps the type adapter of every tool function it has seen in a
process-wide cache of up to 5,000 functions (`get_cached_typeadapter`), and the
pair servers make new tool functions per instance: their RSS grows with that
cache until it is full, whatever the package does. Each class therefore runs
twice: as a program would ("as is"), and with that cache emptied after every
drop ("cache emptied"), which leaves only what the package itself retains.
Goal: no dropped instance alive, and "cache emptied" flat: the RSS after N
cycles within a few MB of the RSS after 100.
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import weakref

CLASSES = ["MCPToolManageServer", "MCPCompositionServer", "ASGIIntegrationMCP", "YAMLMCP"]


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def factory(name: str):
    from fastmcp import FastMCP

    if name == "MCPToolManageServer":
        from mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer

        return MCPToolManageServer
    if name == "MCPCompositionServer":
        from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer

        return MCPCompositionServer
    if name == "ASGIIntegrationMCP":
        from mirovex.core.base.integration_mcp2fastapi import ASGIIntegrationMCP

        def make():
            integration = ASGIIntegrationMCP([FastMCP("One"), FastMCP("Two")])
            # Kept on the integrator, as a program that serves it later would.
            integration.app = integration.create_app()
            return integration

        return make
    if name == "YAMLMCP":
        from mirovex.core.split_define.yaml_mcp import YAMLMCP

        def make():
            server = YAMLMCP(yaml_path=None)

            @server.tool
            def echo(text: str) -> str:
                return text

            return server

        return make
    raise SystemExit(f"unknown class {name}")


def measure(name: str, cycles: int, empty_cache: bool) -> dict:
    import logging

    from fastmcp.utilities.types import get_cached_typeadapter

    logging.disable(logging.WARNING)  # YAMLMCP warns about undescribed tools
    make = factory(name)
    # One instance first, so imports and first-use caches are not counted.
    make()
    gc.collect()
    refs: list[weakref.ref] = []
    figures = {}

    def checkpoint(label: str) -> None:
        gc.collect()
        figures[f"rss_{label}"] = round(rss_mb(), 1)
        figures[f"alive_{label}"] = sum(r() is not None for r in refs)
        figures[f"cached_{label}"] = get_cached_typeadapter.cache_info().currsize
        figures[f"blocks_{label}"] = sys.getallocatedblocks()

    checkpoint("start")
    for i in range(1, cycles + 1):
        refs.append(weakref.ref(make()))
        if empty_cache:
            get_cached_typeadapter.cache_clear()
        if i == 100:
            checkpoint("100")
    checkpoint(str(cycles))
    return figures


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--classes", default=",".join(CLASSES))
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--empty-cache", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.cycles, args.empty_cache)))
        return
    n = args.cycles
    print(f"{'class':<22}{'mode':<15}{'start MB':>9}{'100 MB':>9}{f'{n} MB':>9}{'growth':>9}{'alive':>7}{'cached':>8}{'blocks+':>9}")
    for name in args.classes.split(","):
        for mode, extra in (("as is", []), ("cache emptied", ["--empty-cache"])):
            out = subprocess.run(
                [sys.executable, __file__, "--child", name, "--cycles", str(n), *extra],
                capture_output=True, text=True, check=True,
            ).stdout
            f = json.loads(out.strip().splitlines()[-1])
            print(
                f"{name:<22}{mode:<15}{f['rss_start']:>9.1f}{f['rss_100']:>9.1f}{f[f'rss_{n}']:>9.1f}"
                f"{f[f'rss_{n}'] - f['rss_100']:>+9.1f}{f[f'alive_{n}']:>7}{f[f'cached_{n}']:>8}"
                f"{f[f'blocks_{n}'] - f['blocks_100']:>+9}"
            )


if __name__ == "__main__":
    main()
