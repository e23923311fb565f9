// mirovex.cli.proxy_openapi2mcp_serve: serves over HTTP a proxy of the OpenAPI
// bridge script run as a stdio MCP server (started by `mirovex openapi2mcp`).
#include "mirovex/cli/launcher_options.hpp"

namespace py = pybind11;

namespace {

void body(py::dict ns) {
    launcher::proxy_head(ns, "mirovex.core.proxy.mcp_proxy_local2http", "get_local2http_proxy_mcp",
                         launcher::proxy_options(8003, true));

    launcher::serve_proxy(ns, "local_proxy", [&](py::handle args) {
        launcher::print_settings(args, ", Path:", true);
        py::object script = launcher::module_file("mirovex.core.openapi.openapi2mcp");
        return ns["get_local2http_proxy_mcp"](script, "openapi2mcp Local-to-HTTP Bridge",
                                              py::arg("base_url") = args.attr("target_url"));
    });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.proxy_openapi2mcp_serve", body);
