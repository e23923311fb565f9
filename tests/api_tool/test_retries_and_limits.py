"""Which failures are retried for which methods, how long one attempt may last, and URLs that cannot be sent:
against recording servers on 127.0.0.1."""
from __future__ import annotations

import logging
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import httpx
import pytest

from api_tool_support import Answer, deaf_server, trickling_server

REACHED_MAX = "Reached maximum retries (3) for URL {url}"

# The failure of every attempt, and what a request that may not be repeated ends with after one attempt
# (None: it is retried like any other, the failure having certainly not reached the server's application).
FAILURES = {
    "500": (Answer(500, b"boom", "text/plain"), 500),
    "502": (Answer(502), 502),
    "closed before answering": (Answer(drop=True), httpx.RemoteProtocolError),
    "closed mid-reply": (Answer(cut=True), httpx.RemoteProtocolError),
    "read time-out": (Answer(stall=True), httpx.ReadTimeout),
    "429": (Answer(429), None),
    "503": (Answer(503), None),
    "connection refused": (None, None),
}

IDEMPOTENT = ["GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "put"]
NOT_IDEMPOTENT = ["POST", "PATCH", "post", "CHARGE"]


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == "root"]


@pytest.mark.parametrize("failure", list(FAILURES))
@pytest.mark.parametrize("method", IDEMPOTENT + NOT_IDEMPOTENT)
def test_attempts_by_method_and_failure(method, failure, ssrf_proxy, backoff, server, dead_url, caplog):
    caplog.set_level(logging.WARNING)
    answer, single_outcome = FAILURES[failure]
    url = dead_url if answer is None else server.url + "/thing"
    if answer is not None:
        server.default = answer
    repeated = method in IDEMPOTENT or single_outcome is None

    read = 0.25 if failure == "read time-out" else 30

    def call():
        return ssrf_proxy.make_request(method, url, timeout=(10, read), data={"order": "1"})

    if repeated:
        with pytest.raises(Exception) as info:
            call()
        assert type(info.value) is Exception and str(info.value) == REACHED_MAX.format(url=url)
        attempts = 4
        assert backoff.multipliers == [1, 2, 4]
    elif isinstance(single_outcome, int):
        response = call()
        assert response.status_code == single_outcome
        attempts = 1
        assert backoff.multipliers == []
    else:
        with pytest.raises(single_outcome):
            call()
        attempts = 1
        assert backoff.multipliers == []
    if answer is not None:
        assert len(server.received) == attempts
        assert {r.method for r in server.received} == {method.upper()}
    # One warning per attempt, in the usual words, also for the attempt that is not repeated.
    messages = warnings_of(caplog)
    assert len(messages) == attempts
    if failure.isdigit():
        assert set(messages) == {f"Received status code {failure} for URL {url} which is in the force list"}
    else:
        assert [m.split(": ")[0] for m in messages] == \
            [f"Request to URL {url} failed on attempt {n}" for n in range(1, attempts + 1)]


def test_a_post_goes_on_after_the_server_turned_it_away(ssrf_proxy, backoff, server):
    server.answer(503, 429, Answer(201, b'{"id": 7}', "application/json"))
    response = ssrf_proxy.post(server.url + "/orders", json={"item": "x"})
    assert response.status_code == 201 and len(server.received) == 3
    assert [r.body for r in server.received] == [b'{"item":"x"}'] * 3


def test_a_post_stops_at_the_first_outcome_that_may_have_been_processed(ssrf_proxy, backoff, server):
    server.answer(503, Answer(500, b"half done", "text/plain"))
    response = ssrf_proxy.post(server.url + "/orders")
    assert (response.status_code, response.text) == (500, "half done")
    assert len(server.received) == 2 and backoff.multipliers == [1]


@pytest.mark.parametrize("method, attempts", [("post", 1), ("put", 4)])
def test_the_tool_sends_a_failing_write_once(method, attempts, make_tool, server, backoff):
    server.default = Answer(500, b"boom", "text/plain")
    tool = make_tool({"requestBody": {"content": {"application/json": {"schema": {"properties": {
        "amount": {"type": "integer"}}}}}}})
    if attempts == 1:
        response = tool.do_http_request(server.url + "/payments", method, {}, {"amount": "5"})
        with pytest.raises(ValueError, match="^Request failed with status code 500 and boom$"):
            tool.validate_and_parse_response(response)
    else:
        with pytest.raises(Exception, match=r"^Reached maximum retries \(3\)"):
            tool.do_http_request(server.url + "/payments", method, {}, {"amount": "5"})
    assert [r.body for r in server.received] == [b'{"amount": 5}'] * attempts


