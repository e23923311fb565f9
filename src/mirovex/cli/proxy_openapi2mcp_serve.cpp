// mirovex.cli.proxy_openapi2mcp_serve: serves over HTTP a proxy of the OpenAPI
// bridge script run as a stdio MCP server (started by `mirovex openapi2mcp`).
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
        ns, {{"--port", "int", py::int_(8003)},
              {"--path", "str", py::str("/mcp")},
              {"--target-url", "str", py::str("http://0.0.0.0:10050")}});

    mx::run_main(ns, [&] {
        ns["args"] = launcher::config_from_argv(ns);
        py::object args = ns["args"];
        builtin("print")("Port:", args.attr("port"), ", Path:", args.attr("path"), ", Target URL:",
                         args.attr("target_url"));
        py::object script = launcher::module_file("mirovex.core.openapi.openapi2mcp");
        ns["local_proxy"] = ns["get_local2http_proxy_mcp"](script, "openapi2mcp Local-to-HTTP Bridge",
                                                           py::arg("base_url") = args.attr("target_url"));
        launcher::run_http(ns["local_proxy"], py::str("0.0.0.0"), args);
    });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.proxy_openapi2mcp_serve", body);
