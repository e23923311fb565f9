// mirovex.core.tools.http_tool.ssrf_proxy: outgoing requests of the API tools,
// through the configured forward proxy, with retries and exponential back-off.
//
// Like a plain Python module, every function looks its collaborators up in the
// module namespace at call time (settings, `proxies`, the force list, the
// back-off factor, `make_request`, and the `httpx`, `logging` and `time`
// modules), so rebinding a module name changes later calls.
#include "mirovex/core/tools/http_tool/attempt_deadline.hpp"
#include "runtime/classes.hpp"
#include "runtime/text.hpp"
#include "runtime/tls.hpp"

namespace py = pybind11;
using mx::Param;
using mx::ParamKind;

namespace {

using mirovex_http::AttemptDeadline;
using mx::builtin;
using mx::compose;
using mx::contains;
using mx::truth;

// The texts that every call looks up, made once and never freed (a function
// may run until the interpreter ends).
struct Names {
    py::str request{"request"}, upper{"upper"}, lower{"lower"}, startswith{"startswith"}, pop{"pop"},
        status_code{"status_code"}, warning{"warning"}, RequestError{"RequestError"}, sleep{"sleep"},
        httpx{"httpx"}, method{"method"}, url{"url"}, SSRF_PROXY_ALL_URL{"SSRF_PROXY_ALL_URL"}, proxy{"proxy"},
        proxies{"proxies"}, verify{"verify"}, STATUS_FORCELIST{"STATUS_FORCELIST"}, logging{"logging"},
        BACKOFF_FACTOR{"BACKOFF_FACTOR"}, time{"time"}, https_prefix{"https://"}, http_prefix{"http://"},
        allow_redirects{"allow_redirects"}, follow_redirects{"follow_redirects"}, make_request{"make_request"},
        timeout{"timeout"}, Timeout{"Timeout"}, Client{"Client"}, connect{"connect"}, read{"read"},
        write{"write"}, pool{"pool"}, extensions{"extensions"}, trace{"trace"}, enter{"__enter__"},
        exit{"__exit__"}, URL{"URL"}, scheme{"scheme"}, host{"host"}, http{"http"}, https{"https"},
        UnsupportedProtocol{"UnsupportedProtocol"}, LocalProtocolError{"LocalProtocolError"},
        ConnectError{"ConnectError"}, ConnectTimeout{"ConnectTimeout"}, PoolTimeout{"PoolTimeout"},
        ProxyError{"ProxyError"}, ReadTimeout{"ReadTimeout"}, latin_1{"latin-1"}, decode{"decode"}, HEAD{"HEAD"},
        CONNECT{"CONNECT"}, transfer_encoding{"transfer-encoding"}, content_length{"content-length"},
        headers{"headers"}, items{"items"}, raw{"raw"}, cookies{"cookies"}, jar{"jar"},
        name{"name"}, value{"value"};
    // The keywords of `httpx.request`: to each, whether it goes to the client
    // that the call makes (True) or to the request it sends (False).
    py::dict keyword_kinds;
    // Methods that may be sent twice with the effect of once.
    std::vector<py::str> idempotent{"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"};

