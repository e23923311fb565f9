"""Import time of the package against the import of its dependencies alone.

    python bench/import_time.py [--runs 30] [--python PYTHON]

Compares `python -c "import mirovex"` with
`python -c "import fastmcp, fastapi, uvicorn, yaml, pydantic, typer, mcp"` in one
run: with hyperfine when it is installed, otherwise with a plain loop that
alternates the two commands. Prints both mean times and the ratio
(mirovex / dependencies); the goal is a ratio of at most 1.05. A third
command, the modules that the package body itself imports, gives a stricter
ratio of the package's own cost.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PACKAGE = "import mirovex"
DEPENDENCIES = "import fastmcp, fastapi, uvicorn, yaml, pydantic, typer, mcp"
# What the package body itself pulls in: a second, stricter comparison.
PULLED_IN = "import fastmcp, fastmcp.utilities.inspect, fastmcp.tools.tool_transform, mcp.server.fastmcp, yaml"


def environment():
    env = dict(os.environ)
    env.pop("YAML_MCP_PATH", None)  # the default server with its empty configuration
    env["PYTHONWARNINGS"] = "ignore"
    return env


def with_hyperfine(python, runs, env):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "result.json")
        commands = [f"{python} -c '{PACKAGE}'", f"{python} -c '{DEPENDENCIES}'", f"{python} -c '{PULLED_IN}'"]
        subprocess.run(["hyperfine", "--warmup", "3", "--runs", str(runs), "--export-json", out,
                        "--command-name", "mirovex", "--command-name", "dependencies",
                        "--command-name", "pulled-in", *commands],
                       check=True, env=env, stdout=sys.stderr)
        with open(out) as f:
            results = json.load(f)["results"]
    return {r["command"]: (r["mean"], r["stddev"] or 0.0) for r in results}


def with_loop(python, runs, env):
    commands = {"mirovex": [python, "-c", PACKAGE], "dependencies": [python, "-c", DEPENDENCIES],
                "pulled-in": [python, "-c", PULLED_IN]}
    times = {name: [] for name in commands}
    for _ in range(3):  # warm the file cache
        for args in commands.values():
            subprocess.run(args, check=True, env=env)
    for _ in range(runs):
        for name, args in commands.items():
            start = time.perf_counter()
            subprocess.run(args, check=True, env=env)
            times[name].append(time.perf_counter() - start)
    return {n: (statistics.mean(t), statistics.stdev(t)) for n, t in times.items()}


OWN_COST = (
    "import time; " + PULLED_IN + "; t = time.perf_counter(); import mirovex; "
    "print(time.perf_counter() - t)"
)


def own_cost(python, runs, env):
    """Seconds that `import mirovex` takes once its dependencies are loaded."""
    samples = []
    for _ in range(runs):
        out = subprocess.run([python, "-c", OWN_COST], check=True, env=env, capture_output=True, text=True)
        samples.append(float(out.stdout.strip().splitlines()[-1]))
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    env = environment()
    subprocess.run([args.python, "-c", PACKAGE], check=True, env=env)  # fails loudly if not installed
    tool = "hyperfine" if shutil.which("hyperfine") else "loop"
    results = (with_hyperfine if tool == "hyperfine" else with_loop)(args.python, args.runs, env)
    for name, (mean, stddev) in results.items():
        print(f"{name:13s} {mean * 1000:8.1f} ms  ± {stddev * 1000:.1f} ms")
    ratio = results["mirovex"][0] / results["dependencies"][0]
    print(f"ratio mirovex/dependencies: {ratio:.3f} ({tool}, {args.runs} runs each; goal <= 1.05)")
    pulled = results["mirovex"][0] / results["pulled-in"][0]
    print(f"ratio mirovex/pulled-in:    {pulled:.3f} (the dependencies the package body imports)")
    own = own_cost(args.python, min(args.runs, 10), env)
    print(f"own cost: {own * 1000:.1f} ms after the dependencies are loaded "
          f"({own / results['dependencies'][0] * 100:.2f}% of the dependencies' import)")


if __name__ == "__main__":
    main()
