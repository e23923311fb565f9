"""Helpers of the API tool tests: a recording HTTP request handler, servers that answer too slowly or
never read, and a recording back-off factor."""
from __future__ import annotations

import contextlib
import http.server
import socket
import ssl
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
    cut: bool = False  # close the connection in the middle of the status line and headers
    stall: bool = False  # never answer (until the test ends)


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
    released: threading.Event = field(default_factory=threading.Event)  # set when the test ends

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
            if ans.stall:
                state.released.wait(timeout=120)
            if ans.drop or ans.cut or ans.stall:
                if ans.cut:
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Len")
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

        def __getattr__(self, name):  # every method, the made-up ones too
            if name.startswith("do_"):
                return self._handle
            raise AttributeError(name)

    return Handler


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):  # a dropped connection is on purpose
        pass


def _listen() -> socket.socket:
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    sock.settimeout(0.2)
    return sock


def _read_request(conn: socket.socket) -> bytes:
    """Reads one request (head and Content-Length body) from `conn`."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head


@dataclass
class SlowServer:
    url: str
    requests: int = 0  # requests read (trickling server) or connections accepted (deaf server)


@contextlib.contextmanager
def _serve(serve_one, tls: tuple[str, str] | None = None):
    """Runs `serve_one(conn, state, stop)` for every connection, each in a thread, until the test ends.
    `tls` is (certificate file, key file): the connections are then https."""
    sock = _listen()
    stop = threading.Event()
    state = SlowServer(f"{'https' if tls else 'http'}://127.0.0.1:{sock.getsockname()[1]}")
    if tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*tls)
        plain = serve_one

        def serve_one(conn, state, stop):
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except OSError:  # the client gave up during the handshake
                conn.close()
                return
            plain(conn, state, stop)
    threads = []

    def accept():
        while not stop.is_set():
            try:
                conn, _ = sock.accept()
            except (TimeoutError, OSError):
                continue
            conn.settimeout(None)
            thread = threading.Thread(target=serve_one, args=(conn, state, stop), daemon=True)
            thread.start()
            threads.append(thread)

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    try:
        yield state
    finally:
        stop.set()
        acceptor.join(timeout=10)
        for thread in threads:
            thread.join(timeout=10)
        sock.close()


# The head of a trickled reply, by where its body ends: at its Content-Length, at its last chunk, or at the
# end of the connection (an HTTP/1.0 reply with neither).
REPLY_HEADS = {
    "length": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
    "chunked": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
    "close": b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n",
}


@contextlib.contextmanager
def trickling_server(length: int, interval: float, tls: tuple[str, str] | None = None, framing: str = "length"):
    """Answers every request with a body of `length` bytes, one byte every `interval` seconds, framed as
    `framing` says (a key of REPLY_HEADS); a HEAD request gets the head alone."""

    def serve_one(conn, state, stop):
        with conn:
            request = _read_request(conn)
            state.requests += 1
            try:
                conn.sendall(REPLY_HEADS[framing] % length if framing == "length" else REPLY_HEADS[framing])
                if request.startswith(b"HEAD "):
                    return
                for _ in range(length):
                    if stop.wait(interval):
                        return
                    conn.sendall(b"1\r\nx\r\n" if framing == "chunked" else b"x")
                if framing == "chunked":
                    conn.sendall(b"0\r\n\r\n")
            except OSError:  # the client gave up
                return

    with _serve(serve_one, tls) as state:
        yield state


@contextlib.contextmanager
def deaf_server(patience: float):
    """Accepts connections and reads nothing from them; after `patience` seconds it closes them."""

    def serve_one(conn, state, stop):
        with conn:
            state.requests += 1
            stop.wait(patience)

    with _serve(serve_one) as state:
        yield state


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


