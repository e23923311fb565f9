"""What the benchmarks share: free loopback ports, waiting for a server to listen,
stopping a server started in a session of its own with nothing of it left behind,
pinning processes to processors, and the way every comparison is measured and shown.

Every comparison is measured the same way (`alternate`): its cells (the things
compared) are measured once per round, in rounds that alternate the order
(A B C, then C B A, ...), so drift in the machine's speed hits all cells alike;
each timed run of a cell is preceded by an untimed warm-up of the same cell, so
nothing is measured cold (or after a kept connection or session went idle).
Figures are shown as median [min .. max] over the rounds, and a ratio of two
cells is taken round by round (`ratios`), so it holds when the machine's speed
drifts between rounds.
"""
from __future__ import annotations

import gc
import os
import signal
import socket
import statistics
import subprocess
import time
from collections.abc import Callable, Iterable, Sequence
from typing import Any

MIN_ROUNDS = 5


# The API document the parsing benchmarks read by default.
GITHUB_DOCUMENT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "shared",
                               "bench-data", "api.github.com.json")


def timed(fn: Callable[[], Any]) -> Callable[[], float]:
    """FN as a cell of alternate(): its wall time, after a collection, with
    its result freed outside the time."""
    def run() -> float:
        gc.collect()
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        del result
        return elapsed

    return run


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, proc: subprocess.Popen, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server process ended with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listened on {port}")


def stop(proc: subprocess.Popen) -> None:
    """Ends a server started with start_new_session=True, and its whole process group."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if proc.poll() is None:
        proc.wait(timeout=15)


def serve_plain_proxy(port: int, remote_url: str, shared_tls: bool, prepare=None) -> None:
    """Serves fastmcp's own `FastMCP.as_proxy(ProxyClient(REMOTE_URL))` over HTTP
    at /mcp: with fastmcp's defaults (every session's HTTP client builds its own
    TLS context), or, with SHARED_TLS, with clients that share one TLS context,
    as the package's do. PREPARE, when given, is called with the proxy first."""
    from fastmcp import FastMCP
    from fastmcp.server.proxy import ProxyClient

    target = remote_url
    if shared_tls:
        import httpx
        from fastmcp.client.transports import StreamableHttpTransport

        context = httpx.create_ssl_context()

        def client_factory(headers=None, timeout=None, auth=None):
            return httpx.AsyncClient(follow_redirects=True, timeout=timeout or httpx.Timeout(30.0),
                                     headers=headers, auth=auth, verify=context)

        target = StreamableHttpTransport(remote_url, httpx_client_factory=client_factory)
    proxy = FastMCP.as_proxy(ProxyClient(target), name="Plain proxy")
    if prepare is not None:
        prepare(proxy)
    proxy.run(transport="http", host="127.0.0.1", port=port, path="/mcp", show_banner=False, log_level="warning")


# ------------------------------------------------------------------ processors


def cpu_list(text: str) -> list[int]:
    """'2,3,5-7' -> [2, 3, 5, 6, 7]"""
    cpus: list[int] = []
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def pin(cpus: Iterable[int] | None, pid: int = 0) -> None:
    """Keeps process PID (0: this one) on CPUS; None leaves it where it is."""
    if cpus:
        os.sched_setaffinity(pid, set(cpus))


def cpu_times() -> list[tuple[int, int]]:
    """(busy, total) clock ticks of each processor so far."""
    times = []
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                ticks = [int(x) for x in fields[:8]]
                times.append((sum(ticks) - ticks[3] - ticks[4], sum(ticks)))
    return times


def machine_note(since: list[tuple[int, int]] | None = None) -> str:
    """How busy the machine is: its processors, the load averages, the
    processors this process may use and, given the `cpu_times()` of the start
    of a run, how busy each processor was since then (this run included)."""
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    mine = sorted(os.sched_getaffinity(0))
    text = f"{os.cpu_count()} processors, load average {load} (1, 5, 15 min), this process on {cpu_text(mine)}"
    if since is not None:
        busy = [(b - b0) / max(t - t0, 1) for (b, t), (b0, t0) in zip(cpu_times(), since)]
        text += (f"; processors busy since the start (this run included): "
                 f"{' '.join(f'{b * 100:.0f}%' for b in busy)}")
    return text


def cpu_text(cpus: Sequence[int]) -> str:
    return ",".join(map(str, cpus))


# ------------------------------------------------------------------ measuring


def alternate(cells: dict[str, Callable[[], Any]], rounds: int,
              warm: Callable[[str], Any] | None = None) -> dict[str, list[Any]]:
    """Runs every cell once per round for ROUNDS rounds, the order reversed
    every other round, WARM(name) (by default the cell itself, untimed) right
    before each timed run. Returns each cell's figures in round order."""
    if rounds < MIN_ROUNDS:
        raise SystemExit(f"at least {MIN_ROUNDS} rounds are needed for a median and its spread, not {rounds}")
    names = list(cells)
    results: dict[str, list[Any]] = {name: [] for name in names}
    for round_no in range(rounds):
        for name in names if round_no % 2 == 0 else reversed(names):
            if warm is None:
                cells[name]()
            else:
                warm(name)
            results[name].append(cells[name]())
    return results


def ratios(numerators: Sequence[float], denominators: Sequence[float]) -> list[float]:
    """The ratio of two cells round by round."""
    return [a / b for a, b in zip(numerators, denominators, strict=True)]


def spread(values: Sequence[float]) -> tuple[float, float, float]:
    return min(values), statistics.median(values), max(values)


def show(values: Sequence[float], scale: float = 1.0, digits: int = 2) -> str:
    """'median [min .. max]' of VALUES times SCALE."""
    low, mid, high = (v * scale for v in spread(values))
    return f"{mid:.{digits}f} [{low:.{digits}f} .. {high:.{digits}f}]"


def goal(values: Sequence[float], text: str, met: Callable[[float], bool]) -> str:
    """A ratio's spread, its goal and whether the median meets it."""
    return f"{show(values)}  (goal {text}: {'met' if met(statistics.median(values)) else 'MISSED'} by the median)"
