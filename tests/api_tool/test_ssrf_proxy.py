"""The retrying forward-proxy client, against a recording server and a real tinyproxy."""
from __future__ import annotations

import json
import logging
import subprocess
import sys

import httpx
import pytest

from api_tool_support import Answer
from support import call_error

MODULE = "mirovex.core.tools.http_tool.ssrf_proxy"


def run_child(code: str, env: dict[str, str], cwd) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=60)


SETTINGS_CODE = f"""
import json
from {MODULE.rsplit('.', 1)[0]} import ssrf_proxy as m
print(json.dumps([m.SSRF_PROXY_ALL_URL, m.SSRF_PROXY_HTTP_URL, m.SSRF_PROXY_HTTPS_URL,
                  m.SSRF_DEFAULT_MAX_RETRIES, m.proxies and list(m.proxies.items())]))
"""


@pytest.mark.parametrize("env, expected", [
    ({}, ["", "", "", 3, None]),
    ({"SSRF_PROXY_HTTP_URL": "http://p:1"}, ["", "http://p:1", "", 3, None]),
    ({"SSRF_PROXY_HTTPS_URL": "http://p:2", "SSRF_PROXY_HTTP_URL": ""}, ["", "", "http://p:2", 3, None]),
    ({"SSRF_PROXY_HTTP_URL": "http://p:1", "SSRF_PROXY_HTTPS_URL": "http://p:2"},
     ["", "http://p:1", "http://p:2", 3, [["http://", "http://p:1"], ["https://", "http://p:2"]]]),
    ({"SSRF_PROXY_ALL_URL": "http://a:3", "SSRF_DEFAULT_MAX_RETRIES": "5"}, ["http://a:3", "", "", 5, None]),
    ({"SSRF_DEFAULT_MAX_RETRIES": " -1 "}, ["", "", "", -1, None]),
])
def test_settings_are_read_at_import(env, expected, clean_env, tmp_path):
    done = run_child(SETTINGS_CODE, clean_env(**env), tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == expected


@pytest.mark.parametrize("value", ["", "abc", "1.5"])
def test_unusable_retry_setting_fails_the_import(value, clean_env, tmp_path):
    done = run_child(f"import {MODULE}", clean_env(SSRF_DEFAULT_MAX_RETRIES=value), tmp_path)
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ValueError: invalid literal for int() with base 10")


def test_module_interface(ssrf_proxy):
    import inspect

    assert ssrf_proxy.__doc__ == "\nProxy requests to avoid SSRF\n"
    names = [n for n in vars(ssrf_proxy) if not n.startswith("__")]
    assert names == ["logging", "os", "time", "httpx", "SSRF_PROXY_ALL_URL", "SSRF_PROXY_HTTP_URL",
                     "SSRF_PROXY_HTTPS_URL", "SSRF_DEFAULT_MAX_RETRIES", "proxies", "BACKOFF_FACTOR",
                     "STATUS_FORCELIST", "make_request", "get", "post", "put", "patch", "delete", "head"]
    assert ssrf_proxy.STATUS_FORCELIST == [429, 500, 502, 503, 504]
    assert str(inspect.signature(ssrf_proxy.make_request)) == \
        "(method: str, url: str, max_retries: int = 3, **kwargs) -> httpx.Response"
    assert str(inspect.signature(ssrf_proxy.patch)) == \
        "(url: str, max_retries: int = 3, **kwargs) -> httpx.Response"
    assert ssrf_proxy.make_request.__doc__.startswith("Make HTTP request with retry logic.\n")
    assert "Exception: If maximum retries exceeded" in ssrf_proxy.make_request.__doc__
    assert ssrf_proxy.delete.__doc__.startswith("Make DELETE request.\n")


def test_default_backoff_factor_is_half_a_second():
    from mirovex.core.tools.http_tool import ssrf_proxy

    assert ssrf_proxy.BACKOFF_FACTOR == 0.5 and type(ssrf_proxy.BACKOFF_FACTOR) is float


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == "root"]


