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
Reports the best wall time of a few rounds, the peak traced memory of one
extra round each, and the ratios.

    python bench/parse_github.py [PATH]   (default ../shared/bench-data/api.github.com.json
                                           from the repository root)
"""
import gc
import json
import os
import sys
import time
import tracemalloc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT = os.path.join(ROOT, "..", "shared", "bench-data", "api.github.com.json")
ROUNDS = 7


def measure(fn):
    best = float("inf")
    for _ in range(ROUNDS):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        del result
    gc.collect()
    tracemalloc.start()
    result = fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return best, peak


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT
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

    loads_t, loads_m = measure(lambda: json.loads(text))

    def fastmcp_parse():
        # On the loaded mapping; the loading itself is not counted.
        return parse_openapi_to_http_routes(doc)

    doc = json.loads(text)
    routes = parse_openapi_to_http_routes(doc)
    n_routes = len(routes)
    del routes
    fastmcp_t, fastmcp_m = measure(fastmcp_parse)
    del doc

    ours_t, ours_m = measure(lambda: ApiBasedToolSchemaParser.auto_parse_to_tool_bundle(text))

    compact = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
    compact_loads_t, _ = measure(lambda: json.loads(compact))
    compact_ours_t, _ = measure(lambda: ApiBasedToolSchemaParser.auto_parse_to_tool_bundle(compact))

    mb = 1024 * 1024
    print(f"document: {path} ({len(text) / mb:.1f} MB)")
    print(f"bundles: {n_bundles} (parameters {n_params}, returns {n_returns}); fastmcp routes: {n_routes}")
    print(f"{'':34}{'time (s)':>10}{'peak (MB)':>11}")
    print(f"{'(a) json.loads':34}{loads_t:10.3f}{loads_m / mb:11.1f}")
    print(f"{'(b) fastmcp parse (loaded doc)':34}{fastmcp_t:10.3f}{fastmcp_m / mb:11.1f}")
    print(f"{'(c) auto_parse_to_tool_bundle':34}{ours_t:10.3f}{ours_m / mb:11.1f}")
    print(f"{'(a) json.loads, compact':34}{compact_loads_t:10.3f}   ({len(compact) / mb:.1f} MB)")
    print(f"{'(c) auto_parse, compact':34}{compact_ours_t:10.3f}")
    print(f"ratio (c)/(a) time: {ours_t / loads_t:.2f}x  (goal <= 1.8x)")
    print(f"ratio (c)/(a) time, compact JSON: {compact_ours_t / compact_loads_t:.2f}x")
    print(f"ratio (c)/(b) time: {ours_t / fastmcp_t:.3f}x  (goal < 1)")
    print(f"ratio (c)/(a) memory: {ours_m / loads_m:.2f}x; (c)/(b) memory: {ours_m / fastmcp_m:.2f}x")


if __name__ == "__main__":
    main()