# ---------------------------------------------------------------- every attempt ends

# A body this large fills the socket buffers of a server that never reads it.
LARGE = "x" * (32 << 20)


@pytest.mark.parametrize("method, attempts", [("post", 1), ("put", 4)])
def test_a_server_that_never_reads_the_body(method, attempts, make_tool, api_tool, monkeypatch, backoff):
    monkeypatch.setattr(api_tool, "API_TOOL_DEFAULT_TIMEOUT", (5, 1))
    tool = make_tool({"requestBody": {"content": {"text/plain": {"schema": {"properties": {
        "blob": {"type": "string"}}}}}}})
    with deaf_server(patience=30) as deaf:
        if attempts == 1:
            with pytest.raises(httpx.WriteTimeout):
                tool.do_http_request(deaf.url, method, {}, {"blob": LARGE})
        else:
            with pytest.raises(Exception, match=r"^Reached maximum retries \(3\)"):
                tool.do_http_request(deaf.url, method, {}, {"blob": LARGE})
    assert deaf.requests == attempts


def test_a_trickling_reply_ends_at_the_attempts_limit(make_tool, api_tool, monkeypatch, backoff):
    # One byte every 0.2 s never lets the 2 s read time-out pass; the whole reply would take 40 s.
    monkeypatch.setattr(api_tool, "API_TOOL_DEFAULT_TIMEOUT", (1, 2))
    with trickling_server(length=200, interval=0.2) as slow:
        with pytest.raises(httpx.ReadTimeout) as info:
            make_tool({}).do_http_request(slow.url, "post", {}, {})
    assert str(info.value) == "The request did not complete within 3 seconds (its connect and read time-outs together)"
    assert isinstance(info.value.__cause__, httpx.RemoteProtocolError)
    assert info.value.request.url == slow.url
    assert slow.requests == 1


def served_over(road: str, tmp_path) -> tuple[tuple[str, str] | None, dict]:
    """The TLS files of a slow server for `road` ("http" or "https"), and the keywords that trust them."""
    if road != "https":
        return None, {}
    from e2e.hosting_support import make_certificate

    tls = make_certificate(str(tmp_path))
    return tls, {"verify": ssl.create_default_context(cafile=tls[0])}


@pytest.mark.parametrize("road", ["https", "forward proxy"])
def test_the_limit_ends_a_trickle_over_tls_and_through_a_proxy(road, request, ssrf_proxy, backoff, monkeypatch,
                                                               tmp_path):
    # The connection is recorded before TLS is set up on it, and it is the one to the proxy when there is one.
    tls, keywords = served_over(road, tmp_path)
    if road != "https":
        monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", request.getfixturevalue("tinyproxy").url)
    with trickling_server(length=200, interval=0.2, tls=tls) as slow:
        with pytest.raises(httpx.ReadTimeout) as info:
            ssrf_proxy.post(slow.url, timeout=(1, 2), **keywords)
    assert str(info.value) == "The request did not complete within 3 seconds (its connect and read time-outs together)"
    assert slow.requests == 1


CUT_AT_LIMIT = "The request did not complete within {limit} seconds (its connect and read time-outs together)"


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("road", ["http", "https"])
def test_a_reply_that_ends_with_its_connection_is_cut_at_the_limit(road, method, ssrf_proxy, backoff, tmp_path,
                                                                    caplog):
    # 40 bytes, one every 0.2 s, ended only by the end of the connection: the watchdog's shutdown at the 1.5 s
    # limit reads as that end, and the 7 or so bytes read by then must not come back as the answer. A GET is
    # sent again as after any time-out; a POST is not.
    caplog.set_level(logging.WARNING)
    tls, keywords = served_over(road, tmp_path)
    with trickling_server(length=40, interval=0.2, tls=tls, framing="close") as slow:
        if method == "GET":
            with pytest.raises(Exception) as info:
                ssrf_proxy.get(slow.url, timeout=(0.5, 1), max_retries=1, **keywords)
            assert type(info.value) is Exception and str(info.value) == f"Reached maximum retries (1) for URL {slow.url}"
            assert backoff.multipliers == [1]
        else:
            with pytest.raises(httpx.ReadTimeout) as info:
                ssrf_proxy.post(slow.url, timeout=(0.5, 1), **keywords)
            assert str(info.value) == CUT_AT_LIMIT.format(limit=1.5)
            assert info.value.request.url == slow.url
    attempts = 2 if method == "GET" else 1
    assert slow.requests == attempts
    assert warnings_of(caplog) == [f"Request to URL {slow.url} failed on attempt {n}: " + CUT_AT_LIMIT.format(limit=1.5)
                                   for n in range(1, attempts + 1)]


