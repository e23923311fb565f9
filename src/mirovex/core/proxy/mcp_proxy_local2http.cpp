// mirovex.core.proxy.mcp_proxy_local2http: a local proxy of a script that runs
// as an MCP server on its standard input and output, in a child process.
#include "runtime/runtime.hpp"

namespace {

namespace py = pybind11;
using mx::Param;
using mx::ParamKind;

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp.client.transports", {"PythonStdioTransport"});
    mx::import_from(ns, "fastmcp.server.proxy", {"FastMCPProxy", "ProxyClient"});

    const std::string module = py::str(ns["__name__"]);
    py::object str_t = py::module_::import("builtins").attr("str");
    mx::FnMeta m;
    m.name = "get_local2http_proxy_mcp";
    m.module = module;
    m.globals = ns;
    m.signature = mx::make_signature({{"script_path", str_t, {}},
                                      {"proxy_name", str_t, {}},
                                      {"args", {}, {}, ParamKind::var_positional},
                                      {"kwargs", {}, {}, ParamKind::var_keyword}});
    py::object sig = m.signature;
    ns["get_local2http_proxy_mcp"] = mx::make_function(m, [ns, module, sig](py::args a, py::kwargs k) -> py::object {
        py::dict b = mx::bind_arguments(sig, a, k);
        // Keyword options become "--key" words, followed by the value's text
        // unless the value is a boolean (a flag).
        py::list extra_args;
        py::object bool_t = py::module_::import("builtins").attr("bool");
        for (auto item : py::dict(b["kwargs"])) {
            extra_args.append(py::str("--") + py::str(item.first));
            if (!py::isinstance(item.second, bool_t)) extra_args.append(py::str(item.second));
        }
        py::list script_args;
        for (py::handle v : py::tuple(b["args"])) script_args.append(v);
        for (py::handle v : extra_args) script_args.append(v);

        py::object script_path = b["script_path"];
        mx::FnMeta f;
        f.name = "client_factory";
        f.qualname = "get_local2http_proxy_mcp.<locals>.client_factory";
        f.module = module;
        f.globals = ns;
        f.signature = mx::make_signature({});
        py::object client_factory = mx::make_function(f, [ns, script_path, script_args](py::args, py::kwargs) {
            // The child runs under this very interpreter: a bare "python3" from
            // the search path may be another one that cannot import mirovex.
            py::object transport = ns["PythonStdioTransport"](
                py::arg("script_path") = script_path, py::arg("args") = script_args,
                py::arg("python_cmd") = py::module_::import("sys").attr("executable"));
            py::dict scope;
            mx::import_from(scope, "fastmcp", {"Client"});
            return scope["Client"](transport);
        });
        // The proxy bears the display name its caller gives.
        py::object local_proxy = ns["FastMCPProxy"](py::arg("client_factory") = client_factory,
                                                    py::arg("name") = b["proxy_name"]);
        return local_proxy;
    });
    // Run as a script, the module only defines its factory.
}

}  // namespace

MX_MODULE_BODY("mirovex.core.proxy.mcp_proxy_local2http", body);