@pytest.mark.parametrize("statuses, max_retries, final, multipliers", [
    ([404], None, 404, []),
    ([501], None, 501, []),
    ([302], None, 302, []),
    ([503, 503, 503, 200], None, 200, [1, 2, 4]),
    ([502, 201], 1, 201, [1]),
    ([429, 429, 429, 429], None, "Reached maximum retries (3) for URL {url}", [1, 2, 4]),
    ([500], 0, "Reached maximum retries (0) for URL {url}", []),
    ([504, 504, 504], 2, "Reached maximum retries (2) for URL {url}", [1, 2]),
])
def test_statuses_and_retries(statuses, max_retries, final, multipliers, ssrf_proxy, backoff, server,
                              caplog):
    caplog.set_level(logging.WARNING)
    server.answer(*statuses)
    url = server.url + "/thing"
    kwargs = {} if max_retries is None else {"max_retries": max_retries}
    if isinstance(final, int):
        response = ssrf_proxy.make_request("GET", url, **kwargs)
        assert isinstance(response, httpx.Response) and response.status_code == final
        listed = statuses[:-1]
    else:
        with pytest.raises(Exception) as info:
            ssrf_proxy.make_request("GET", url, **kwargs)
        assert type(info.value) is Exception and str(info.value) == final.format(url=url)
        listed = statuses
    assert len(server.received) == len(statuses)
    assert warnings_of(caplog) == [
        f"Received status code {s} for URL {url} which is in the force list" for s in listed]
    # The waits are BACKOFF_FACTOR * 2 ** (retries - 1), none after the last attempt.
    assert backoff.multipliers == multipliers


def test_transport_failure_is_retried(ssrf_proxy, backoff, server, caplog):
    caplog.set_level(logging.WARNING)
    server.answer(Answer(drop=True), Answer(200, b"fine", "text/plain"))
    url = server.url + "/flaky"
    response = ssrf_proxy.get(url)
    assert response.status_code == 200 and response.text == "fine"
    assert len(server.received) == 2
    assert warnings_of(caplog) == [
        f"Request to URL {url} failed on attempt 1: Server disconnected without sending a response."]
    assert backoff.multipliers == [1]


def cut(text: str) -> str:
    """A text from outside as a log line shows it: at most 1000 characters."""
    return text if len(text) <= 1000 else f"{text[:1000]}... ({len(text)} characters)"


def test_long_urls_are_cut_in_the_warnings(ssrf_proxy, backoff, server, dead_url, caplog):
    caplog.set_level(logging.WARNING)
    server.answer(503, 200)
    url = f"{server.url}/thing?q={'u' * 5000}"
    assert ssrf_proxy.get(url).status_code == 200
    down = f"{dead_url}/thing?q={'d' * 5000}"
    with pytest.raises(Exception, match=r"^Reached maximum retries \(0\)"):
        ssrf_proxy.get(down, max_retries=0)
    received, failed = warnings_of(caplog)
    assert received == f"Received status code 503 for URL {cut(url)} which is in the force list"
    assert failed.startswith(f"Request to URL {cut(down)} failed on attempt 1: ")


def test_unreachable_host_runs_out_of_retries(ssrf_proxy, backoff, dead_url, caplog):
    caplog.set_level(logging.WARNING)
    with pytest.raises(Exception, match=r"^Reached maximum retries \(2\) for URL ") as info:
        ssrf_proxy.post(dead_url, max_retries=2)
    assert str(info.value) == f"Reached maximum retries (2) for URL {dead_url}"
    messages = warnings_of(caplog)
    assert len(messages) == 3
    for attempt, message in enumerate(messages, 1):
        assert message.startswith(f"Request to URL {dead_url} failed on attempt {attempt}: ")
    assert backoff.multipliers == [1, 2]


