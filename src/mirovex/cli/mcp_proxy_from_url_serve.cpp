// mirovex.cli.mcp_proxy_from_url_serve: serves over HTTP a proxy of a remote
// MCP server (started by `mirovex mcp2mcp`).
#include "mirovex/cli/launcher_options.hpp"

namespace py = pybind11;

namespace {

void body(py::dict ns) {
    launcher::proxy_head(ns, "mirovex.core.proxy.mcp_proxy_from_url", "get_http2http_proxy_mcp",
                         launcher::proxy_options(8003, true));

    launcher::serve_proxy(ns, "http_proxy", [&](py::handle args) {
        launcher::ensure_mcp_target(args.attr("target_url"), "--target-url");
        launcher::print_settings(args, ", Path:", true);
        return ns["get_http2http_proxy_mcp"](py::arg("base_url") = args.attr("target_url"),
                                             py::arg("proxy_name") = "mcp HTTP-to-HTTP Bridge");
    });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.mcp_proxy_from_url_serve", body);
