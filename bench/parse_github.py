"""Parse GitHub's public OpenAPI document into tool bundles.

Compares, in one run and on the same text:
  (a) json.loads of the text: the floor, nothing can parse the document faster
      than reading it;
  (b) fastmcp's own OpenAPI parser (parse_openapi_to_http_routes) on the
      loaded mapping, the tool a user would pick instead;
  (c) ApiBasedToolSchemaParser.auto_parse_to_tool_bundle on the text.
and (a) and (c) again on the same document re-encoded as compact JSON (no
blanks between tokens, characters as they are), where reading is cheaper and
the parser's own share larger.
The five are the cells of one comparison, measured in alternating rounds, each
run after an untimed run of the same cell (see bench_support). Reports each
cell's wall time (median [min .. max] over the rounds), the ratios round by
round, and the peak traced memory of one extra run each.

    python bench/parse_github.py [PATH] [--rounds 7]   (default PATH:
        ../shared/bench-data/api.github.com.json from the repository root)
"""
import argparse
import gc
import json
import tracemalloc

from bench_support import GITHUB_DOCUMENT as DEFAULT, alternate, cpu_times, goal, machine_note, ratios, show, timed


def peak_memory(fn):
    gc.collect()
    tracemalloc.start()
    result = fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("path", nargs="?", default=DEFAULT)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    path = args.path
    started = cpu_times()
    print(machine_note())
    with open(path, encoding="utf-8") as f:
        text = f.read()

    import contextlib
    import io
    import logging

    with contextlib.redirect_stderr(io.StringIO()):  # deprecation notices of fastmcp's own imports
        from fastmcp.utilities.openapi import parse_openapi_to_http_routes

    from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser

    logging.disable(logging.WARNING)  # fastmcp logs every unsupported construct

    bundles, kind = ApiBasedToolSchemaParser.auto_parse_to_tool_bundle(text)
    if kind != "openapi":
        raise SystemExit(f"document parsed as {kind!r}, expected 'openapi'")
    n_bundles = len(bundles)
    n_params = sum(len(b.parameters) for b in bundles)
    n_returns = sum(len(b.returns) for b in bundles)
    del bundles

    doc = json.loads(text)
    routes = parse_openapi_to_http_routes(doc)
    n_routes = len(routes)
    del routes
    compact = json.dumps(doc, separators=(",", ":"), ensure_ascii=False)

    cells = {
        "(a) json.loads": lambda: json.loads(text),
        # On the loaded mapping; the loading itself is not counted.
        "(b) fastmcp parse (loaded doc)": lambda: parse_openapi_to_http_routes(doc),
        "(c) auto_parse_to_tool_bundle": lambda: ApiBasedToolSchemaParser.auto_parse_to_tool_bundle(text),
        "(a) json.loads, compact": lambda: json.loads(compact),
        "(c) auto_parse, compact": lambda: ApiBasedToolSchemaParser.auto_parse_to_tool_bundle(compact),
    }
    t = alternate({name: timed(fn) for name, fn in cells.items()}, args.rounds)
    peaks = {name: peak_memory(cells[name]) for name in list(cells)[:3]}

    mb = 1024 * 1024
    print(machine_note(started))
    print(f"document: {path} ({len(text) / mb:.1f} MB; compact {len(compact) / mb:.1f} MB)")
    print(f"bundles: {n_bundles} (parameters {n_params}, returns {n_returns}); fastmcp routes: {n_routes}")
    print(f"{args.rounds} alternating rounds, each run after an untimed one; seconds as median [min .. max]")
    for name in cells:
        peak = f"   peak {peaks[name] / mb:.1f} MB" if name in peaks else ""
        print(f"{name:34}{show(t[name], digits=3):>26}{peak}")
    a, b, c = (t[name] for name in list(cells)[:3])
    print(f"ratio (c)/(a) time: {goal(ratios(c, a), '<= 1.8', lambda m: m <= 1.8)}")
    print(f"ratio (c)/(a) time, compact JSON: "
          f"{show(ratios(t['(c) auto_parse, compact'], t['(a) json.loads, compact']))}")
    # fastmcp's route builder does other work than the parser: a figure, no goal.
    print(f"ratio (c)/(b) time: {show(ratios(c, b))}")
    a_m, b_m, c_m = peaks.values()
    print(f"ratio (c)/(a) memory: {c_m / a_m:.2f}x; (c)/(b) memory: {c_m / b_m:.2f}x")


if __name__ == "__main__":
    main()
