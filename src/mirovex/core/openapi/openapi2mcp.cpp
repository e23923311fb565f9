// mirovex.core.openapi.openapi2mcp: turns a web service's OpenAPI document into
// an MCP server served on standard input and output.
#include "runtime/classes.hpp"
#include "runtime/report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "runtime/tls.hpp"

namespace {

using mx::builtin;

namespace py = pybind11;
using mx::Param;
using mx::Task;

constexpr const char* kDefaultBaseUrl = "http://0.0.0.0:10050";

// def get_config(args: Optional[Union[List[str]]] = None)
py::object make_get_config(const mx::Builder& functions, py::dict ns) {
    py::object list_of_str = ns["List"][builtin("str")];
    mx::Def def("get_config", {{"args", ns["Optional"][ns["Union"][list_of_str]], py::none()}});
    return functions.function(def.keep(ns), [](mx::Bound& a) -> py::object {
        py::dict ns = a.kept;
        // The process's own command line is parsed; the optional list is not read.
        py::object parser = ns["argparse"].attr("ArgumentParser")();
        parser.attr("add_argument")("--base_url", py::arg("type") = builtin("str"), py::arg("required") = false,
                                    py::arg("default") = kDefaultBaseUrl);
        py::object argv = ns["sys"].attr("argv");
        py::object parsed_args = parser.attr("parse_args")(argv[py::slice(1, PY_SSIZE_T_MAX, 1)]);
        return parsed_args;
    });
}

Task fetch_openapi_json(py::dict ns, py::object url) {
    py::object httpx = ns["httpx"];
    // Standard output may be the protocol channel (the bridge serving over
    // stdio): a fetch failure is reported on standard error.
    auto print = [&ns](py::object line) { builtin("print")(line, py::arg("file") = ns["sys"].attr("stderr")); };
    py::object client_cm = httpx.attr("AsyncClient")(py::arg("verify") = mx::tls::context());
    py::object client_exit = client_cm.attr("__aexit__");
    py::object client = co_await client_cm.attr("__aenter__")();

    py::object result = py::none();
    std::optional<py::error_already_set> escaping;
    try {
        try {
            py::object response = co_await client.attr("get")(url);
            response.attr("raise_for_status")();
            result = response.attr("json")();
        } catch (py::error_already_set& e) {
            if (e.matches(httpx.attr("RequestError"))) {
                print(py::str("Request error: {}").format(e.value()));
            } else if (e.matches(httpx.attr("HTTPStatusError"))) {
                py::object response = e.value().attr("response");
                print(py::str("HTTP error: {} - {}").format(response.attr("status_code"), response.attr("text")));
            } else if (e.matches(PyExc_Exception)) {
                print(py::str("Other error: {}").format(e.value()));
            } else {
                throw;
            }
        }
    } catch (py::error_already_set& e) {
        escaping.emplace(std::move(e));
    }
    if (escaping) {
        py::object suppressed = co_await client_exit(escaping->type(), escaping->value(), escaping->trace());
        if (mx::truth(suppressed)) co_return py::none();
        throw *escaping;
    }
    co_await client_exit(py::none(), py::none(), py::none());
    co_return result;
}

Task get_mcp(py::dict ns, py::object base_url, py::object openapi_spec) {
    if (openapi_spec.is_none()) {
        py::object url = py::str("{}/openapi.json").format(base_url);
        openapi_spec = co_await ns["fetch_openapi_json"](url);
    }
    if (!mx::truth(openapi_spec)) co_return py::none();
    py::object client = ns["httpx"].attr("AsyncClient")(py::arg("base_url") = base_url,
                                                         py::arg("verify") = mx::tls::context());
    py::object mcp = ns["FastMCP"].attr("from_openapi")(py::arg("openapi_spec") = openapi_spec,
                                                        py::arg("client") = client,
                                                        py::arg("name") = "OpenAPI to MCP Converted Server");
    co_return mcp;
}

// How long a bridge without a server waits for its client's first request.
constexpr double kFirstRequestSeconds = 10.0;

// True when the process was started with a terminal as its standard input.
// Asked before script mode puts its relay pipe in place of that input.
bool started_from_terminal(py::dict ns) {
    py::object in = py::getattr(ns["sys"], "stdin", py::none());
    return !in.is_none() && mx::truth(in.attr("isatty")());
}

// A bridge that has no server answers its client's first request (the
// `initialize` that a proxy sends as soon as it starts the bridge) with
// `reason` as the error, so that the proxy's clients learn why there are no
// tools, not only that the connection closed. Started from a terminal it
// reads nothing; a client that sends nothing in time gets nothing.
void answer_first_request(py::dict ns, py::handle reason, bool from_terminal) {
    py::object sys = ns["sys"];
    py::object in = py::getattr(sys, "stdin", py::none());
    py::object out = py::getattr(sys, "stdout", py::none());
    if (from_terminal || in.is_none() || out.is_none()) return;
    // Read in a thread of its own, so that the wait is bounded.
    py::dict got;
    py::cpp_function read_line([in, got]() {
        try {
            got["line"] = in.attr("buffer").attr("readline")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    });
    py::object reader = mx::import("threading").attr("Thread")(py::arg("target") = read_line, py::arg("daemon") = true);
    reader.attr("start")();
    reader.attr("join")(kFirstRequestSeconds);
    if (!mx::contains(got, "line")) return;
    py::object json = mx::import("json");
    py::object request;
    try {
        request = json.attr("loads")(got["line"]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;
    }
    if (!PyDict_Check(request.ptr()) || !mx::contains(request, "method") || !mx::contains(request, "id")) return;
    py::dict error;
    error["code"] = mx::import("mcp.types").attr("INTERNAL_ERROR");
    error["message"] = reason;
    py::dict answer;
    answer["jsonrpc"] = "2.0";
    answer["id"] = request["id"];
    answer["error"] = error;
    out.attr("write")(mx::compose({json.attr("dumps")(answer), "\n"}));
    out.attr("flush")();
}

// Script mode's `asyncio.run(get_mcp(args.base_url))`. A start that gives no
// server is told in one line on standard error, naming the document and why
// it could not be used, and ends the process with status 1: what the fetch and
// the toolkit write while the server is built is held back and shown only
// when the server could be built; the client's first request gets the same
// line as its error. (In development mode everything is shown.)
py::object build_or_report(py::dict ns, bool from_terminal) {
    py::object sys = ns["sys"];
    py::object base_url = ns["args"].attr("base_url");
    auto build = [&] { return ns["asyncio"].attr("run")(ns["get_mcp"](base_url)); };
    if (mx::dev_mode()) return build();

    py::object saved = sys.attr("stderr");
    py::object held = mx::import("io").attr("StringIO")();
    sys.attr("stderr") = held;
    py::object mcp = py::none();
    py::object reason = py::none();
    try {
        mcp = build();
    } catch (py::error_already_set& e) {
        sys.attr("stderr") = saved;
        if (e.matches(PyExc_SystemExit) || mx::is_interrupt(e)) throw;
        reason = mx::failure_line(e);
    }
    sys.attr("stderr") = saved;
    py::object text = held.attr("getvalue")();
    if (!mcp.is_none()) {
        if (mx::truth(text)) {
            saved.attr("write")(text);
            saved.attr("flush")();
        }
        return mcp;
    }
    if (reason.is_none()) {
        // The fetch's own line, or a document that is empty.
        for (py::handle line : text.attr("splitlines")())
            if (mx::truth(line.attr("strip")())) {
                reason = line.attr("strip")();
                break;
            }
        if (reason.is_none()) reason = py::str("the document is empty");
    }
    py::str line = mx::compose({"openapi2mcp: no usable OpenAPI document at ", base_url, "/openapi.json: ", reason});
    mx::report_line(line);
    answer_first_request(ns, line, from_terminal);
    mx::raise(PyExc_SystemExit, py::int_(1));
}

void body(py::dict ns) {
    mx::import_from(ns, "typing", {"Optional", "Dict", "Any", "List", "Union"});
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    ns["httpx"] = mx::import_module(ns, "httpx");
    ns["asyncio"] = mx::import_module(ns, "asyncio");
    ns["sys"] = mx::import_module(ns, "sys");
    ns["argparse"] = mx::import_module(ns, "argparse");

    py::object str_t = builtin("str");
    // The functions keep the module namespace and look its names up when they run.
    mx::Builder functions(ns);

    ns["get_config"] = make_get_config(functions, ns);
    ns["fetch_openapi_json"] = functions.coroutine(
        mx::Def("fetch_openapi_json", {{"url", str_t, {}}}, builtin("dict")).keep(ns),
        [](mx::Bound a) -> Task { return fetch_openapi_json(a.kept, a[0]); });
    ns["get_mcp"] = functions.coroutine(
        mx::Def("get_mcp",
                {{"base_url", str_t, {}},
                 {"openapi_spec", ns["Optional"][ns["Dict"][py::make_tuple(str_t, ns["Any"])]], py::none()}},
                ns["Optional"][ns["FastMCP"]])
            .keep(ns),
        [](mx::Bound a) -> Task { return get_mcp(a.kept, a[0], a[1]); });

    if (!mx::is_main(ns)) return;
    bool from_terminal = started_from_terminal(ns);
    mx::run_stdio_main(ns, [&] {
        ns["args"] = ns["get_config"]();
        ns["mcp"] = build_or_report(ns, from_terminal);
        ns["mcp"].attr("run")();
    });
}

}  // namespace

MX_MODULE_BODY("mirovex.core.openapi.openapi2mcp", body);
