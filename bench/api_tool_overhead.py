"""What ApiTool adds to a request: 2000 sequential `do_http_request` calls of a bundle with
path, query and JSON body parameters, against the same requests made three other ways,
in one run:

  * plain `httpx.request` (httpx builds a TLS context for every call, even for http URLs);
  * `httpx.request` given one TLS context built once (`verify=`), as the package does;
  * one persistent `httpx.Client`.

    python bench/api_tool_overhead.py [--calls 2000] [--rounds 4]

Each kind of call goes to two local servers, each in a child process (so it does not
share the interpreter lock with the client): one that closes every connection (HTTP/1.0),
and one that keeps connections open (HTTP/1.1, Nagle's algorithm off), where a persistent
client sends every request on one connection. The kinds of calls alternate in rounds so
drift in the machine's speed hits all alike. Goals: tool / plain at most 0.25, tool /
shared context at most 1.05. Tool / persistent client against the keep-alive server is
what one `httpx.request` per attempt (no client, no pool) costs; it has no goal.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
import warnings

from bench_support import free_port, wait_for_port

SERVER = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    if sys.argv[2] == "keep-alive":
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True
    def log_message(self, *a): pass
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        body = b'{"ok": true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
"""
SERVERS = ("closing", "keep-alive")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=4)
    args = ap.parse_args()
    for name in ("SSRF_PROXY_ALL_URL", "SSRF_PROXY_HTTP_URL", "SSRF_PROXY_HTTPS_URL"):
        os.environ.pop(name, None)

    import httpx

    from mirovex.core.tools.http_tool.api_tool import API_TOOL_DEFAULT_TIMEOUT, ApiTool
    from mirovex.core.tools.http_tool.tool_bundle import ApiToolBundle

    # httpx warns once about text passed as `data`; both kinds of call pass the same.
    warnings.simplefilter("ignore", DeprecationWarning)

    procs = []
    try:
        bases = {}
        for server in SERVERS:
            port = free_port()
            procs.append(subprocess.Popen([sys.executable, "-c", SERVER, str(port), server]))
            wait_for_port(port, procs[-1], timeout=20.0)
            bases[server] = f"http://127.0.0.1:{port}"
        operation = {
            "operationId": "updateItem",
            "parameters": [
                {"name": "shop", "in": "path", "required": True},
                {"name": "item", "in": "path", "required": True},
                {"name": "q", "in": "query"},
                {"name": "limit", "in": "query", "schema": {"default": 10}},
            ],
            "requestBody": {"content": {"application/json": {"schema": {
                "required": ["name"],
                "properties": {"name": {"type": "string"}, "count": {"type": "integer"},
                               "price": {"type": "number"}, "tags": {"type": "array"}},
            }}}},
        }
        values = {"shop": "s1", "item": "42", "q": "find me", "name": "widget", "count": "3",
                  "price": "2.5", "tags": "['a', 'b']"}
        plain_body = '{"name": "widget", "count": 3, "price": 2.5, "tags": ["a", "b"]}'
        # httpx's own default context, built once.
        context = httpx.create_ssl_context()
        clients = []

        def kinds_for(base: str) -> list:
            bundle = ApiToolBundle(server_url=base + "/shops/{shop}/items/{item}", method="post",
                                   operation_id="updateItem", openapi=operation, parameters=[])
            tool = ApiTool(api_bundle=bundle)
            plain_url = base + "/shops/s1/items/42"

            def with_tool() -> None:
                r = tool.do_http_request(bundle.server_url, bundle.method, {}, values)
                assert r.status_code == 200

            def plain() -> None:
                r = httpx.request("POST", plain_url, params={"q": "find me", "limit": 10},
                                  headers={"Content-Type": "application/json"}, cookies={}, data=plain_body,
                                  timeout=API_TOOL_DEFAULT_TIMEOUT, follow_redirects=True)
                assert r.status_code == 200

            def shared() -> None:
                r = httpx.request("POST", plain_url, params={"q": "find me", "limit": 10},
                                  headers={"Content-Type": "application/json"}, cookies={}, data=plain_body,
                                  timeout=API_TOOL_DEFAULT_TIMEOUT, follow_redirects=True, verify=context)
                assert r.status_code == 200

            client = httpx.Client(timeout=API_TOOL_DEFAULT_TIMEOUT, follow_redirects=True)
            clients.append(client)

            def persistent() -> None:
                r = client.request("POST", plain_url, params={"q": "find me", "limit": 10},
                                   headers={"Content-Type": "application/json"}, cookies={}, data=plain_body)
                assert r.status_code == 200

            return [("tool", with_tool), ("plain", plain), ("shared", shared), ("persistent", persistent)]

        kinds = [((server, name), fn) for server in SERVERS for name, fn in kinds_for(bases[server])]
        for _, fn in kinds:  # warm-up
            for _ in range(20):
                fn()

        per_round = max(1, args.calls // args.rounds)
        totals = {key: 0.0 for key, _ in kinds}
        for r in range(args.rounds):
            order = list(kinds)
            if r % 2:
                order.reverse()
            for key, fn in order:
                start = time.perf_counter()
                for _ in range(per_round):
                    fn()
                totals[key] += time.perf_counter() - start
        for client in clients:
            client.close()
        n = per_round * args.rounds
        print(f"calls per kind and server: {n}")
        for server in SERVERS:
            t = {name: totals[(server, name)] for name in ("tool", "plain", "shared", "persistent")}
            print(f"{server} server:")
            print(f"  plain httpx.request:               {t['plain'] * 1e3 / n:8.3f} ms per call")
            print(f"  httpx.request, one shared context: {t['shared'] * 1e3 / n:8.3f} ms per call")
            print(f"  persistent httpx.Client:           {t['persistent'] * 1e3 / n:8.3f} ms per call")
            print(f"  ApiTool.do_http_request:           {t['tool'] * 1e3 / n:8.3f} ms per call")
            print(f"  ratio tool/plain:      {t['tool'] / t['plain']:6.3f} (goal <= 0.25)")
            print(f"  ratio tool/shared:     {t['tool'] / t['shared']:6.3f} (goal <= 1.05)")
            print(f"  ratio tool/persistent: {t['tool'] / t['persistent']:6.3f} (one request per attempt; no goal)")
    finally:
        for proc in procs:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)

if __name__ == "__main__":
    main()
