"""Import time of the package against the import of what the package imports.

    python bench/import_time.py [--rounds 15] [--python PYTHON] [--pin CPUS]

Compares `python -c "import mirovex"` with a peer that imports the outside modules
the package's module bodies import (PEER below), and nothing else. Before timing,
both are run once and the modules each leaves loaded are compared: the run stops
when the peer loads a module that `import mirovex` does not, or the other way round
(apart from the package's own), so the peer stays true to the package.

The two commands are the cells of one comparison, measured in alternating rounds,
each run after an untimed run of the same command (see bench_support). Prints the
wall time and the child's CPU time of each (median [min .. max] over the rounds),
their ratios round by round, and the package's own cost: the time `import mirovex`
takes once the peer's modules are loaded. With --pin, the children run on the
processors given. The goal: a ratio mirovex / peer of at most 1.05.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

from bench_support import alternate, cpu_list, cpu_times, goal, machine_note, pin, ratios, show

PACKAGE = "import mirovex"
# What the package's module bodies import when `import mirovex` runs.
PEER = ("import fastmcp.server.server, fastmcp.utilities.inspect, fastmcp.tools, fastmcp.tools.tool_transform, "
        "mcp.server.fastmcp, pydantic, pydantic_core, yaml")
LOADED = "; import sys; print('\\n'.join(sorted(sys.modules)))"
OWN_COST = "import time; " + PEER + "; t = time.perf_counter(); import mirovex; print(time.perf_counter() - t)"


def environment():
    env = dict(os.environ)
    env.pop("YAML_MCP_PATH", None)  # the default server with its empty configuration
    env["PYTHONWARNINGS"] = "ignore"
    return env


def loaded(python, statement, env):
    out = subprocess.run([python, "-c", statement + LOADED], check=True, env=env, capture_output=True, text=True)
    return {m for m in out.stdout.split() if m != "mirovex" and not m.startswith("mirovex.")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--pin", type=cpu_list, help="processors of the children, such as 2 or 2,3")
    args = parser.parse_args()
    pin(args.pin)  # the children inherit it
    env = environment()
    started = cpu_times()
    print(machine_note())

    only_package = loaded(args.python, PACKAGE, env) - loaded(args.python, PEER, env)
    only_peer = loaded(args.python, PEER, env) - loaded(args.python, PACKAGE, env)
    if only_package or only_peer:
        sys.exit(f"the peer does not import what `import mirovex` imports: only mirovex loads "
                 f"{sorted(only_package)}, only the peer loads {sorted(only_peer)}")

    def timed(statement):
        def run():
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run([args.python, "-c", statement], check=True, env=env)
            wall = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
            return {"wall": wall, "cpu": cpu}

        return run

    results = alternate({"mirovex": timed(PACKAGE), "peer": timed(PEER)}, args.rounds)
    own = [float(subprocess.run([args.python, "-c", OWN_COST], check=True, env=env, capture_output=True,
                                text=True).stdout.split()[-1]) for _ in range(min(args.rounds, 10))]

    print(machine_note(started))
    print(f"{args.rounds} alternating rounds, each run after an untimed one"
          + (f"; children on processors {','.join(map(str, args.pin))}" if args.pin else ""))
    print(f"peer: {PEER}")
    for figure in ("wall", "cpu"):
        package = [r[figure] for r in results["mirovex"]]
        peer = [r[figure] for r in results["peer"]]
        print(f"{figure} ms, median [min .. max]: mirovex {show(package, 1e3, 1)}, peer {show(peer, 1e3, 1)}")
        ratio = ratios(package, peer)
        print("  ratio mirovex/peer: " + (goal(ratio, "<= 1.05", lambda m: m <= 1.05) if figure == "wall"
                                          else show(ratio, digits=3)))
    peer_wall = statistics.median(r["wall"] for r in results["peer"])
    print(f"own cost: {show(own, 1e3, 1)} ms for `import mirovex` once the peer's modules are loaded "
          f"({statistics.median(own) / peer_wall * 100:.1f}% of the peer's import)")


if __name__ == "__main__":
    main()
