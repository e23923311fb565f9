// mirovex.core.proxy.mcp_proxy_from_url: a local proxy of a remote MCP server.
#include "mirovex/core/proxy/named_client.hpp"
#include "mirovex/core/proxy/remote_proxy.hpp"
#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tls.hpp"

namespace {

namespace py = pybind11;
using mx::ParamKind;

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp.server.proxy", {"ProxyClient", "FastMCPProxy"});

    py::object str_t = mx::builtin("str");
    // Extra positional arguments are accepted and have no effect; keywords go to
    // the client. The function keeps the module namespace (its names are looked
    // up when it runs) and what the proxies it makes share.
    mx::Def def("get_http2http_proxy_mcp", {{"base_url", str_t, {}},
                                            {"proxy_name", str_t, {}},
                                            {"args", {}, {}, ParamKind::var_positional},
                                            {"kwargs", {}, {}, ParamKind::var_keyword}});
    ns["get_http2http_proxy_mcp"] = mx::Builder(ns).function(
        def.keep({{"ns", ns}, {"proxies", remote_proxy::proxy_names(ns)}}), [](mx::Bound& a) -> py::object {
            py::dict ns = a.kept["ns"];
            const py::object& base_url = a["base_url"];
            py::dict client_kwargs = a["kwargs"];
            py::object client = named_client::name_failures(
                ns["ProxyClient"](mx::tls::client_target(base_url), **client_kwargs), base_url);
            py::object http_proxy = remote_proxy::listed_proxy(ns, a.kept["proxies"], client, base_url, a["proxy_name"]);
            return http_proxy;
        });
}

}  // namespace

MX_MODULE_BODY("mirovex.core.proxy.mcp_proxy_from_url", body);