def test_negative_retries_send_nothing(ssrf_proxy, server, caplog):
    with pytest.raises(Exception) as info:
        ssrf_proxy.get(server.url, max_retries=-1)
    assert str(info.value) == f"Reached maximum retries (-1) for URL {server.url}"
    assert server.received == [] and warnings_of(caplog) == []


@pytest.mark.parametrize("target, kwargs, error_type", [
    ("{url}", {"bogus": 1}, TypeError),
    ("{url}", {"headers": 5}, TypeError),
    ("http://[::1", {}, httpx.InvalidURL),
])
def test_other_errors_pass_at_once(target, kwargs, error_type, ssrf_proxy, backoff, server, caplog):
    caplog.set_level(logging.WARNING)
    with pytest.raises(error_type):
        ssrf_proxy.get(target.format(url=server.url), **kwargs)
    assert server.received == [] and backoff.multipliers == [] and warnings_of(caplog) == []


# The shapes in which httpx takes headers; the generator is read once.
HEADER_SHAPES = {"dict": dict, "pairs": list, "httpx.Headers": httpx.Headers, "generator": lambda pairs: iter(pairs)}


@pytest.mark.parametrize("name, value, message", [
    ("X-Key", "a\x01b", "Invalid value for header X-Key"),
    ("X-Key", "\x1b[31mred", "Invalid value for header X-Key"),
    ("X-Key", "a\x7fb", "Invalid value for header X-Key"),
    ("X-Key", b"a\x1fb", "Invalid value for header X-Key"),
    ("X-Key", "a\nInjected: 1", "Invalid value for header X-Key"),
    ("X Key", "v", "Invalid header name 'X Key'"),
])
@pytest.mark.parametrize("shape", list(HEADER_SHAPES))
def test_headers_that_would_go_out_broken_are_refused_for_every_caller(shape, name, value, message, ssrf_proxy,
                                                                       backoff, server, caplog):
    caplog.set_level(logging.WARNING)
    headers = HEADER_SHAPES[shape]([("Accept", "*/*"), (name, value)])
    with pytest.raises(ValueError) as info:
        ssrf_proxy.post(server.url, headers=headers)
    assert str(info.value) == message
    assert server.connections == 0 and backoff.multipliers == [] and warnings_of(caplog) == []


@pytest.mark.parametrize("shape", list(HEADER_SHAPES))
def test_checked_headers_of_every_shape_go_out(shape, ssrf_proxy, server):
    headers = HEADER_SHAPES[shape]([("X-Tab", "a\tb"), ("X-Raw", b"caf\xe9")])
    ssrf_proxy.make_request("GET", server.url, headers=headers)
    (got,) = server.received
    assert (got.header("X-Tab"), got.header("X-Raw")) == ("a\tb", "caf\xe9")


def cookie_jar(pairs):
    jar = httpx.Cookies()
    for name, value in pairs:
        jar.set(name, value)
    return jar


COOKIE_SHAPES = {"dict": dict, "pairs": list, "httpx.Cookies": cookie_jar,
                 "CookieJar": lambda pairs: cookie_jar(pairs).jar}


@pytest.mark.parametrize("name, value, message", [
    ("h", "a\x01b", "Invalid value for cookie h"),
    ("h", "a\x7fb", "Invalid value for cookie h"),
    ("h", "a\x1fb", "Invalid value for cookie h"),
    ("h", "caf\xe9", "Invalid value for cookie h"),
    ("h\x08", "v", "Invalid cookie name 'h\\x08'"),
])
@pytest.mark.parametrize("shape", list(COOKIE_SHAPES))
def test_cookies_pass_the_header_check(shape, name, value, message, ssrf_proxy, backoff, server):
    cookies = COOKIE_SHAPES[shape]([("ok", "1"), (name, value)])
    with pytest.raises(ValueError) as info:
        ssrf_proxy.make_request("GET", server.url, cookies=cookies)
    assert str(info.value) == message
    assert server.connections == 0 and backoff.multipliers == []