    Names() {
        for (const char* key : {"cookies", "proxy", "verify", "timeout", "trust_env"}) keyword_kinds[key] = true;
        for (const char* key : {"method", "url", "params", "content", "data", "files", "json", "headers", "auth",
                                "follow_redirects"})
            keyword_kinds[key] = false;
    }
};
const Names* N = nullptr;

// `a <= b` with the interpreter's comparison.
bool less_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_idempotent(py::handle method) {
    py::object text;
    if (PyUnicode_Check(method.ptr()))
        text = py::reinterpret_borrow<py::object>(method);
    else if (PyBytes_Check(method.ptr()))
        text = method.attr(N->decode)(N->latin_1);
    else
        return false;
    text = text.attr(N->upper)();
    for (const py::str& name : N->idempotent)
        if (text.equal(name)) return true;
    return false;
}

// ---------------------------------------------------------------- headers that may go out

// The code units of a header name or value as the HTTP layer sends them: the
// bytes of a bytes object, the characters of an ASCII str. False for a str
// that is not ASCII text (httpx cannot encode it) and for any other type (left
// to httpx, which refuses it with its own TypeError).
template <class F>
bool header_units(py::handle v, bool& is_text, F&& each) {
    if (PyBytes_Check(v.ptr())) {
        is_text = true;
        const char* data = PyBytes_AS_STRING(v.ptr());
        Py_ssize_t n = PyBytes_GET_SIZE(v.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) each(i, n, static_cast<unsigned char>(data[i]));
        return true;
    }
    if (PyUnicode_Check(v.ptr())) {
        is_text = true;
        if (!PyUnicode_IS_ASCII(v.ptr())) return false;
        const char* data = static_cast<const char*>(PyUnicode_DATA(v.ptr()));
        Py_ssize_t n = PyUnicode_GET_LENGTH(v.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) each(i, n, static_cast<unsigned char>(data[i]));
        return true;
    }
    is_text = false;
    return true;
}

// A header name is a token (RFC 9110): one or more of these characters.
bool token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(py::handle name) {
    bool is_text = false, ok = true;
    Py_ssize_t length = 0;
    if (!header_units(name, is_text, [&](Py_ssize_t, Py_ssize_t n, unsigned char c) {
            length = n;
            ok = ok && token_char(c);
        }))
        return false;
    return !is_text || (ok && length > 0);
}

// A header value is empty, or visible characters (any byte but the control
// characters, DEL and the blank) with blanks or tabs between them, never at
// either end.
bool valid_header_value(py::handle value) {
    bool is_text = false, ok = true;
    auto visible = [](unsigned char c) { return c > ' ' && c != 0x7f; };
    if (!header_units(value, is_text, [&](Py_ssize_t i, Py_ssize_t n, unsigned char c) {
            bool blank = c == ' ' || c == '\t';
            if (i == 0 || i == n - 1)
                ok = ok && visible(c);
            else
                ok = ok && (visible(c) || blank);
        }))
        return false;
    return ok;
}

// A header or cookie given as a pair (a tuple or list of two); anything else
// is left to httpx.
bool is_pair(py::handle item) {
    return (PyTuple_Check(item.ptr()) || PyList_Check(item.ptr())) && PySequence_Size(item.ptr()) == 2;
}

// Headers that the HTTP layer would refuse (a control character or a line
// break in a value, a name that is no token) are refused before the first
// attempt, so that a bad value is never sent, nor mistaken for a network
// failure. The headers are read as httpx reads them: an `httpx.Headers` by its
// raw pairs, a mapping by its items, anything else as pairs; a one-shot
// iterable of pairs is read once, into a list that the attempts send.
void check_headers(py::dict kwargs) {
    if (!contains(kwargs, N->headers)) return;
    py::object headers = kwargs[N->headers];
    if (headers.is_none()) return;
    const auto& types = mx::process_value([] {
        return std::pair<py::object, py::object>(mx::import("httpx").attr("Headers"),
                                                 mx::import("collections.abc").attr("Mapping"));
    });
    bool raw = py::isinstance(headers, types.first);
    py::object pairs;
    if (raw) {
        pairs = headers.attr(N->raw);
    } else if (py::isinstance(headers, types.second)) {
        pairs = headers.attr(N->items)();
    } else if (PyList_Check(headers.ptr()) || PyTuple_Check(headers.ptr())) {
        pairs = headers;
    } else {
        // A value that cannot be iterated at all is not pairs: httpx says what
        // it makes of it. An error raised while reading the caller's pairs is
        // the caller's, and no request goes out without them.
        PyTypeObject* type = Py_TYPE(headers.ptr());
        if (!type->tp_iter && !PySequence_Check(headers.ptr())) return;
        pairs = mx::steal(PySequence_List(headers.ptr()));
        kwargs[N->headers] = pairs;
    }
    for (py::handle item : pairs) {
        if (!is_pair(item)) continue;
        py::object name = item[py::int_(0)];
        if (raw) name = name.attr(N->decode)(N->latin_1);
        if (!valid_header_name(name)) mx::raise(PyExc_ValueError, compose({"Invalid header name ", py::repr(name)}));
        if (!valid_header_value(item[py::int_(1)]))
            mx::raise(PyExc_ValueError, compose({"Invalid value for header ", name}));
    }
}

// Cookies go out in a header of their own: each name and value passes the
// check of a header name and value. They are read as httpx reads them: a dict
// by its items, a list as pairs, `httpx.Cookies` and a cookie jar by the
// cookies they hold; anything else is left to httpx.
void check_cookie(py::handle name, py::handle value) {
    if (!valid_header_name(name)) mx::raise(PyExc_ValueError, compose({"Invalid cookie name ", py::repr(name)}));
    if (!valid_header_value(value)) mx::raise(PyExc_ValueError, compose({"Invalid value for cookie ", name}));
}

void check_cookies(py::dict kwargs) {
    if (!contains(kwargs, N->cookies)) return;
    py::object cookies = kwargs[N->cookies];
    if (cookies.is_none()) return;
    const auto& types = mx::process_value([] {
        return std::pair<py::object, py::object>(mx::import("httpx").attr("Cookies"),
                                                 mx::import("http.cookiejar").attr("CookieJar"));
    });
    if (PyDict_Check(cookies.ptr())) {
        for (auto [name, value] : mx::items(cookies)) check_cookie(name, value);
        return;
    }
    if (PyList_Check(cookies.ptr())) {
        for (py::handle item : py::list(cookies)) {
            if (!is_pair(item)) continue;
            check_cookie(item[py::int_(0)], item[py::int_(1)]);
        }
        return;
    }
    py::object jar;
    if (py::isinstance(cookies, types.first))
        jar = cookies.attr(N->jar);
    else if (py::isinstance(cookies, types.second))
        jar = cookies;
    else
        return;
    for (py::handle cookie : jar) check_cookie(cookie.attr(N->name), cookie.attr(N->value));
}

// True for a text that plainly starts an http or https URL with a host: no
// need to parse it here (httpx parses it anyway).
bool plainly_http(py::handle url) {
    if (!PyUnicode_Check(url.ptr())) return false;
    int kind = PyUnicode_KIND(url.ptr());
    const void* data = PyUnicode_DATA(url.ptr());
    Py_ssize_t n = PyUnicode_GET_LENGTH(url.ptr());
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < n ? PyUnicode_READ(kind, data, i) : 0; };
    auto lower = [](Py_UCS4 c) -> Py_UCS4 { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    Py_ssize_t i = 0;
    for (char c : std::string_view("http")) {
        if (lower(at(i++)) != static_cast<Py_UCS4>(c)) return false;
    }
    if (lower(at(i)) == 's') ++i;
    if (at(i) != ':' || at(i + 1) != '/' || at(i + 2) != '/') return false;
    Py_UCS4 first = at(i + 3);  // the first character of the host
    return first != 0 && std::u32string_view(U"/?#@:\\").find(static_cast<char32_t>(first)) == std::u32string_view::npos;
}

// A URL that no attempt could send is refused before the first one, with its
// cause: one without a scheme or a host, or of a scheme other than http and
// https. A URL that does not parse raises httpx's own error here.
void check_url(py::handle httpx, py::handle url) {
    if (plainly_http(url)) return;
    py::object parsed = httpx.attr(N->URL)(url);
    py::object scheme = parsed.attr(N->scheme);
    py::str cause;
    if (!truth(scheme))
        cause = py::str("the URL has no scheme (http:// or https://)");
    else if (!scheme.equal(N->http) && !scheme.equal(N->https))
        cause = compose({"the scheme ", py::repr(scheme), " is not http or https"});
    else if (!truth(parsed.attr(N->host)))
        cause = py::str("the URL has no host");
    else
        return;
    mx::raise(httpx.attr(N->UnsupportedProtocol),
              compose({"Cannot send a request to ", py::repr(mx::str_of(url)), ": ", cause}));
}

// The time-out of one attempt. A (connect, read) pair, or a triple with a
// write time-out, gets every missing time-out as long as the read time-out (a
// number already applies to all four). A caller's own `httpx.Timeout`, and
// None (no time-outs at all), are kept as they are, and set no overall limit.
struct AttemptTimeout {
    bool keep = false;
    py::object timeout;  // unset: httpx's default
};

AttemptTimeout attempt_timeout(py::handle httpx, py::dict client_kw) {
    AttemptTimeout t;
    if (!contains(client_kw, N->timeout)) return t;
    py::object given = client_kw[N->timeout];
    py::object timeout_class = httpx.attr(N->Timeout);
    if (given.is_none() || py::isinstance(given, timeout_class)) {
        t.keep = true;
        return t;
    }
    py::object parsed = timeout_class(given);
    if (PyTuple_Check(given.ptr()) && PyTuple_GET_SIZE(given.ptr()) < 4) {
        py::object read = parsed.attr(N->read);
        py::object write = PyTuple_GET_SIZE(given.ptr()) < 3 ? read : parsed.attr(N->write);
        py::dict parts;
        parts[N->connect] = parsed.attr(N->connect);
        parts[N->read] = read;
        parts[N->write] = write;
        parts[N->pool] = read;
        parsed = timeout_class(**parts);
    }
    t.timeout = parsed;
    return t;
}

// Beyond this many seconds an attempt has no overall limit: no wait comes near
// it, and the clock could not count that far ahead.
constexpr double kLongestLimit = 1e9;

// The overall limit of an attempt under `timeout`: its connect plus its read
// time-out, when both are set and their sum is a positive number of seconds.
// Anything else (zero, a negative time-out, NaN, infinity) sets none: httpx
// then does with the time-outs what it does without a limit.
py::object attempt_limit(py::handle timeout) {
    py::object connect = timeout.attr(N->connect), read = timeout.attr(N->read);
    if (connect.is_none() || read.is_none()) return py::none();
    py::object limit = connect + read;
    double seconds = PyFloat_AsDouble(limit.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();  // too large for a float: no limit
        return py::none();
    }
    if (!(seconds > 0 && seconds <= kLongestLimit)) return py::none();
    return limit;
}

// Ends an attempt that its overall limit cut short: httpx's ReadTimeout for
// `request`, caused by `cause` (what httpx raised, if anything).
[[noreturn]] void out_of_time(py::handle httpx, py::handle limit, py::handle request, py::handle cause) {
    py::object error = httpx.attr(N->ReadTimeout)(
        compose({"The request did not complete within ", limit, " seconds (its connect and read time-outs together)"}),
        py::arg("request") = request);
    if (cause) PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    mx::raise(httpx.attr(N->ReadTimeout), error);
}

// True when a response that httpx read to its end is known to be whole by
// its framing (as HTTP/1.1 frames a response body): it has no body (a reply
// to HEAD, a 204 or 304, a 2xx to CONNECT), or its length was given
// (Content-Length) or it was chunked (httpx fails on a connection that ends
// before either end). Otherwise the end of the connection ended the body.
bool framed_whole(py::handle response) {
    py::object status = response.attr(N->status_code);
    py::object method = response.attr(N->request).attr(N->method);
    if (status.equal(py::int_(204)) || status.equal(py::int_(304)) || method.equal(N->HEAD)) return true;
    if (method.equal(N->CONNECT) && less_equal(py::int_(200), status) && !less_equal(py::int_(300), status))
        return true;
    py::object headers = response.attr(N->headers);
    return contains(headers, N->transfer_encoding) || contains(headers, N->content_length);
}

// One attempt: what `httpx.request` does (a client of its own, closed at the
// end), with the proxy keyword chosen from the module's current settings and
// the attempt bounded by its overall limit. With the per-scheme mapping, the
// entry for the URL's scheme is passed as `proxy` (httpx has no per-scheme
// `proxies` keyword).
py::object send_once(py::dict ns, py::handle method, py::handle url, py::dict kwargs) {
    py::object httpx = ns[N->httpx];
    py::dict merged;
    merged[N->method] = method;
    merged[N->url] = url;
    py::object all_url = ns[N->SSRF_PROXY_ALL_URL];
    if (truth(all_url)) {
        merged[N->proxy] = all_url;
    } else {
        py::object proxies = ns[N->proxies];
        if (truth(proxies)) {
            // The URL's text stays a Python str (it may hold any character).
            py::object text = mx::str_of(url).attr(N->lower)();
            for (const py::str* key : {&N->https_prefix, &N->http_prefix}) {
                if (!truth(text.attr(N->startswith)(*key))) continue;
                if (contains(proxies, *key)) merged[N->proxy] = proxies[*key];
                break;
            }
        }
    }
    if (mx::tls::takes_context(kwargs)) merged[N->verify] = mx::tls::context();

    // Keyword errors as a call of `httpx.request(**merged, **kwargs)` gives them.
    py::object request_fn = httpx.attr(N->request);
    py::dict client_kw, request_kw;
    for (auto [key, value] : mx::items(kwargs)) {
        if (contains(merged, key))
            mx::raise(PyExc_TypeError,
                      compose({mx::call_name(request_fn), " got multiple values for keyword argument '", key, "'"}));
        merged[key] = value;
    }
    for (auto [key, value] : mx::items(merged)) {
        PyObject* kind = PyDict_GetItemWithError(N->keyword_kinds.ptr(), key.ptr());
        if (!kind) {
            if (PyErr_Occurred()) throw py::error_already_set();
            mx::raise(PyExc_TypeError,
                      compose({py::getattr(request_fn, "__name__", N->request), "() got an unexpected keyword argument '",
                               key, "'"}));
        }
        (kind == Py_True ? client_kw : request_kw)[key] = value;
    }

    AttemptTimeout timeout = attempt_timeout(httpx, client_kw);
    if (timeout.timeout) client_kw[N->timeout] = timeout.timeout;
    py::object client = httpx.attr(N->Client)(**client_kw);
    py::object limit = timeout.keep ? py::none() : attempt_limit(client.attr(N->timeout));

    client.attr(N->enter)();
    py::object response;
    try {
        std::optional<AttemptDeadline> deadline;
        if (!limit.is_none()) {
            deadline.emplace(py::float_(limit).cast<double>());
            py::dict extensions;
            extensions[N->trace] = AttemptDeadline::trace_hook();
            request_kw[N->extensions] = extensions;
        }
        try {
            response = client.attr(N->request)(**request_kw);
        } catch (py::error_already_set& e) {
            if (!deadline || !deadline->expired() || !e.matches(PyExc_Exception)) throw;
            // The watchdog ended the attempt: whatever httpx made of the
            // closed connection, the cause is the time the attempt took.
            py::object request = py::none();
            try {
                request = e.value().attr(N->request);
            } catch (py::error_already_set&) {
            }
            out_of_time(httpx, limit, request, e.value());
        }
        // A body that ends with its connection reads as whole when the
        // watchdog shut the connection: only a body whose own framing says
        // where it ends is known to be whole once the limit has passed.
        if (deadline && deadline->expired() && !framed_whole(response))
            out_of_time(httpx, limit, response.attr(N->request), py::handle());
    } catch (...) {
        client.attr(N->exit)(py::none(), py::none(), py::none());
        throw;
    }
    client.attr(N->exit)(py::none(), py::none(), py::none());
    return response;
}

// After this failure, an attempt that may not be repeated (a method that is
// not idempotent) is still retried: the request certainly never reached the
// server's application.
bool never_sent(py::handle httpx, const py::error_already_set& e) {
    for (const py::str* name : {&N->ConnectError, &N->ConnectTimeout, &N->PoolTimeout, &N->ProxyError})
        if (e.matches(httpx.attr(*name))) return true;
    return false;
}

// Statuses of the force list after which a request that may not be repeated
// is retried: the server says it did not handle it.
bool refused_status(py::handle status) { return status.equal(py::int_(429)) || status.equal(py::int_(503)); }

const char* kMakeRequestDoc =
    "Make HTTP request with retry logic.\n"
    "\n"
    "    Args:\n"
    "        method: HTTP method\n"
    "        url: Request URL\n"
    "        max_retries: Maximum number of retries\n"
    "        **kwargs: Additional arguments for the request\n"
    "\n"
    "    Returns:\n"
    "        HTTP response\n"
    "\n"
    "    Raises:\n"
    "        Exception: If maximum retries exceeded\n"
    "    ";

// The body of `make_request`, on its bound arguments; `kwargs` is the call's
// own keyword mapping, which it may change.
py::object make_request_impl(py::dict ns, py::handle method, py::handle url, py::handle max_retries,
                             py::dict kwargs) {
    const py::str& allow_key = N->allow_redirects;
    const py::str& follow_key = N->follow_redirects;
    if (contains(kwargs, allow_key)) {
        py::object allow = kwargs.attr(N->pop)(allow_key);
        if (!contains(kwargs, follow_key)) kwargs[follow_key] = allow;
    }

    // Requests that may not be sent twice (POST, PATCH, any method but the
    // idempotent ones) are retried only when they certainly did not reach the
    // server's application: the connection was never made, or the answer was
    // 429 or 503. Otherwise their first outcome is the call's.
    py::object httpx = ns[N->httpx];
    bool repeatable = is_idempotent(method);
    if (less_equal(py::int_(0), max_retries)) {
        check_url(httpx, url);
        check_headers(kwargs);
        check_cookies(kwargs);
    }
    long retries = 0;
    while (less_equal(py::int_(retries), max_retries)) {
        try {
            py::object response = send_once(ns, method, url, kwargs);
            py::object status = response.attr(N->status_code);
            if (!contains(ns[N->STATUS_FORCELIST], status)) return response;
            ns[N->logging].attr(N->warning)(
                compose({"Received status code ", status, " for URL ", mx::clipped(url), " which is in the force list"}));
            if (!repeatable && !refused_status(status)) return response;
        } catch (py::error_already_set& e) {
            if (!e.matches(httpx.attr(N->RequestError))) throw;
            // Sending again cannot help a request that httpx refuses to make.
            if (e.matches(httpx.attr(N->UnsupportedProtocol)) || e.matches(httpx.attr(N->LocalProtocolError))) throw;
            ns[N->logging].attr(N->warning)(
                compose({"Request to URL ", mx::clipped(url), " failed on attempt ", py::int_(retries + 1), ": ",
                         mx::clipped(e.value())}));
            if (!repeatable && !never_sent(httpx, e)) throw;
        }
        retries += 1;
        if (less_equal(py::int_(retries), max_retries)) {
            py::object factor = ns[N->BACKOFF_FACTOR];
            py::object power = mx::steal(PyNumber_Power(py::int_(2).ptr(), py::int_(retries - 1).ptr(), Py_None));
            ns[N->time].attr(N->sleep)(factor * power);
        }
    }
    mx::raise(PyExc_Exception, compose({"Reached maximum retries (", max_retries, ") for URL ", url}));
}

std::string wrapper_doc(const std::string& verb) {
    return "Make " + verb +
           " request.\n"
           "\n"
           "    Args:\n"
           "        url: Request URL\n"
           "        max_retries: Maximum number of retries\n"
           "        **kwargs: Additional arguments for the request\n"
           "\n"
           "    Returns:\n"
           "        HTTP response\n"
           "    ";
}

void body(py::dict ns) {
    N = &mx::process_value([] { return Names(); });
    ns["__doc__"] = "\nProxy requests to avoid SSRF\n";
    ns["logging"] = mx::import_module(ns, "logging");
    ns["os"] = mx::import_module(ns, "os");
    ns["time"] = mx::import_module(ns, "time");
    ns["httpx"] = mx::import_module(ns, "httpx");

    py::object getenv = ns["os"].attr("getenv");
    ns["SSRF_PROXY_ALL_URL"] = getenv("SSRF_PROXY_ALL_URL", "");
    ns["SSRF_PROXY_HTTP_URL"] = getenv("SSRF_PROXY_HTTP_URL", "");
    ns["SSRF_PROXY_HTTPS_URL"] = getenv("SSRF_PROXY_HTTPS_URL", "");
    ns["SSRF_DEFAULT_MAX_RETRIES"] = builtin("int")(getenv("SSRF_DEFAULT_MAX_RETRIES", "3"));

    if (truth(ns["SSRF_PROXY_HTTP_URL"]) && truth(ns["SSRF_PROXY_HTTPS_URL"])) {
        py::dict proxies;
        proxies["http://"] = ns["SSRF_PROXY_HTTP_URL"];
        proxies["https://"] = ns["SSRF_PROXY_HTTPS_URL"];
        ns["proxies"] = proxies;
    } else {
        ns["proxies"] = py::none();
    }

    ns["BACKOFF_FACTOR"] = py::float_(0.5);
    py::list forcelist;
    for (int status : {429, 500, 502, 503, 504}) forcelist.append(status);
    ns["STATUS_FORCELIST"] = forcelist;

    // The default of every `max_retries`, fixed now like a default value in a `def`.
    py::object default_retries = ns["SSRF_DEFAULT_MAX_RETRIES"];
    py::object str_t = builtin("str");
    py::object int_t = builtin("int");
    py::object response_t = ns["httpx"].attr("Response");
    mx::Builder functions(ns);

    // make_request keeps the module namespace.
    py::object make_request = functions.function(
        mx::Def("make_request",
                {{"method", str_t, {}},
                 {"url", str_t, {}},
                 {"max_retries", int_t, default_retries},
                 {"kwargs", {}, {}, ParamKind::var_keyword}},
                response_t, py::str(kMakeRequestDoc))
            .keep(ns),
        [](mx::Bound& a) -> py::object { return make_request_impl(a.kept, a[0], a[1], a[2], a[3]); });
    ns["make_request"] = make_request;

    // The wrappers keep the namespace and the `make_request` built above: while
    // the module's `make_request` is still that function and the call cannot
    // collide with its parameters, its body runs directly.
    const std::pair<const char*, const char*> wrappers[] = {
        {"get", "GET"}, {"post", "POST"}, {"put", "PUT"}, {"patch", "PATCH"}, {"delete", "DELETE"}, {"head", "HEAD"},
    };
    for (const auto& [name, verb] : wrappers) {
        py::str method(verb);
        ns[name] = functions.function(
            mx::Def(name,
                    {{"url", str_t, {}},
                     {"max_retries", int_t, default_retries},
                     {"kwargs", {}, {}, ParamKind::var_keyword}},
                    response_t, py::str(wrapper_doc(verb)))
                .keep({{"ns", ns}, {"make_request", make_request}}),
            [method](mx::Bound& a) -> py::object {
                py::dict ns = a.kept["ns"];
                py::dict kwargs = a[2];
                py::object current = ns[N->make_request];
                if (current.is(a.kept["make_request"]) && !contains(kwargs, N->method) && !contains(kwargs, N->url))
                    return make_request_impl(ns, method, a[0], a[1], kwargs);
                // make_request(method, url, max_retries=max_retries, **kwargs)
                py::dict keywords;
                keywords["max_retries"] = a[1];
                for (auto [key, value] : mx::items(kwargs)) keywords[key] = value;
                return mx::steal(
                    PyObject_Call(current.ptr(), py::make_tuple(method, a[0]).ptr(), keywords.ptr()));
            });
    }
}

}  // namespace

MX_MODULE_BODY("mirovex.core.tools.http_tool.ssrf_proxy", body);
