"""Shared pieces of the hosting tests: small real MCP servers, a real web
service with an OpenAPI document, and recorders for lifespans."""
from __future__ import annotations

import contextlib
import datetime
import ipaddress
import importlib.util
import json
import os
import subprocess
import sys
import time

from fastmcp import FastMCP

from support import serve_asgi


def make_remote(name: str = "Remote") -> FastMCP:
    """A small MCP server with two tools."""
    server = FastMCP(name)

    @server.tool
    def echo(text: str) -> str:
        """Return the text with a prefix."""
        return f"{name}:{text}"

    @server.tool
    def add(a: int, b: int) -> int:
        """Add two numbers."""
        return a + b

    return server


@contextlib.contextmanager
def serve_remote(name: str = "Remote"):
    """Serves a small MCP server over HTTP; yields its endpoint URL."""
    with serve_asgi(make_remote(name).http_app(path="/mcp")) as base:
        yield f"{base}/mcp"


def script_path(module: str) -> str:
    """The script file of a served module, at the location the module layer reports."""
    return importlib.util.find_spec(module).origin


COMPOSITION_SCRIPT_MODULE = "mirovex.core.composition.mcp_composition"
OPENAPI_SCRIPT_MODULE = "mirovex.core.openapi.openapi2mcp"


class RecordingApp:
    """Stands in for a sub-application where only its lifespan is read: logs
    entering and leaving the real lifespan (none when `app` is None), and can
    fail on entry instead."""

    def __init__(self, app, label: str, log: list, fail_on_enter: bool = False):
        self.app = app
        self.label = label
        self.log = log
        self.fail_on_enter = fail_on_enter

    def lifespan(self, main_app):
        @contextlib.asynccontextmanager
        async def recorded(_):
            if self.fail_on_enter:
                self.log.append((self.label, "fail"))
                raise RuntimeError(f"{self.label} cannot start")
            async with self.app.lifespan(main_app) if self.app is not None else contextlib.nullcontext():
                self.log.append((self.label, "in"))
                try:
                    yield
                except BaseException as exc:
                    self.log.append((self.label, "out", type(exc).__name__))
                    raise
                self.log.append((self.label, "out", None))

        return recorded(main_app)


def recording_lifespan(log: list, label: str):
    """A FastMCP server lifespan that logs its start and end."""

    @contextlib.asynccontextmanager
    async def lifespan(server):
        log.append((label, "in"))
        try:
            yield {}
        finally:
            log.append((label, "out"))

    return lifespan


def make_service(hits: list):
    """A small real web service with an OpenAPI document; `hits` records every
    request path, and the tool calls' arguments."""
    from fastapi import FastAPI, Request
    from fastapi.responses import PlainTextResponse

    service = FastAPI(title="Greeting service")

    @service.middleware("http")
    async def record(request: Request, call_next):
        hits.append(request.url.path)
        return await call_next(request)

    @service.get("/greet/{who}", operation_id="greet")
    async def greet(who: str, punctuation: str = "!") -> dict:
        return {"greeting": f"hello {who}{punctuation}"}

    @service.post("/sum", operation_id="sum_numbers")
    async def sum_numbers(payload: dict) -> dict:
        return {"total": sum(payload.get("numbers", []))}

    @service.get("/broken")
    async def broken():
        return PlainTextResponse("the service is broken", status_code=500)

    @service.get("/text")
    async def text():
        return PlainTextResponse("not json at all")

    return service


def make_non_json_service(hits: list):
    """A web service whose OpenAPI document path answers plain text."""
    from fastapi import FastAPI
    from fastapi.responses import PlainTextResponse

    service = FastAPI(openapi_url=None)

    @service.get("/openapi.json")
    async def document():
        hits.append("/openapi.json")
        return PlainTextResponse("<html>no document here</html>")

    return service


def make_rejected_document_service(hits: list):
    """A web service whose OpenAPI document is JSON that the MCP toolkit
    rejects (no `info`, an operation whose `responses` is a number)."""
    from fastapi import FastAPI

    service = FastAPI(openapi_url=None)

    @service.get("/openapi.json")
    async def document():
        hits.append("/openapi.json")
        return {"openapi": "3.0.0", "paths": {"/x": {"get": {"responses": 5}}}}

    return service