@pytest.mark.parametrize("shape", list(COOKIE_SHAPES))
def test_checked_cookies_of_every_shape_go_out(shape, ssrf_proxy, server):
    ssrf_proxy.make_request("GET", server.url, cookies=COOKIE_SHAPES[shape]([("a", "1"), ("b", "x y")]))
    (got,) = server.received
    assert got.cookies() == {"a": "1", "b": "x y"}


@pytest.mark.parametrize("error", [OSError("source gone"), KeyboardInterrupt()])
def test_an_error_while_reading_the_headers_propagates(error, ssrf_proxy, backoff, server):
    def headers():
        yield ("Authorization", "Bearer t")
        raise error

    with pytest.raises(type(error)) as info:
        ssrf_proxy.make_request("GET", server.url, headers=headers())
    assert info.value is error
    assert server.connections == 0 and backoff.multipliers == []


def test_headers_that_are_no_iterable_are_left_to_httpx(ssrf_proxy, server):
    with pytest.raises(TypeError) as ours:
        ssrf_proxy.make_request("GET", server.url, headers=42)
    with pytest.raises(TypeError) as theirs:
        httpx.get(server.url, headers=42)
    assert str(ours.value) == str(theirs.value)
    assert server.connections == 0


@pytest.mark.parametrize("kwargs, statuses, final_path", [
    ({}, [302], "/start"),
    ({"allow_redirects": False}, [302], "/start"),
    ({"allow_redirects": True}, [302, 200], "/end"),
    ({"allow_redirects": False, "follow_redirects": True}, [302, 200], "/end"),
    ({"allow_redirects": True, "follow_redirects": False}, [302], "/start"),
])
def test_redirect_keywords(kwargs, statuses, final_path, ssrf_proxy, server):
    server.answer(Answer(302, b"", None, location="/end"))
    response = ssrf_proxy.get(server.url + "/start", **kwargs)
    assert response.status_code == statuses[-1]
    assert response.url.path == final_path
    assert [r.url_path for r in server.received] == ["/start", "/end"][:len(statuses)]


def test_caller_mapping_is_left_alone(ssrf_proxy, server):
    options = {"allow_redirects": True, "headers": {"X-A": "1"}}
    ssrf_proxy.make_request("GET", server.url, **options)
    assert options == {"allow_redirects": True, "headers": {"X-A": "1"}}


@pytest.mark.parametrize("name", ["get", "post", "put", "patch", "delete", "head"])
def test_method_wrappers(name, ssrf_proxy, server):
    response = getattr(ssrf_proxy, name)(server.url + "/w", headers={"X-Probe": name},
                                         params={"q": "1"})
    assert response.status_code == 200
    (got,) = server.received
    assert got.method == name.upper() and got.path == "/w?q=1" and got.header("X-Probe") == name


def test_wrappers_and_defaults_look_up_the_module(ssrf_proxy, server, monkeypatch):
    calls = []
    real = ssrf_proxy.make_request

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(ssrf_proxy, "make_request", spy)
    monkeypatch.setattr(ssrf_proxy, "SSRF_DEFAULT_MAX_RETRIES", 9)  # defaults were fixed at import
    ssrf_proxy.head(server.url, headers={"H": "v"})
    assert calls == [(("HEAD", server.url), {"max_retries": 3, "headers": {"H": "v"}})]
    assert server.received[0].method == "HEAD"


# `get(url, method=...)` passes `method` on to make_request, which already has it; `url` is get's own.
@pytest.mark.parametrize("keyword, refused_by", [("method", "make_request"), ("url", "get")])
def test_wrapper_keywords_that_collide_with_make_request(ssrf_proxy, server, keyword, refused_by):
    with pytest.raises(TypeError) as refused:
        ssrf_proxy.get(server.url, **{keyword: "x"})
    assert str(refused.value) == f"{refused_by}() got multiple values for argument '{keyword}'"
    assert server.received == []


