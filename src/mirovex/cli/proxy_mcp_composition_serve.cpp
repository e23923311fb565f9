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

    if (mx::is_main(ns)) {
        ns["args"] = ns["get_config"](ns["sys"].attr("argv")[py::slice(1, {}, {})]);
        py::object args = ns["args"];
        builtin("print")("Port:", args.attr("port"), ",Paht:", args.attr("path"));
        // The installed script file of the composition module, wherever the
        // command is started from.
        py::object script = mx::import("importlib.util")
                                .attr("find_spec")("mirovex.core.composition.mcp_composition")
                                .attr("origin");
        ns["local_proxy"] = ns["get_local2http_proxy_mcp"](script, "Local-to-HTTP Bridge");
        ns["local_proxy"].attr("run")(py::arg("transport") = "http", py::arg("host") = "0.0.0.0",
                                      py::arg("port") = args.attr("port"), py::arg("path") = args.attr("path"));
    }
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.proxy_mcp_composition_serve", body);
