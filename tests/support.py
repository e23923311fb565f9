"""Helpers shared by the tests: free ports, servers on 127.0.0.1, waits."""
from __future__ import annotations

import contextlib
import inspect
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import types


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, timeout: float = 20.0, proc: subprocess.Popen | None = None) -> None:
    """Waits until something accepts connections on 127.0.0.1:port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process ended with {proc.returncode} before listening on {port}")
        with contextlib.suppress(OSError):
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        time.sleep(0.05)
    raise TimeoutError(f"nothing listened on 127.0.0.1:{port} within {timeout}s")


@contextlib.contextmanager
def serve_asgi(app, port: int | None = None, lifespan: str = "on", tls: tuple[str, str] | None = None):
    """Serves an ASGI app with uvicorn in a thread; yields the base URL.
    `tls` is (certificate file, key file): the app is then served over https."""
    import uvicorn

    port = port or free_port()
    config = uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan=lifespan,
                            ssl_certfile=tls and tls[0], ssl_keyfile=tls and tls[1])
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 20
        while not server.started:
            if not thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("uvicorn did not start")
            time.sleep(0.02)
        yield f"{'https' if tls else 'http'}://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(timeout=15)


@contextlib.contextmanager
def child_process(args: list[str], **kwargs):
    """Starts a child in its own process group; on exit stops the whole group."""
    proc = subprocess.Popen(args, start_new_session=True, **kwargs)
    try:
        yield proc
    finally:
        stop_group(proc)


def stop_group(proc: subprocess.Popen, timeout: float = 10.0) -> None:
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=timeout)
    # Nothing of the group may be left behind.
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGKILL)


PYTHON = sys.executable


def call_error(fn, args=(), kwargs=None) -> str | None:
    """What a plain Python function with `fn`'s qualified name and parameter list (annotations and
    default values aside) says about the call `fn(*args, **kwargs)`: the TypeError's text, or None
    when the call binds. A bound method stays bound (its own parameter counts)."""
    target = getattr(fn, "__func__", fn)
    signature = inspect.signature(target)
    plain = signature.replace(return_annotation=signature.empty, parameters=[
        p.replace(annotation=p.empty, default=p.empty if p.default is p.empty else None)
        for p in signature.parameters.values()])
    scope: dict = {}
    exec(f"def {target.__name__}{plain}: pass", scope)
    twin = scope[target.__name__]
    twin.__qualname__ = target.__qualname__
    if inspect.ismethod(fn):
        twin = types.MethodType(twin, fn.__self__)
    try:
        twin(*args, **(kwargs or {}))
    except TypeError as e:
        return str(e)
    return None