class HoldAfterReply(httpx.Auth):
    """Holds the attempt for `seconds` once the whole reply is read (an auth flow runs on after it)."""

    requires_response_body = True

    def __init__(self, seconds: float):
        self.seconds = seconds

    def auth_flow(self, request):
        yield request
        time.sleep(self.seconds)


@pytest.mark.parametrize("method, framing, whole", [
    ("POST", "length", True),
    ("POST", "chunked", True),
    ("HEAD", "close", True),  # a reply to HEAD has no body, whatever its head says
    ("POST", "close", False),
])
def test_a_reply_read_whole_before_the_limit_fired(method, framing, whole, ssrf_proxy, backoff):
    # The reply comes at once and the attempt then lasts past its 1 s limit, so the watchdog has fired by the
    # time it returns: a body whose framing says where it ends is known whole, one that ends with its
    # connection is not (the shutdown would have looked the same).
    with trickling_server(length=8, interval=0, framing=framing) as fast:
        def call():
            return ssrf_proxy.make_request(method, fast.url, max_retries=0, timeout=(0.5, 0.5),
                                           auth=HoldAfterReply(2.5))

        if whole:
            response = call()
            assert (response.status_code, response.content) == (200, b"" if method == "HEAD" else b"x" * 8)
        else:
            with pytest.raises(httpx.ReadTimeout) as info:
                call()
            assert str(info.value) == CUT_AT_LIMIT.format(limit=1.0)
    assert fast.requests == 1


@pytest.mark.parametrize("timeout, limit", [(1, "2"), ((0.5, 1.5, 4), "2.0"), (None, None),
                                            (httpx.Timeout(3, read=1), None)])
def test_which_time_outs_limit_an_attempt(timeout, limit, ssrf_proxy, backoff, caplog):
    # A 3 s trickle: cut at the limit of the connect plus the read time-out; a caller's own httpx.Timeout, and
    # no time-out at all, set no limit.
    caplog.set_level(logging.WARNING)
    with trickling_server(length=24, interval=0.125) as slow:
        if limit is None:
            response = ssrf_proxy.get(slow.url, timeout=timeout, max_retries=0)
            assert response.text == "x" * 24
        else:
            with pytest.raises(Exception, match=r"^Reached maximum retries \(0\)"):
                ssrf_proxy.get(slow.url, timeout=timeout, max_retries=0)
    assert slow.requests == 1
    assert warnings_of(caplog) == ([] if limit is None else [
        f"Request to URL {slow.url} failed on attempt 1: "
        f"The request did not complete within {limit} seconds (its connect and read time-outs together)"])


