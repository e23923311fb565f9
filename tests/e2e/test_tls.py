"""TLS trust of the package's HTTP clients: one context per process, made on
first use and shared by every client; it trusts what httpx's default trusts,
so a self-signed server is refused unless SSL_CERT_FILE / SSL_CERT_DIR name its
certificate.

The clients run in child processes: the context is made once per process, from
the environment the process has when it is first needed."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest
from starlette.requests import Request
from starlette.responses import JSONResponse

from hosting_support import make_certificate, make_remote
from support import serve_asgi

pytestmark = pytest.mark.timeout(240)

DOCUMENT = {
    "openapi": "3.0.0",
    "info": {"title": "Ping service", "version": "1"},
    "paths": {
        "/ping": {
            "get": {
                "operationId": "ping",
                "responses": {"200": {"description": "ok", "content": {"application/json": {"schema": {"type": "object"}}}}},
            }
        }
    },
}


def serve_https(app, cert_path: str, key_path: str):
    """Serves an ASGI app over https on 127.0.0.1 in a thread; yields the base URL."""
    return serve_asgi(app, tls=(cert_path, key_path))


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return make_certificate(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture(scope="module")
def https_base(certificate):
    """One https server: an MCP server at /mcp with the tool `echo`, an OpenAPI
    document at /openapi.json and its operation GET /ping."""
    remote = make_remote("Remote")

    @remote.custom_route("/openapi.json", methods=["GET"])
    async def document(request: Request):
        return JSONResponse(DOCUMENT)

    @remote.custom_route("/ping", methods=["GET"])
    async def ping(request: Request):
        return JSONResponse({"pong": True})

    with serve_https(remote.http_app(path="/mcp"), *certificate) as base:
        yield base


# Each kind of client makes `calls` calls to the https server and prints
# "RESULT OK" when every one succeeded, or "RESULT FAIL" and the error. With
# COUNT set, the number of TLS contexts made during the calls is printed as
# "contexts N".
CHILD = r'''
import asyncio, logging, os, ssl, sys, warnings
warnings.simplefilter("ignore")
base, kind, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
mcp_url = base + "/mcp"

from fastmcp import Client
from mirovex.core.tools.http_tool import ssrf_proxy
from mirovex.core.tools.http_tool.api_tool import ApiTool
from mirovex.core.tools.http_tool.tool_bundle import ApiToolBundle
from mirovex.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp
from mirovex.core.composition.fastapi_mcp_composition import MCPCompositionServer
from mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage import MCPToolManageServer
from mirovex.core.composition import mcp_composition
from mirovex.core.openapi import openapi2mcp

warnings_seen = []
logging.getLogger().addHandler(type("H", (logging.Handler,), {"emit": lambda self, r: warnings_seen.append(r.getMessage())})())

made = [0]
original_new = ssl.SSLContext.__new__
def counting_new(cls, *args, **kwargs):
    made[0] += 1
    return original_new(cls, *args, **kwargs)
if os.environ.get("COUNT"):
    ssl.SSLContext.__new__ = counting_new

def check(value, expected):
    if value != expected:
        raise AssertionError(f"{value!r} != {expected!r}")

def run_ssrf_proxy():
    for _ in range(calls):
        check(ssrf_proxy.get(base + "/ping", max_retries=0).json(), {"pong": True})

def run_api_tool():
    bundle = ApiToolBundle(server_url=base + "/ping", method="get", operation_id="ping",
                           openapi=DOCUMENT["paths"]["/ping"]["get"], parameters=[])
    tool = ApiTool(api_bundle=bundle)
    for _ in range(calls):
        check(tool.do_http_request(bundle.server_url, bundle.method, {}, {}).json(), {"pong": True})

async def call_echo(server, n):
    async with Client(server) as client:
        for i in range(n):
            result = await client.call_tool("echo", {"text": str(i)})
            check(result.content[0].text, f"Remote:{i}")

async def run_proxy_factory():
    await call_echo(get_http2http_proxy_mcp(mcp_url, "p"), calls)

async def run_composition():
    server = MCPCompositionServer()
    async with Client(server.manager_mcp) as manager:
        await manager.call_tool("add_mcp_server", {"url": mcp_url, "name": "remote"})
    await call_echo(server.task_mcp, calls)

async def run_toolmanage():
    await call_echo(MCPToolManageServer(task_mcp_url=mcp_url).task_mcp, calls)

async def run_composition_script():
    await call_echo(mcp_composition.get_mcp_server_proxy(mcp_url, "remote"), calls)

async def run_openapi_bridge():
    document = await openapi2mcp.fetch_openapi_json(base + "/openapi.json")
    check(document, DOCUMENT)
    server = await openapi2mcp.get_mcp(base)
    async with Client(server) as client:
        for _ in range(calls):
            result = await client.call_tool("ping", {})
            check(result.structured_content, {"pong": True})

DOCUMENT = DOCUMENTS
runners = {"ssrf_proxy": run_ssrf_proxy, "api_tool": run_api_tool, "proxy_factory": run_proxy_factory,
           "composition": run_composition, "toolmanage": run_toolmanage,
           "composition_script": run_composition_script, "openapi_bridge": run_openapi_bridge}
try:
    for name in kind.split(","):
        outcome = runners[name]()
        if asyncio.iscoroutine(outcome):
            asyncio.run(outcome)
except BaseException as exc:
    chain, e = [], exc
    while e is not None:
        chain.append(f"{type(e).__name__}: {e}")
        e = e.__cause__ or e.__context__
    print("RESULT FAIL", " <- ".join(chain), "|", " | ".join(warnings_seen))
else:
    print("RESULT OK")
print("contexts", made[0])
'''.replace("DOCUMENTS", repr(DOCUMENT))

KINDS = ["ssrf_proxy", "api_tool", "proxy_factory", "composition", "toolmanage", "composition_script",
         "openapi_bridge"]


def run_child(base: str, kind: str, calls: int, **env: str) -> tuple[str, str, str]:
    """Runs the clients in a child; returns its outcome line, its count line and all it printed."""
    child_env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    child_env.update(env)
    for name in ("SSRF_PROXY_ALL_URL", "SSRF_PROXY_HTTP_URL", "SSRF_PROXY_HTTPS_URL", "HTTP_PROXY", "HTTPS_PROXY",
                 "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        child_env.pop(name, None)
    done = subprocess.run([sys.executable, "-c", CHILD, base, kind, str(calls)], capture_output=True, text=True,
                          env=child_env, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert len(lines) >= 2 and lines[-2].startswith("RESULT ") and lines[-1].startswith("contexts "), done.stdout
    # What it printed, on either stream (the OpenAPI bridge reports on standard error).
    return lines[-2][len("RESULT "):], lines[-1], done.stdout + done.stderr


@pytest.mark.parametrize("kind", KINDS)
def test_self_signed_server_is_refused_by_default(https_base, kind):
    outcome, _, out = run_child(https_base, kind, 1)
    assert outcome.startswith("FAIL"), out
    # The request failed in the TLS handshake, not for another reason.
    assert "CERTIFICATE_VERIFY_FAILED" in out, out


@pytest.mark.parametrize("kind", KINDS)
def test_self_signed_server_is_trusted_through_ssl_cert_file(https_base, certificate, kind):
    outcome, _, out = run_child(https_base, kind, 2, SSL_CERT_FILE=certificate[0])
    assert outcome == "OK", out


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl to hash the certificate directory")
def test_self_signed_server_is_trusted_through_ssl_cert_dir(https_base, certificate, tmp_path):
    shutil.copy(certificate[0], tmp_path / "server.pem")
    subprocess.run(["openssl", "rehash", str(tmp_path)], check=True, capture_output=True, timeout=30)
    outcome, _, out = run_child(https_base, "ssrf_proxy,proxy_factory", 1, SSL_CERT_DIR=str(tmp_path))
    assert outcome == "OK", out
    # SSL_CERT_FILE wins over SSL_CERT_DIR, as in httpx: a file that does not
    # hold the certificate makes the directory count for nothing.
    import certifi

    outcome, _, out = run_child(https_base, "ssrf_proxy", 1, SSL_CERT_DIR=str(tmp_path), SSL_CERT_FILE=certifi.where())
    assert outcome.startswith("FAIL") and "CERTIFICATE_VERIFY_FAILED" in out, out


def test_every_client_shares_one_context(https_base, certificate):
    # 50 calls through the API tool, 50 through ssrf_proxy, and 10 through each
    # MCP client and the OpenAPI bridge: one context is made in all.
    outcome, count, out = run_child(https_base, "api_tool,ssrf_proxy", 50, SSL_CERT_FILE=certificate[0], COUNT="1")
    assert (outcome, count) == ("OK", "contexts 1"), out
    outcome, count, out = run_child(https_base, "proxy_factory,composition,toolmanage,composition_script,openapi_bridge",
                                    10, SSL_CERT_FILE=certificate[0], COUNT="1")
    assert (outcome, count) == ("OK", "contexts 1"), out


@pytest.mark.parametrize(
    "given",
    [
        {},
        {"headers": {"X-Trace": "1"}, "timeout": "custom", "auth": ("user", "secret")},
    ],
    ids=["defaults", "headers-timeout-auth"],
)
def test_mcp_client_factory_keeps_the_sdk_defaults(given):
    # The factory that the package gives the MCP transports makes the client
    # the SDK's own factory makes, except for the TLS context, which is the one
    # shared context for every client it makes.
    import asyncio

    import httpx
    from mcp.shared._httpx_utils import create_mcp_http_client

    from mirovex.core.proxy.mcp_proxy_from_url import get_http2http_proxy_mcp

    if given.get("timeout") == "custom":
        given = {**given, "timeout": httpx.Timeout(7.0, read=90.0)}
    proxy = get_http2http_proxy_mcp("http://127.0.0.1:9/mcp", "p")
    factory = proxy.client_factory().transport.httpx_client_factory
    assert factory is not None

    async def compare():
        made = [factory(**given) for _ in range(2)]
        reference = create_mcp_http_client(**given)
        try:
            for client in made:
                assert client.follow_redirects is reference.follow_redirects is True
                assert client.timeout == reference.timeout
                assert client.headers == reference.headers
                assert type(client.auth) is type(reference.auth)
            assert made[0]._transport._pool._ssl_context is made[1]._transport._pool._ssl_context
            assert made[0]._transport._pool._ssl_context is not reference._transport._pool._ssl_context
            # A client's time-out is its own: changing it leaves the next client's alone.
            made[0].timeout = httpx.Timeout(1.0)
            made.append(factory(**given))
            assert made[-1].timeout == reference.timeout
        finally:
            for client in made + [reference]:
                await client.aclose()

    asyncio.run(compare())
