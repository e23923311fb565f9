// mirovex.core.tools.http_tool.ssrf_proxy: outgoing requests of the API tools,
// through the configured forward proxy, with retries and exponential back-off.
//
// Like a plain Python module, every function looks its collaborators up in the
// module namespace at call time (settings, `proxies`, the force list, the
// back-off factor, `make_request`, and the `httpx`, `logging` and `time`
// modules), so rebinding a module name changes later calls.
#include "runtime/runtime.hpp"
#include "runtime/tls.hpp"

namespace py = pybind11;
using mx::Param;
using mx::ParamKind;

namespace {

using mx::builtin;
using mx::truth;
using mx::contains;

// `a <= b` with the interpreter's comparison.
bool less_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `format(value, "")`, what an f-string placeholder produces.
py::str fmt(py::handle value) {
    PyObject* s = PyObject_Format(value.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Text built from literal texts and values, like an f-string.
py::str compose(std::initializer_list<py::object> fragments) {
    py::list parts;
    for (const auto& p : fragments) parts.append(py::isinstance<py::str>(p) ? py::str(p) : fmt(p));
    return py::str("").attr("join")(parts);
}

// Calls `fn(**named, **extra)` as the interpreter would, including its
// TypeError for a keyword given twice.
py::object call_with_keywords(py::handle fn, py::dict named, py::dict extra) {
    for (auto item : extra) {
        if (named.contains(item.first)) {
            py::object module = py::getattr(fn, "__module__", py::none());
            py::object qualname = py::getattr(fn, "__qualname__", py::none());
            py::str where = (module.is_none() || py::str(module).equal(py::str("builtins")))
                                ? compose({qualname, py::str("()")})
                                : compose({module, py::str("."), qualname, py::str("()")});
            mx::raise(PyExc_TypeError,
                      compose({where, py::str(" got multiple values for keyword argument '"),
                               py::reinterpret_borrow<py::object>(item.first), py::str("'")}));
        }
        named[item.first] = item.second;
    }
    PyObject* r = PyObject_Call(fn.ptr(), py::tuple().ptr(), named.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// One attempt: httpx.request with the proxy keyword chosen from the module's
// current settings. With the per-scheme mapping, the entry for the URL's
// scheme is passed as `proxy` (httpx has no per-scheme `proxies` keyword).
py::object send_once(py::dict ns, py::handle method, py::handle url, py::dict kwargs) {
    py::object request = ns["httpx"].attr("request");
    py::dict named;
    named["method"] = method;
    named["url"] = url;
    py::object all_url = ns["SSRF_PROXY_ALL_URL"];
    if (truth(all_url)) {
        named["proxy"] = all_url;
    } else {
        py::object proxies = ns["proxies"];
        if (truth(proxies)) {
            // The URL's text stays a Python str (it may hold any character).
            py::object text = py::str(url).attr("lower")();
            for (const char* prefix : {"https://", "http://"}) {
                py::str key(prefix);
                if (!truth(text.attr("startswith")(key))) continue;
                if (contains(proxies, key)) named["proxy"] = proxies[key];
                break;
            }
        }
    }
    if (mx::tls::takes_context(kwargs)) named["verify"] = mx::tls::context();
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

py::object make_request_impl(py::dict ns, py::handle sig, const py::args& a, const py::kwargs& k) {
    py::dict bound = mx::bind_arguments(sig, a, k);
    py::object method = bound["method"];
    py::object url = bound["url"];
    py::object max_retries = bound["max_retries"];
    // The call's own keyword mapping (the binding made it afresh).
    py::dict kwargs = bound["kwargs"];

    if (kwargs.contains("allow_redirects")) {
        py::object allow = kwargs.attr("pop")("allow_redirects");
        if (!kwargs.contains("follow_redirects")) kwargs["follow_redirects"] = allow;
    }

    long retries = 0;
    while (less_equal(py::int_(retries), max_retries)) {
        try {
            py::object response = send_once(ns, method, url, kwargs);
            py::object status = response.attr("status_code");
            if (!contains(ns["STATUS_FORCELIST"], status)) return response;
            ns["logging"].attr("warning")(compose({py::str("Received status code "), status,
                                                   py::str(" for URL "), url,
                                                   py::str(" which is in the force list")}));
        } catch (py::error_already_set& e) {
            if (!e.matches(ns["httpx"].attr("RequestError"))) throw;
            ns["logging"].attr("warning")(compose({py::str("Request to URL "), url,
                                                   py::str(" failed on attempt "), py::int_(retries + 1),
                                                   py::str(": "), py::str(e.value())}));
        }
        retries += 1;
        if (less_equal(py::int_(retries), max_retries)) {
            py::object factor = ns["BACKOFF_FACTOR"];
            py::object power = py::reinterpret_steal<py::object>(
                PyNumber_Power(py::int_(2).ptr(), py::int_(retries - 1).ptr(), Py_None));
            if (!power) throw py::error_already_set();
            ns["time"].attr("sleep")(factor * power);
        }
    }
    mx::raise(PyExc_Exception, compose({py::str("Reached maximum retries ("), max_retries,
                                        py::str(") for URL "), url}));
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
    std::string module = py::str(ns["__name__"]).cast<std::string>();

    {
        mx::FnMeta m;
        m.name = "make_request";
        m.module = module;
        m.doc = py::str(kMakeRequestDoc);
        m.globals = ns;
        m.signature = mx::make_signature({{"method", str_t, {}},
                                          {"url", str_t, {}},
                                          {"max_retries", int_t, default_retries},
                                          {"kwargs", {}, {}, ParamKind::var_keyword}},
                                         response_t);
        py::object sig = m.signature;
        ns["make_request"] = mx::make_function(m, [ns, sig](py::args a, py::kwargs k) -> py::object {
            return make_request_impl(ns, sig, a, k);
        });
    }

    const std::pair<const char*, const char*> wrappers[] = {
        {"get", "GET"}, {"post", "POST"}, {"put", "PUT"}, {"patch", "PATCH"}, {"delete", "DELETE"}, {"head", "HEAD"},
    };
    for (const auto& [name, verb] : wrappers) {
        mx::FnMeta m;
        m.name = name;
        m.module = module;
        m.doc = py::str(wrapper_doc(verb));
        m.globals = ns;
        m.signature = mx::make_signature({{"url", str_t, {}},
                                          {"max_retries", int_t, default_retries},
                                          {"kwargs", {}, {}, ParamKind::var_keyword}},
                                         response_t);
        py::object sig = m.signature;
        py::str method(verb);
        ns[name] = mx::make_function(m, [ns, sig, method](py::args a, py::kwargs k) -> py::object {
            py::dict bound = mx::bind_arguments(sig, a, k);
            py::dict keywords;
            keywords["max_retries"] = bound["max_retries"];
            for (auto item : py::dict(bound["kwargs"])) keywords[item.first] = item.second;
            py::object make_request = ns["make_request"];
            PyObject* r = PyObject_Call(make_request.ptr(), py::make_tuple(method, bound["url"]).ptr(),
                                        keywords.ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        });
    }
}

}  // namespace

MX_MODULE_BODY("mirovex.core.tools.http_tool.ssrf_proxy", body);