STDIO_STUB = """\
import os
import sys

from fastmcp import FastMCP

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "starts.log"), "a") as log:
    log.write(f"{os.getpid()}\\n")

server = FastMCP("stub")
calls = 0


@server.tool
def argv() -> list:
    return sys.argv[1:]


@server.tool
def count() -> int:
    global calls
    calls += 1
    return calls


server.run(show_banner=False)
"""


def write_stdio_stub(folder):
    """A small stdio MCP script in FOLDER: the tool `argv` answers its
    command-line words, `count` how often it was called in this process;
    every start adds the process id to FOLDER/starts.log."""
    script = folder / "stdio_stub.py"
    script.write_text(STDIO_STUB)
    return script


def stub_starts(folder) -> list[int]:
    """The process ids of the stub's starts, in order."""
    log = folder / "starts.log"
    return [int(line) for line in log.read_text().split()] if log.exists() else []


def tool_text(result) -> str:
    """The text of a tool result's first content item."""
    return result.content[0].text


def tool_json(result):
    """The JSON value of a tool result; the toolkit sends an empty list as no
    content items at all."""
    if not result.content and result.structured_content is None:
        return []
    return json.loads(tool_text(result))


def children_running(marker: str) -> list[int]:
    """Pids of this process's descendants whose command line holds `marker`."""
    me = os.getpid()
    parents: dict[int, int] = {}
    cmdlines: dict[int, str] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        # The parent pid follows the parenthesised command name.
        parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
        cmdlines[int(entry)] = cmdline

    def descends(pid: int) -> bool:
        seen = set()
        while pid not in seen and pid > 1:
            seen.add(pid)
            pid = parents.get(pid, 0)
            if pid == me:
                return True
        return False

    return [pid for pid, cmd in cmdlines.items() if marker in cmd and descends(pid)]


def wait_until(predicate, timeout: float = 15.0, interval: float = 0.05) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def run_script(module: str, *args: str, timeout: float = 60.0) -> subprocess.CompletedProcess:
    """Runs a served module's script file as a child and waits for its end."""
    return subprocess.run(
        [sys.executable, script_path(module), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


async def raw_tool_call(url: str, tool: str, arguments_json: str) -> dict:
    """Calls TOOL at the MCP endpoint URL with the arguments written as raw JSON
    text, over a session of its own, and returns the JSON-RPC answer. JSON can
    say what no client of ours can send, such as a lone surrogate ("\\ud800")."""
    import httpx

    headers = {"accept": "application/json, text/event-stream", "content-type": "application/json"}

    def answer(response: httpx.Response) -> dict:
        response.raise_for_status()
        if response.headers["content-type"].startswith("text/event-stream"):
            data = [line[5:] for line in response.text.splitlines() if line.startswith("data:")]
            return json.loads(data[-1])
        return response.json()

    async with httpx.AsyncClient(timeout=30) as http:
        init = {
            "jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "raw", "version": "0"}},
        }
        response = await http.post(url, json=init, headers=headers)
        answer(response)
        headers["mcp-session-id"] = response.headers["mcp-session-id"]
        headers["mcp-protocol-version"] = "2025-06-18"
        await http.post(url, json={"jsonrpc": "2.0", "method": "notifications/initialized"}, headers=headers)
        body = (
            '{"jsonrpc": "2.0", "id": 2, "method": "tools/call", '
            f'"params": {{"name": {json.dumps(tool)}, "arguments": {arguments_json}}}}}'
        )
        return answer(await http.post(url, content=body.encode(), headers=headers))


def make_certificate(directory) -> tuple[str, str]:
    """A self-signed certificate for 127.0.0.1 and its key, as PEM files."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "mirovex test server")])
    now = datetime.datetime.now(datetime.timezone.utc)
    public = key.public_key()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(public)
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(digital_signature=True, key_cert_sign=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, crl_sign=False, encipher_only=False,
                          decipher_only=False),
            critical=True,
        )
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(public), critical=False)
        .sign(key, hashes.SHA256())
    )
    cert_path = os.path.join(directory, "server.pem")
    key_path = os.path.join(directory, "server.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path
