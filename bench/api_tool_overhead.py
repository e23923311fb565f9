"""What ApiTool adds to a request: `do_http_request` calls of a bundle with path, query and
JSON body parameters, one after another, against the same requests made three other ways:

  * plain `httpx.request` (httpx builds a TLS context for every call, even for http URLs);
  * `httpx.request` given one TLS context built once (`verify=`), as the package does;
  * one persistent `httpx.Client`.

    python bench/api_tool_overhead.py [--seconds 1] [--warm 0.1] [--rounds 15] [--pin BENCH:SERVER]

Each kind of call goes to two local servers, each in a child process (so it does not
share the interpreter lock with the client), both answering a canned reply from an
asyncio protocol, so that the server's own cost is small against the client's: one
that closes every connection after its reply, and one that keeps connections open
(HTTP/1.1, Nagle's algorithm off), where a persistent client sends every request on
one connection. Per server, the tool, the shared context and the persistent client
are the cells of one comparison, and the tool and plain `httpx.request` of another
(plain calls load the CA bundle every time, which would disturb the cells measured
after them); each comparison is measured in alternating rounds after a warm-up of
each cell (see bench_support), and ratios are taken round by round. With --pin, the
bench and the servers run on the processors given.

Goal: against the keep-alive server, tool / shared context at most 1.10: the one
peer that does the same work. Tool / plain shows what loading the trust store per
call costs, and tool / persistent client what one `httpx.request` per attempt (no
client, no pool) costs; neither has a goal.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
import warnings

from bench_support import (alternate, cpu_list, cpu_times, free_port, goal, machine_note, pin, ratios, show,
                           wait_for_port)

SERVER = r"""
import asyncio, socket, sys

BODY = b'{"ok": true}'
CLOSING = sys.argv[2] == "closing"
REPLY = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n%s"
         % (len(BODY), b"Connection: close\r\n" if CLOSING else b"", BODY))


class Reply(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def data_received(self, data):
        self.buffer += data
        while True:
            head, found, rest = self.buffer.partition(b"\r\n\r\n")
            if not found:
                return
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(rest) < length:
                return
            self.buffer = rest[length:]
            self.transport.write(REPLY)
            if CLOSING:
                self.transport.close()
                return


async def main():
    server = await asyncio.get_running_loop().create_server(Reply, "127.0.0.1", int(sys.argv[1]))
    await server.serve_forever()

asyncio.run(main())
"""
SERVERS = ("keep-alive", "closing")
# The two comparisons of each server.
COMPARISONS = (("tool", "shared", "persistent"), ("tool", "plain"))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=1.0, help="seconds of calls per cell and round")
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--warm", type=float, default=0.1, help="seconds of calls before each timed cell")
    ap.add_argument("--pin", help="processors of the bench and of the servers, as BENCH:SERVER")
    args = ap.parse_args()
    groups = [cpu_list(part) for part in args.pin.split(":")] if args.pin else [None, None]
    if args.pin and (len(groups) != 2 or not all(groups)):
        ap.error("--pin takes two lists of processors: BENCH:SERVER")
    pin(groups[0])
    for name in ("SSRF_PROXY_ALL_URL", "SSRF_PROXY_HTTP_URL", "SSRF_PROXY_HTTPS_URL"):
        os.environ.pop(name, None)

    import httpx

    from mirovex.core.tools.http_tool.api_tool import API_TOOL_DEFAULT_TIMEOUT, ApiTool
    from mirovex.core.tools.http_tool.tool_bundle import ApiToolBundle

    # httpx warns once about text passed as `data`; both kinds of call pass the same.
    warnings.simplefilter("ignore", DeprecationWarning)
    started = cpu_times()
    print(machine_note())

    procs = []
    clients = []
    try:
        bases = {}
        for server in SERVERS:
            port = free_port()
            procs.append(subprocess.Popen([sys.executable, "-c", SERVER, str(port), server],
                                          preexec_fn=(lambda: pin(groups[1])) if groups[1] else None))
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

        def kinds_for(base: str) -> dict:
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

            return {"tool": with_tool, "plain": plain, "shared": shared, "persistent": persistent}

        def timed(fn, seconds: float, least: int):
            """Calls FN one call after another for SECONDS (at least LEAST times)."""
            def run() -> dict:
                calls = 0
                start, cpu = time.perf_counter(), time.process_time()
                deadline = start + seconds
                while calls < least or time.perf_counter() < deadline:
                    fn()
                    calls += 1
                return {"wall": (time.perf_counter() - start) / calls, "cpu": (time.process_time() - cpu) / calls,
                        "calls": calls}

            return run

        # server -> kind -> figures of each round; the tool's against plain calls under "tool (with plain)"
        per_call: dict[str, dict[str, list]] = {}
        for server in SERVERS:
            kinds = kinds_for(bases[server])
            per_call[server] = {}
            for compared in COMPARISONS:
                measured = alternate({k: timed(kinds[k], args.seconds, 5) for k in compared}, args.rounds,
                                     lambda k, kinds=kinds: timed(kinds[k], args.warm, 3)())
                for kind, rows in measured.items():
                    per_call[server][kind if kind not in per_call[server] else f"{kind} (with plain)"] = rows
    finally:
        for client in clients:
            client.close()
        for proc in procs:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)

    print(machine_note(started))
    print(f"{args.seconds:g} s of calls per cell and round after {args.warm:g} s of warm-up, {args.rounds} alternating "
          f"rounds" + (f"; bench:server pinned to processors {args.pin}" if args.pin else ""))
    print("per call: wall time (the goal) and the bench process's CPU time (less moved by other load);")
    print("ms and ratios (round by round) as median [min .. max]")
    for server in SERVERS:
        counted = ", ".join(f"{kind} {sum(r['calls'] for r in per_call[server][kind])}" for kind in per_call[server])
        print(f"{server} server (calls counted: {counted}):")
        for figure in ("wall", "cpu"):
            t = {kind: [r[figure] for r in rows] for kind, rows in per_call[server].items()}
            print(f"  {figure} ms per call:")
            print(f"    plain httpx.request:               {show(t['plain'], 1e3, 3)}")
            print(f"    httpx.request, one shared context: {show(t['shared'], 1e3, 3)}")
            print(f"    persistent httpx.Client:           {show(t['persistent'], 1e3, 3)}")
            print(f"    ApiTool.do_http_request:           {show(t['tool'], 1e3, 3)}")
            shared_ratio = ratios(t["tool"], t["shared"])
            plain_ratio = ratios(t["tool (with plain)"], t["plain"])
            if server == "keep-alive" and figure == "wall":
                print(f"    ratio tool/shared:     {goal(shared_ratio, '<= 1.10', lambda m: m <= 1.10)}")
                print(f"    ratio tool/plain:      {show(plain_ratio)}")
            else:
                print(f"    ratio tool/shared:     {show(shared_ratio)}")
                print(f"    ratio tool/plain:      {show(plain_ratio)}")
            print(f"    ratio tool/persistent: {show(ratios(t['tool'], t['persistent']))} "
                  f"(one request per attempt; no goal)")
            gap = [(a - b) * 1e3 for a, b in zip(t["tool"], t["persistent"])]
            print(f"    gap tool - persistent: {show(gap, digits=3)} ms")

if __name__ == "__main__":
    main()
