// mirovex.cli.proxy_mcp_composition_serve: serves over HTTP a proxy of the
// composition script run as a stdio MCP server (started by `mirovex serve`).
#include "mirovex/cli/launcher_options.hpp"

namespace py = pybind11;

namespace {

void body(py::dict ns) {
    launcher::proxy_head(ns, "mirovex.core.proxy.mcp_proxy_local2http", "get_local2http_proxy_mcp",
                         launcher::proxy_options(8000, false));

    launcher::serve_proxy(ns, "local_proxy", [&](py::handle args) {
        launcher::print_settings(args, ",Paht:", false);
        py::object script = launcher::module_file("mirovex.core.composition.mcp_composition");
        return ns["get_local2http_proxy_mcp"](script, "Local-to-HTTP Bridge");
    });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.proxy_mcp_composition_serve", body);