def test_restored_make_request_is_used_again(ssrf_proxy, server, monkeypatch):
    with monkeypatch.context() as m:
        m.setattr(ssrf_proxy, "make_request", lambda *a, **k: "patched")
        assert ssrf_proxy.put(server.url) == "patched"
    assert ssrf_proxy.put(server.url).status_code == 200 and len(server.received) == 1


@pytest.mark.parametrize("name, args, kwargs", [
    ("make_request", ("GET",), {}),
    ("make_request", ("GET", "http://x", 1), {"max_retries": 2}),
    ("make_request", ("GET", "http://x", 1, 2), {}),
    ("get", (), {"max_retries": 1}),
    ("post", ("http://x", 1, 2), {}),
    ("head", ("http://x",), {"url": "again"}),
])
def test_irregular_calls_fail_as_python_functions_do(name, args, kwargs, ssrf_proxy):
    fn = getattr(ssrf_proxy, name)
    expected = call_error(fn, args, kwargs)
    assert expected is not None
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == expected


def test_calls_by_keyword(ssrf_proxy, server):
    assert ssrf_proxy.make_request(url=server.url, max_retries=0, method="DELETE").status_code == 200
    assert ssrf_proxy.patch(max_retries=0, url=server.url + "/k").status_code == 200
    assert [(r.method, r.path) for r in server.received] == [("DELETE", "/"), ("PATCH", "/k")]


def test_force_list_is_read_at_each_call(ssrf_proxy, server, monkeypatch):
    monkeypatch.setattr(ssrf_proxy, "STATUS_FORCELIST", [404])
    server.answer(404)
    assert ssrf_proxy.get(server.url, max_retries=1).status_code == 200
    assert len(server.received) == 2


# ---------------------------------------------------------------- forward proxy

def via_tinyproxy(received) -> bool:
    return "tinyproxy" in (received.header("Via") or "")


@pytest.mark.parametrize("all_url, proxies", [
    ("{proxy}", None),
    ("{proxy}", {"http://": "{dead}", "https://": "{dead}"}),  # the one proxy wins
    ("", {"http://": "{proxy}", "https://": "{dead}"}),  # the entry of the URL's scheme
])
def test_requests_go_through_the_proxy(all_url, proxies, ssrf_proxy, server, tinyproxy, dead_url,
                                       monkeypatch):
    def fill(text):
        return text.format(proxy=tinyproxy.url, dead=dead_url)

    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", fill(all_url))
    monkeypatch.setattr(ssrf_proxy, "proxies", proxies and {k: fill(v) for k, v in proxies.items()})
    response = ssrf_proxy.post(server.url + "/via?x=1", data={"a": "b"}, max_retries=0)
    assert response.status_code == 200
    (got,) = server.received
    assert via_tinyproxy(got) and got.path == "/via?x=1" and got.body == b"a=b"
    log = tinyproxy.log()
    assert 'Established connection to host "127.0.0.1"' in log and "Request (file descriptor" in log


