// mirovex.core.tools.http_tool.ssrf_proxy: outgoing requests of the API tools,
// through the configured forward proxy, with retries and exponential back-off.
//
// Like a plain Python module, every function looks its collaborators up in the
// module namespace at call time (settings, `proxies`, the force list, the
// back-off factor, `make_request`, and the `httpx`, `logging` and `time`
// modules), so rebinding a module name changes later calls.
#include "runtime/classes.hpp"
#include "runtime/text.hpp"
#include "runtime/tls.hpp"

namespace py = pybind11;
using mx::Param;
using mx::ParamKind;

namespace {

using mx::builtin;
using mx::compose;
using mx::contains;
using mx::truth;

// The texts that every call looks up, made once and never freed (a function
// may run until the interpreter ends).
struct Names {
    py::str request{"request"}, lower{"lower"}, startswith{"startswith"}, pop{"pop"},
        status_code{"status_code"}, warning{"warning"}, RequestError{"RequestError"}, sleep{"sleep"},
        httpx{"httpx"}, method{"method"}, url{"url"}, SSRF_PROXY_ALL_URL{"SSRF_PROXY_ALL_URL"}, proxy{"proxy"},
        proxies{"proxies"}, verify{"verify"}, STATUS_FORCELIST{"STATUS_FORCELIST"}, logging{"logging"},
        BACKOFF_FACTOR{"BACKOFF_FACTOR"}, time{"time"}, https_prefix{"https://"}, http_prefix{"http://"},
        allow_redirects{"allow_redirects"}, follow_redirects{"follow_redirects"}, make_request{"make_request"};
};
const Names* N = nullptr;

// `a <= b` with the interpreter's comparison.
bool less_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Calls `fn(**named, **extra)` as the interpreter would, including its
// TypeError for a keyword given twice.
py::object call_with_keywords(py::handle fn, py::dict named, py::dict extra) {
    for (auto [key, value] : mx::items(extra)) {
        if (contains(named, key)) {
            py::object module = py::getattr(fn, "__module__", py::none());
            py::object qualname = py::getattr(fn, "__qualname__", py::none());
            py::str where = (module.is_none() || py::str(module).equal(py::str("builtins")))
                                ? compose({qualname, "()"})
                                : compose({module, ".", qualname, "()"});
            mx::raise(PyExc_TypeError,
                      compose({where, " got multiple values for keyword argument '", key, "'"}));
        }
        named[key] = value;
    }
    return mx::steal(PyObject_Call(fn.ptr(), py::tuple().ptr(), named.ptr()));
}

// One attempt: httpx.request with the proxy keyword chosen from the module's
// current settings. With the per-scheme mapping, the entry for the URL's
// scheme is passed as `proxy` (httpx has no per-scheme `proxies` keyword).
py::object send_once(py::dict ns, py::handle method, py::handle url, py::dict kwargs) {
    py::object request = ns[N->httpx].attr(N->request);
    py::dict named;
    named[N->method] = method;
    named[N->url] = url;
    py::object all_url = ns[N->SSRF_PROXY_ALL_URL];
    if (truth(all_url)) {
        named[N->proxy] = all_url;
    } else {
        py::object proxies = ns[N->proxies];
        if (truth(proxies)) {
            // The URL's text stays a Python str (it may hold any character).
            py::object text = mx::str_of(url).attr(N->lower)();
            for (const py::str* key : {&N->https_prefix, &N->http_prefix}) {
                if (!truth(text.attr(N->startswith)(*key))) continue;
                if (contains(proxies, *key)) named[N->proxy] = proxies[*key];
                break;
            }
        }
    }
    if (mx::tls::takes_context(kwargs)) named[N->verify] = mx::tls::context();
    return call_with_keywords(request, named, kwargs);
}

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

    long retries = 0;
    while (less_equal(py::int_(retries), max_retries)) {
        try {
            py::object response = send_once(ns, method, url, kwargs);
            py::object status = response.attr(N->status_code);
            if (!contains(ns[N->STATUS_FORCELIST], status)) return response;
            ns[N->logging].attr(N->warning)(
                compose({"Received status code ", status, " for URL ", url, " which is in the force list"}));
        } catch (py::error_already_set& e) {
            if (!e.matches(ns[N->httpx].attr(N->RequestError))) throw;
            ns[N->logging].attr(N->warning)(
                compose({"Request to URL ", url, " failed on attempt ", py::int_(retries + 1), ": ", e.value()}));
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
