// mirovex.core.proxy.mcp_proxy_from_url: a local proxy of a remote MCP server.
#include "mirovex/core/proxy/named_client.hpp"
#include "mirovex/core/proxy/remote_proxy.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tls.hpp"

namespace {

namespace py = pybind11;
using mx::Param;
using mx::ParamKind;

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp.server.proxy", {"ProxyClient", "FastMCPProxy"});

    py::object str_t = py::module_::import("builtins").attr("str");
    mx::FnMeta m;
    m.name = "get_http2http_proxy_mcp";
    m.module = py::str(ns["__name__"]);
    m.globals = ns;
    m.signature = mx::make_signature({{"base_url", str_t, {}},
                                      {"proxy_name", str_t, {}},
                                      {"args", {}, {}, ParamKind::var_positional},
                                      {"kwargs", {}, {}, ParamKind::var_keyword}});
    py::object sig = m.signature;
    py::object names = remote_proxy::proxy_names(ns);
    // Extra positional arguments are accepted and have no effect; keywords go to
    // the client.
    ns["get_http2http_proxy_mcp"] = mx::make_function(m, [ns, sig, names](py::args a, py::kwargs k) -> py::object {
        py::dict b = mx::bind_arguments(sig, a, k);
        py::dict client_kwargs = b["kwargs"];
        py::object client = named_client::name_failures(
            ns["ProxyClient"](mx::tls::client_target(b["base_url"]), **client_kwargs), b["base_url"]);
        py::object http_proxy = remote_proxy::listed_proxy(ns, names, client, b["proxy_name"]);
        return http_proxy;
    });
}

}  // namespace

MX_MODULE_BODY("mirovex.core.proxy.mcp_proxy_from_url", body);