def test_attempts_in_threads_keep_their_own_limits(ssrf_proxy, backoff):
    # Each thread's connection belongs to its own attempt: ended at that attempt's limit, no sooner.
    outcomes = {}

    def call(read):
        try:
            ssrf_proxy.post(slow.url, timeout=(1, read))
        except Exception as error:  # compared below
            outcomes[read] = error

    with trickling_server(length=400, interval=0.1) as slow:
        threads = [threading.Thread(target=call, args=(read,)) for read in (1, 3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
    assert {read: (type(e), str(e)) for read, e in outcomes.items()} == {
        read: (httpx.ReadTimeout, f"The request did not complete within {1 + read} seconds (its connect and read "
                                  "time-outs together)") for read in (1, 3)}
    assert slow.requests == 2


@pytest.mark.parametrize("seconds", [float("nan"), -1, 1e10, float("inf")])
def test_time_outs_that_the_socket_refuses(seconds, ssrf_proxy, backoff, server, caplog):
    # The socket's own error, once: no overall limit turns it into a time-out that is sent again.
    with socket.socket() as sock, pytest.raises((ValueError, OverflowError)) as refused:
        sock.settimeout(seconds)
    caplog.set_level(logging.WARNING)
    with pytest.raises(type(refused.value)) as info:
        ssrf_proxy.get(server.url, timeout=(seconds, seconds))
    assert str(info.value) == str(refused.value)
    assert server.connections == 0 and backoff.multipliers == [] and warnings_of(caplog) == []


FORKED = textwrap.dedent("""
    import os, sys, time
    from mirovex.core.tools.http_tool import ssrf_proxy

    fast, slow = sys.argv[1], sys.argv[2]
    ssrf_proxy.get(fast, timeout=(5, 30))  # the watchdog now waits for this attempt's deadline
    pid = os.fork()
    if pid == 0:
        try:
            outcomes = [ssrf_proxy.get(fast, timeout=(5, 30)).status_code for _ in range(3)]
            try:
                ssrf_proxy.post(slow, timeout=(1, 1))
            except Exception as error:
                outcomes.append(str(error))
            print(outcomes, flush=True)
        finally:
            os._exit(0)
    deadline = time.monotonic() + 60
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("the forked child hung", flush=True)
            break
        time.sleep(0.05)
""")


def test_a_forked_child_bounds_its_own_attempts(server):
    # The child of a process whose watchdog was waiting makes its attempts, and ends a trickling one at its limit.
    with trickling_server(length=200, interval=0.2) as slow:
        done = subprocess.run([sys.executable, "-c", FORKED, server.url, slow.url], capture_output=True,
                              text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines() == [
        "[200, 200, 200, 'The request did not complete within 2 seconds (its connect and read time-outs together)']"]
    assert len(server.received) == 4 and slow.requests == 1


def test_limit_of_an_attempt_without_a_time_out(ssrf_proxy, backoff, caplog):
    # httpx's default time-out (5 s for each step) gives a limit of 10 s.
    caplog.set_level(logging.WARNING)
    with trickling_server(length=400, interval=0.1) as slow:
        with pytest.raises(httpx.ReadTimeout):
            ssrf_proxy.post(slow.url)
    assert warnings_of(caplog) == [
        f"Request to URL {slow.url} failed on attempt 1: "
        "The request did not complete within 10.0 seconds (its connect and read time-outs together)"]


# ---------------------------------------------------------------- URLs that cannot be sent

@pytest.mark.parametrize("url, cause", [
    ("", "the URL has no scheme (http:// or https://)"),
    ("not a url", "the URL has no scheme (http:// or https://)"),
    ("//{host}/x", "the URL has no scheme (http:// or https://)"),
    ("file:///etc/passwd", "the scheme 'file' is not http or https"),
    ("ftp://{host}/x", "the scheme 'ftp' is not http or https"),
    ("ws://{host}/x", "the scheme 'ws' is not http or https"),
    ("http:///x", "the URL has no host"),
    ("https://", "the URL has no host"),
])
@pytest.mark.parametrize("road", ["ssrf_proxy", "tool"])
def test_urls_that_cannot_be_sent(url, cause, road, ssrf_proxy, make_tool, backoff, server, caplog):
    caplog.set_level(logging.WARNING)
    url = url.format(host=server.url.removeprefix("http://"))
    with pytest.raises(httpx.UnsupportedProtocol) as info:
        if road == "tool":
            make_tool({}).do_http_request(url, "post", {}, {})
        else:
            ssrf_proxy.get(url)
    assert str(info.value) == f"Cannot send a request to {url!r}: {cause}"
    assert server.connections == 0 and backoff.multipliers == [] and warnings_of(caplog) == []


def test_redirect_to_a_url_that_cannot_be_sent(ssrf_proxy, backoff, server, caplog):
    server.answer(Answer(302, b"", None, location="ftp://example.invalid/x"))
    with pytest.raises(httpx.UnsupportedProtocol):
        ssrf_proxy.get(server.url, follow_redirects=True)
    assert len(server.received) == 1 and backoff.multipliers == [] and warnings_of(caplog) == []