@pytest.mark.parametrize("setting", ["SSRF_PROXY_HTTP_URL", "SSRF_PROXY_HTTPS_URL"])
def test_direct_request_does_not_touch_the_proxy(setting, server, tinyproxy, clean_env, tmp_path):
    # One of the per-scheme pair alone names the proxy: that is no proxy at all.
    env = clean_env(**{setting: tinyproxy.url})
    done = subprocess.run([sys.executable, "-c", CHILD_CODE, server.url + "/direct"], env=env,
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["200", "False"]
    (got,) = server.received
    assert got.path == "/direct" and not via_tinyproxy(got)
    assert "Request (file descriptor" not in tinyproxy.log()


def test_per_scheme_names_are_not_read_at_call_time(ssrf_proxy, server, tinyproxy, monkeypatch):
    # Only `proxies` (made at import) and SSRF_PROXY_ALL_URL choose the proxy of a call.
    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_HTTP_URL", tinyproxy.url)
    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_HTTPS_URL", tinyproxy.url)
    assert ssrf_proxy.get(server.url + "/direct").status_code == 200
    (got,) = server.received
    assert not via_tinyproxy(got)
    assert "Request (file descriptor" not in tinyproxy.log()


def test_scheme_entry_is_the_one_used(ssrf_proxy, server, tinyproxy, dead_url, monkeypatch, caplog):
    # The http:// entry is a proxy that does not answer: the request fails, never reaching the server.
    caplog.set_level(logging.WARNING)
    monkeypatch.setattr(ssrf_proxy, "proxies", {"http://": dead_url, "https://": tinyproxy.url})
    with pytest.raises(Exception, match=r"^Reached maximum retries \(0\)"):
        ssrf_proxy.get(server.url, max_retries=0)
    assert server.received == []
    assert warnings_of(caplog)[0].startswith(f"Request to URL {server.url} failed on attempt 1: ")


def test_https_url_uses_the_https_entry(ssrf_proxy, server, tinyproxy, dead_url, monkeypatch):
    # The proxy tunnels to the plain server, so the TLS handshake fails; the proxy's log shows the tunnel.
    monkeypatch.setattr(ssrf_proxy, "proxies", {"http://": dead_url, "https://": tinyproxy.url})
    url = server.url.replace("http://", "https://")
    with pytest.raises(Exception, match=r"^Reached maximum retries \(0\)"):
        ssrf_proxy.get(url, max_retries=0)
    assert f"CONNECT {url.removeprefix('https://')} HTTP/1.1" in tinyproxy.log()


def test_caller_proxy_keyword_clashes_with_the_configured_one(ssrf_proxy, server, tinyproxy,
                                                              monkeypatch):
    monkeypatch.setattr(ssrf_proxy, "SSRF_PROXY_ALL_URL", tinyproxy.url)
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'proxy'"):
        ssrf_proxy.get(server.url, proxy=tinyproxy.url)
    assert server.received == []


CHILD_CODE = f"""
import sys
from {MODULE.rsplit('.', 1)[0]} import ssrf_proxy as m
r = m.get(sys.argv[1], max_retries=0)
print(r.status_code, m.proxies is not None)
"""


@pytest.mark.parametrize("per_scheme", [True, False])
def test_proxy_settings_from_the_environment(per_scheme, server, tinyproxy, dead_url, clean_env,
                                             tmp_path):
    if per_scheme:
        env = clean_env(SSRF_PROXY_HTTP_URL=tinyproxy.url, SSRF_PROXY_HTTPS_URL=dead_url)
    else:
        env = clean_env(SSRF_PROXY_ALL_URL=tinyproxy.url, SSRF_PROXY_HTTP_URL=dead_url)
    done = subprocess.run([sys.executable, "-c", CHILD_CODE, server.url + "/env"], env=env,
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["200", str(per_scheme)]
    (got,) = server.received
    assert via_tinyproxy(got)


@pytest.mark.parametrize("setting, attempts", [("5", 6), ("0", 1), ("-1", 0)])
def test_retry_default_from_the_environment(setting, attempts, server, clean_env, tmp_path):
    code = f"""
import sys
from {MODULE.rsplit('.', 1)[0]} import ssrf_proxy as m
m.BACKOFF_FACTOR = 0.001
try:
    m.get(sys.argv[1])
except Exception as e:
    print(e)
"""
    server.default.status = 503
    done = subprocess.run([sys.executable, "-c", code, server.url], env=clean_env(SSRF_DEFAULT_MAX_RETRIES=setting),
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == f"Reached maximum retries ({setting}) for URL {server.url}", done.stderr
    assert len(server.received) == attempts
