// mirovex.cli.proxy_mcp_composition_serve: serves over HTTP a proxy of the
// composition script run as a stdio MCP server (started by `mirovex serve`).
#include "mirovex/cli/launcher_options.hpp"

namespace py = pybind11;

namespace {

using mx::builtin;

void body(py::dict ns) {
    ns["argparse"] = mx::import("argparse");
    ns["sys"] = mx::import("sys");
    mx::import_from(ns, "typing", {"List", "Optional", "Union"});
    mx::import_from(ns, "mirovex.core.proxy.mcp_proxy_local2http", {"get_local2http_proxy_mcp"});

    ns["get_config"] = launcher::make_argv_get_config(
        ns, {{"--port", "int", py::int_(8000)}, {"--path", "str", py::str("/mcp")}});

    mx::run_main(ns, [&] {
        ns["args"] = launcher::config_from_argv(ns);
        py::object args = ns["args"];
        builtin("print")("Port:", args.attr("port"), ",Paht:", args.attr("path"));
        py::object script = launcher::module_file("mirovex.core.composition.mcp_composition");
        ns["local_proxy"] = ns["get_local2http_proxy_mcp"](script, "Local-to-HTTP Bridge");
        launcher::run_http(ns["local_proxy"], py::str("0.0.0.0"), args);
    });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.proxy_mcp_composition_serve", body);
