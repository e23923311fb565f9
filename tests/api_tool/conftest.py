"""Fixtures of the API tool tests: a recording HTTP server and a real forward proxy."""
from __future__ import annotations

import contextlib
import os
import shutil
import subprocess
import threading
from dataclasses import dataclass

import pytest

from api_tool_support import QuietServer, RecordingFactor, RecordingServer, handler
from support import child_process, free_port, wait_for_port

TINYPROXY = shutil.which("tinyproxy") or ("/usr/bin/tinyproxy" if os.path.exists("/usr/bin/tinyproxy") else None)


@contextlib.contextmanager
def recording_server():
    state = RecordingServer()
    httpd = QuietServer(("127.0.0.1", 0), handler(state, threading.Lock()))
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    state.url = f"http://127.0.0.1:{httpd.server_address[1]}"
    try:
        yield state
    finally:
        state.released.set()
        httpd.shutdown()
        httpd.server_close()
        thread.join(timeout=10)


@pytest.fixture
def server():
    with recording_server() as state:
        yield state


@pytest.fixture
def other_server():
    """A second recording server: another origin (another port) than `server`."""
    with recording_server() as state:
        yield state


@dataclass
class ForwardProxy:
    url: str
    log_path: str

    def log(self) -> str:
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()


@pytest.fixture
def tinyproxy(tmp_path):
    """A tinyproxy forward proxy of our own on a free loopback port."""
    if TINYPROXY is None:
        pytest.skip("tinyproxy is not installed (Debian package 'tinyproxy')")
    port = free_port()
    log_path = tmp_path / "tinyproxy.log"
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text(
        f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
        f'LogFile "{log_path}"\nLogLevel Connect\n'
    )
    with child_process([TINYPROXY, "-d", "-c", str(conf)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as proc:
        wait_for_port(port, timeout=20, proc=proc)
        yield ForwardProxy(f"http://127.0.0.1:{port}", str(log_path))


@pytest.fixture
def dead_url():
    """A loopback URL on which nothing listens."""
    return f"http://127.0.0.1:{free_port()}"


@pytest.fixture
def ssrf_proxy(monkeypatch):
    """The client module with no proxy configured and very short back-off waits."""
    from mirovex.core.tools.http_tool import ssrf_proxy as module

    monkeypatch.setattr(module, "BACKOFF_FACTOR", RecordingFactor(0.001))
    monkeypatch.setattr(module, "SSRF_PROXY_ALL_URL", "")
    monkeypatch.setattr(module, "proxies", None)
    return module


@pytest.fixture
def backoff(ssrf_proxy):
    """The recording back-off factor in use by `ssrf_proxy`."""
    return ssrf_proxy.BACKOFF_FACTOR


@pytest.fixture
def clean_env():
    """Makes an environment without any setting of the API tool, plus the given ones."""

    def make(**extra: str) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("SSRF_", "API_TOOL_")) and k.upper() not in
               ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")}
        env.update(extra)
        return env

    return make


@pytest.fixture
def api_tool(ssrf_proxy):
    """The tool module, its client with no proxy and short back-off waits."""
    from mirovex.core.tools.http_tool import api_tool as module

    return module


@pytest.fixture
def make_tool(api_tool):
    from mirovex.core.tools.http_tool.tool_bundle import ApiToolBundle
    from mirovex.core.tools.http_tool.tool_entities import MultilingualText, ToolParameter

    def make(operation=None, tool_parameters=None, operation_id="op"):
        params = None
        if tool_parameters is not None:
            params = [ToolParameter(name=name, label=MultilingualText(en_US=name),
                                    type=ToolParameter.ToolParameterType.STRING,
                                    form=ToolParameter.ToolParameterForm.LLM, required=required,
                                    default=default)
                      for name, required, default in tool_parameters]
        bundle = ApiToolBundle(server_url="http://unused.invalid/", method="get", operation_id=operation_id,
                               openapi=operation if operation is not None else {}, parameters=params)
        return api_tool.ApiTool(api_bundle=bundle)

    return make
