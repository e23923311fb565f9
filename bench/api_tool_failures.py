"""What ApiTool costs when the server fails, and that a normal call costs no more for it:

  * a POST whose server answers 500: attempts counted at the server, and the call's time
    (the client's own back-off waits, 0.5 + 1 + 2 s, included);
  * the same for a PUT (may be repeated) as a control;
  * a POST whose server trickles its answer (one byte every 0.2 s, a 1 s read time-out): the call's time;
  * 1000 GET calls of a tool with path, query and header parameters: wall and CPU time per call
    (the CPU time of the whole client process, so a busy machine blurs it less).

    python bench/api_tool_failures.py [--calls 1000] [--rounds 5] [--against OTHER_PYTHON]

Each round runs in a child process of its own, whose GET calls are timed after 20 untimed
ones. With --against, the same measures also run under another interpreter (a virtual
environment with another build of mirovex installed), the two the cells of one comparison
in alternating rounds (see bench_support), and the figures are printed side by side with
their ratio (this / other) round by round. Figures are median [min .. max] over the rounds.
The server runs in a child process of its own.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

from bench_support import alternate, cpu_times, free_port, machine_note, ratios, show, stop, wait_for_port

SERVER = r"""
import http.server, json, sys, threading, time
counts = {}
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        path = self.path.split("?")[0]
        with lock:
            counts[path] = counts.get(path, 0) + 1
        if path == "/counts":
            body, status = json.dumps(counts).encode(), 200
            with lock:
                counts.clear()
        elif path.startswith("/fail"):
            body, status = b"internal error", 500
        elif path.startswith("/trickle"):
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(b"x"); self.wfile.flush(); time.sleep(0.2)
            except OSError:
                pass
            self.close_connection = True
            return
        else:
            body, status = b'{"ok": true}', 200
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = answer
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
S(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
"""


def measure(base: str, calls: int) -> dict:
    """One round under this interpreter: the figures as a dict."""
    import logging
    import warnings

    import httpx

    from mirovex.core.tools.http_tool import api_tool
    from mirovex.core.tools.http_tool.tool_bundle import ApiToolBundle

    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore", DeprecationWarning)

    def counts() -> dict:
        return httpx.get(base + "/counts").json()

    def tool(operation: dict) -> api_tool.ApiTool:
        bundle = ApiToolBundle(server_url=base, method="get", operation_id="op", openapi=operation, parameters=[])
        return api_tool.ApiTool(api_bundle=bundle)

    body_tool = tool({"requestBody": {"content": {"application/json": {"schema": {"properties": {
        "amount": {"type": "integer"}}}}}}})
    out = {}
    for method in ("post", "put"):
        counts()
        start = time.perf_counter()
        try:
            outcome = body_tool.do_http_request(base + "/fail", method, {}, {"amount": "5"}).status_code
        except Exception as error:  # the figures name the outcome
            outcome = type(error).__name__
        out[f"{method} to 500: seconds"] = time.perf_counter() - start
        out[f"{method} to 500: attempts"] = counts().get("/fail", 0)
        out[f"{method} to 500: outcome"] = outcome

    api_tool.API_TOOL_DEFAULT_TIMEOUT = (10, 1)
    start = time.perf_counter()
    try:
        outcome = body_tool.do_http_request(base + "/trickle", "post", {}, {"amount": "5"}).status_code
    except Exception as error:
        outcome = type(error).__name__
    out["post to trickling server: seconds"] = time.perf_counter() - start
    out["post to trickling server: outcome"] = outcome
    api_tool.API_TOOL_DEFAULT_TIMEOUT = (10, 60)

    get_tool = tool({"parameters": [{"name": "shop", "in": "path"}, {"name": "q", "in": "query"},
                                    {"name": "X-Trace", "in": "header"}]})
    values = {"shop": "s1", "q": "find me", "X-Trace": "t"}
    for _ in range(20):
        get_tool.do_http_request(base + "/shops/{shop}", "get", {}, values)
    start, cpu = time.perf_counter(), time.process_time()
    for _ in range(calls):
        response = get_tool.do_http_request(base + "/shops/{shop}", "get", {}, values)
        assert response.status_code == 200
    out["GET call: ms"] = (time.perf_counter() - start) * 1e3 / calls
    out["GET call: CPU ms"] = (time.process_time() - cpu) * 1e3 / calls
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--against", help="another interpreter with another build of mirovex")
    ap.add_argument("--round", help=argparse.SUPPRESS)  # internal: one round at this base URL
    args = ap.parse_args()
    if args.round:
        print(json.dumps(measure(args.round, args.calls)))
        return
    for name in ("SSRF_PROXY_ALL_URL", "SSRF_PROXY_HTTP_URL", "SSRF_PROXY_HTTPS_URL", "SSRF_DEFAULT_MAX_RETRIES",
                 "API_TOOL_DEFAULT_CONNECT_TIMEOUT", "API_TOOL_DEFAULT_READ_TIMEOUT"):
        os.environ.pop(name, None)
    started = cpu_times()
    print(machine_note())
    port = free_port()
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(port)], start_new_session=True)
    try:
        wait_for_port(port, server, timeout=20.0)
        base = f"http://127.0.0.1:{port}"
        pythons = {"this": sys.executable}
        if args.against:
            pythons["other"] = args.against
        here = os.path.abspath(__file__)

        def one_round(python: str):
            def run() -> dict:
                done = subprocess.run([python, here, "--round", base, "--calls", str(args.calls)],
                                      capture_output=True, text=True, timeout=600, check=True)
                return json.loads(done.stdout)

            return run

        # A round's child warms its own GET calls up; the failures' figures are waits.
        results = alternate({name: one_round(python) for name, python in pythons.items()}, args.rounds,
                            warm=lambda name: None)
    finally:
        stop(server)

    def figure(key: str, values: list) -> str:
        # An outcome (a status or an error's name) is a label, not a figure.
        if key.endswith("outcome") or not all(isinstance(v, (int, float)) for v in values):
            return "/".join(sorted({str(v) for v in values}))
        return show(values, digits=3)

    print(machine_note(started))
    print(f"rounds: {args.rounds}, GET calls per round: {args.calls}; median [min .. max]")
    for key in results["this"][0]:
        this = [r[key] for r in results["this"]]
        line = f"{key:36s} this: {figure(key, this):>26}"
        if "other" in results:
            other = [r[key] for r in results["other"]]
            line += f"   other: {figure(key, other):>26}"
            if not key.endswith("outcome") and all(isinstance(v, (int, float)) and v for v in this + other):
                line += f"   ratio: {show(ratios(this, other), digits=3)}"
        print(line)


if __name__ == "__main__":
    main()
