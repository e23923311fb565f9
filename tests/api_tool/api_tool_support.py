"""Helpers of the API tool tests: a recording HTTP request handler and a recording back-off factor."""
from __future__ import annotations

import http.server
import threading
import urllib.parse
from dataclasses import dataclass, field


@dataclass
class Received:
    method: str
    path: str  # the raw request target, query included
    headers: list[tuple[str, str]]
    body: bytes

    @property
    def url_path(self) -> str:
        return urllib.parse.urlsplit(self.path).path

    @property
    def query(self) -> list[tuple[str, str]]:
        return urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def cookies(self) -> dict[str, str]:
        raw = self.header("cookie") or ""
        out = {}
        for part in raw.split(";"):
            if "=" in part:
                k, v = part.strip().split("=", 1)
                out[k] = v
        return out


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    content_type: str | None = None
    location: str | None = None
    set_cookie: str | None = None
    drop: bool = False  # close the connection without answering


@dataclass
class RecordingServer:
    """An HTTP server on 127.0.0.1 that records every request and answers from a script.

    Answers are taken in order from `script`; once it is empty every request gets `default`.
    """

    url: str = ""
    received: list[Received] = field(default_factory=list)
    connections: int = 0  # connections accepted, with or without a request
    script: list[Answer] = field(default_factory=list)
    default: Answer = field(default_factory=lambda: Answer(200, b'{"ok": true}', "application/json"))

    def answer(self, *answers: Answer | int) -> None:
        self.script.extend(a if isinstance(a, Answer) else Answer(a, b"", None) for a in answers)


def handler(state: RecordingServer, lock: threading.Lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):  # keep test output quiet
            pass

        def setup(self):
            with lock:
                state.connections += 1
            super().setup()

        def _handle(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with lock:
                state.received.append(Received(self.command, self.path, list(self.headers.items()), body))
                ans = state.script.pop(0) if state.script else state.default
            if ans.drop:
                self.close_connection = True
                self.wfile.flush()
                self.connection.shutdown(2)
                return
            self.send_response(ans.status)
            if ans.content_type:
                self.send_header("Content-Type", ans.content_type)
            if ans.location:
                self.send_header("Location", ans.location)
            if ans.set_cookie:
                self.send_header("Set-Cookie", ans.set_cookie)
            self.send_header("Content-Length", str(len(ans.body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(ans.body)
            self.close_connection = True

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle

    return Handler


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):  # a dropped connection is on purpose
        pass


class RecordingFactor(float):
    """A back-off factor that records each multiplier it is used with."""

    def __new__(cls, value: float):
        obj = super().__new__(cls, value)
        obj.multipliers = []
        return obj

    def __mul__(self, other):
        self.multipliers.append(other)
        return float(self) * other

    __rmul__ = __mul__


