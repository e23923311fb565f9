"""Values that the package makes once for the whole process, first used by many threads at once.

Some of them run Python code while they are made (they import, build classes, load the CA bundle),
and Python code lets other threads run. A thread that asks for the value while it is being made must
wait without holding the interpreter lock, or the thread making it can never finish.

Each round is a fresh process that has not loaded the extension yet (a fork of a driver that only
imported the outside packages): sixteen threads, released together with the shortest switch interval,
import the package and make their first use of each such value.
"""
import os
import subprocess
import sys
import textwrap

DRIVER = textwrap.dedent(
    r"""
    import logging, os, sys, threading, time

    # The outside packages are loaded once here; each round forks a process
    # that has not loaded mirovex yet.
    import asyncio, fastapi, fastmcp, httpx, pydantic, requests, typer, uvicorn, yaml  # noqa: F401

    ROUNDS, THREADS, LIMIT = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    logging.disable(logging.CRITICAL)  # the failed requests' warnings

    DOCUMENT = {
        "info": {"description": "d"},
        "servers": [{"url": "http://127.0.0.1:9"}],
        "paths": {"/p": {"get": {"parameters": [{"name": "q", "in": "query", "schema": {"type": "integer"}}],
                                 "responses": {"200": {"content": {"application/json": {"schema": {
                                     "properties": {"r": {"type": "string"}}}}}}}}}},
    }

    def coroutine():
        from mirovex import FastMCP, MCPManager
        asyncio.run(MCPManager(FastMCP("t")).get_tools_names())

    def lifespan():
        from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer
        MCPCompositionServer._combined_lifespan(None, None)

    def lifespans():
        from mirovex.core.base.integration_mcp2fastapi import ASGIIntegrationMCP
        ASGIIntegrationMCP([]).create_app()

    def parse():
        from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser
        ApiBasedToolSchemaParser.parse_openapi_to_tool_bundle(DOCUMENT)

    def api_tool():
        from mirovex.core.tools.http_tool.api_tool import ApiTool
        from mirovex.core.tools.http_tool.parser import ApiBasedToolSchemaParser
        bundle = ApiBasedToolSchemaParser.parse_openapi_to_tool_bundle(DOCUMENT)[0]
        try:
            ApiTool(api_bundle=bundle).do_http_request("http://127.0.0.1:9/p", "get", {}, {"q": 1})
        except Exception:
            pass  # nothing listens there: the request fails after its one attempt

    def remote_proxy():
        from mirovex.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp
        client = get_http2http_proxy_mcp("http://127.0.0.1:9/mcp", "n").client_factory()
        client.transport.httpx_client_factory()

    def composition_proxy():
        from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer
        MCPCompositionServer._get_mcp_server_proxy(None, "http://127.0.0.1:9/mcp", "n")

    def suppress():
        from mirovex import suppress_stdout
        with suppress_stdout():
            pass

    ACTIONS = [coroutine, lifespan, lifespans, parse, api_tool, remote_proxy, composition_proxy, suppress]

    def one_round():
        sys.setswitchinterval(1e-6)
        barrier = threading.Barrier(THREADS)
        errors = []

        def run(i):
            barrier.wait()
            try:
                # Threads that import sibling modules of a package whose import
                # is still running may meet the import system's own deadlock
                # check, as they would with any package: the package first.
                import mirovex  # noqa: F401
                for j in range(len(ACTIONS)):
                    ACTIONS[(i + j) % len(ACTIONS)]()
            except BaseException as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            print(errors, file=sys.stderr)
            os._exit(3)
        os._exit(0)

    hung = failed = 0
    for n in range(ROUNDS):
        pid = os.fork()
        if pid == 0:
            one_round()
        deadline = time.monotonic() + LIMIT
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                if os.waitstatus_to_exitcode(status) != 0:
                    failed += 1
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.01)
    print(f"hung {hung} failed {failed} of {ROUNDS}")
    """
)


def run_rounds(rounds: int, threads: int, limit: float) -> str:
    env = dict(os.environ, SSRF_DEFAULT_MAX_RETRIES="0")
    env.pop("YAML_MCP_PATH", None)
    done = subprocess.run([sys.executable, "-c", DRIVER, str(rounds), str(threads), str(limit)],
                          capture_output=True, text=True, env=env, timeout=rounds * limit + 120)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1] + done.stderr


def test_sixteen_threads_first_use_never_hang():
    # A round normally takes well under a second; one that has not ended after
    # a minute waits for ever.
    assert run_rounds(50, 16, 60.0) == "hung 0 failed 0 of 50"
