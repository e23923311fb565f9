"""The benchmarks' own machinery: how a comparison is measured, and how the
composition benchmark's remote counts the sessions left open at it."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import urllib.request

import pytest

from support import free_port, wait_for_port

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
sys.path.insert(0, BENCH)

import bench_support  # noqa: E402


def recording_cells(names, events):
    def cell(name):
        def run():
            events.append(name)
            return len(events)

        return run

    return {name: cell(name) for name in names}


def test_rounds_alternate_and_each_timed_run_follows_its_warm_up():
    events: list[str] = []
    results = bench_support.alternate(recording_cells("ABC", events), 6,
                                      warm=lambda name: events.append("warm " + name))
    forward = ["warm A", "A", "warm B", "B", "warm C", "C"]
    backward = ["warm C", "C", "warm B", "B", "warm A", "A"]
    assert events == (forward + backward) * 3
    # Each cell's figures, in round order: what its timed runs returned.
    for name in "ABC":
        assert [events[n - 2:n] for n in results[name]] == [["warm " + name, name]] * 6
        assert results[name] == sorted(results[name])


def test_the_default_warm_up_is_an_untimed_run_of_the_cell():
    events: list[str] = []
    results = bench_support.alternate(recording_cells("AB", events), 5)
    assert events == ["A", "A", "B", "B", "B", "B", "A", "A"] * 2 + ["A", "A", "B", "B"]
    assert len(results["A"]) == len(results["B"]) == 5
    # Only the second run of each pair is kept.
    assert all(events[n - 2] == events[n - 1] for n in results["A"] + results["B"])


@pytest.mark.parametrize("rounds", [0, 1, 4])
def test_fewer_than_five_rounds_are_refused(rounds):
    with pytest.raises(SystemExit, match="at least 5 rounds"):
        bench_support.alternate({"A": lambda: 1.0}, rounds)


def test_ratios_are_taken_round_by_round_and_shown_with_their_spread():
    # Round 2 ran on a machine twice as slow: the ratio does not move.
    assert bench_support.ratios([2.0, 4.0, 2.2], [1.0, 2.0, 1.0]) == [2.0, 2.0, 2.2]
    with pytest.raises(ValueError):
        bench_support.ratios([1.0, 2.0], [1.0])
    assert bench_support.show([3.0, 1.0, 2.0, 10.0, 2.5]) == "2.50 [1.00 .. 10.00]"
    assert bench_support.show([0.0015, 0.002, 0.001], 1e3, 1) == "1.5 [1.0 .. 2.0]"
    assert bench_support.cpu_list("2,4-6") == [2, 4, 5, 6]


@pytest.fixture
def counting_remote():
    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(BENCH, "compose_throughput.py"), "--serve", "remote",
                             str(port), "1"], start_new_session=True, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, timeout=60, proc=proc)
        yield f"http://127.0.0.1:{port}"
    finally:
        bench_support.stop(proc)


def stats(base: str) -> dict:
    with urllib.request.urlopen(f"{base}/stats", timeout=10) as response:
        return json.loads(response.read())


async def test_the_remote_counts_sessions_until_their_client_ends_them(counting_remote):
    from fastmcp import Client
    from mcp import ClientSession
    from mcp.client.streamable_http import streamablehttp_client

    url = f"{counting_remote}/r0/mcp"
    async with Client(url, timeout=30) as client:
        assert (await client.call_tool("echo0", {"text": "x"})).data == "x"
        assert stats(counting_remote)["open"] == 1
    # fastmcp's client ends its session (DELETE) when it closes.
    figures = stats(counting_remote)
    assert (figures["sessions"], figures["open"]) == (1, 0)

    # A client that goes away without ending its session leaves it open.
    async with streamablehttp_client(url, terminate_on_close=False) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
    figures = stats(counting_remote)
    assert (figures["sessions"], figures["open"]) == (2, 1)


async def test_the_equal_rule_peer_keeps_its_listing_and_calls_in_fresh_sessions(counting_remote):
    """The composition bench's peer under the 1 s listing rule: calls within a
    second share one listing, and each call opens a session of its own."""
    from fastmcp import Client

    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(BENCH, "compose_throughput.py"), "--serve", "kept",
                             str(port), f"{counting_remote}/r0/mcp"], start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, timeout=60, proc=proc)
        async with Client(f"http://127.0.0.1:{port}/mcp", timeout=30) as client:
            await client.list_tools()
            before = stats(counting_remote)["sessions"]
            for n in range(10):
                assert (await client.call_tool("echo0", {"text": f"n{n}"})).data == f"n{n}"
        opened = stats(counting_remote)["sessions"] - before
    finally:
        bench_support.stop(proc)
    # One per call, and a new listing at most once a second.
    assert 10 <= opened <= 13, opened
