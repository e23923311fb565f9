// mirovex.cli.proxy_openapi2mcp_serve: serves over HTTP a proxy of the OpenAPI
// bridge script run as a stdio MCP server (started by `mirovex openapi2mcp`).
#include "runtime/runtime.hpp"

namespace py = pybind11;

namespace {

using mx::builtin;

void body(py::dict ns) {
    const std::string modname = py::str(ns["__name__"]);

    ns["argparse"] = mx::import("argparse");
    ns["sys"] = mx::import("sys");
    mx::import_from(ns, "typing", {"List", "Optional", "Union"});
    mx::import_from(ns, "mirovex.core.proxy.mcp_proxy_local2http", {"get_local2http_proxy_mcp"});

    {
        mx::FnMeta meta;
        meta.name = "get_config";
        meta.module = modname;
        meta.globals = ns;
        py::object list_of_str = ns["List"][builtin("str")];
        py::object annotation = ns["Optional"][ns["Union"][list_of_str]];
        meta.signature = mx::make_signature({{"args", annotation, py::none()}});
        // The process's own arguments are parsed whatever the caller passes.
        ns["get_config"] = mx::make_function(meta, [ns](py::args, py::kwargs) -> py::object {
            py::object parser = ns["argparse"].attr("ArgumentParser")();
            parser.attr("add_argument")("--port", py::arg("type") = builtin("int"), py::arg("required") = false,
                                        py::arg("default") = 8003);
            parser.attr("add_argument")("--path", py::arg("type") = builtin("str"), py::arg("required") = false,
                                        py::arg("default") = "/mcp");
            parser.attr("add_argument")("--target-url", py::arg("type") = builtin("str"),
                                        py::arg("required") = false, py::arg("default") = "http://0.0.0.0:10050");
            return parser.attr("parse_args")(ns["sys"].attr("argv")[py::slice(1, {}, {})]);
        });
    }

    if (mx::is_main(ns)) {
        ns["args"] = ns["get_config"](ns["sys"].attr("argv")[py::slice(1, {}, {})]);
        py::object args = ns["args"];
        builtin("print")("Port:", args.attr("port"), ", Path:", args.attr("path"), ", Target URL:",
                         args.attr("target_url"));
        // The installed script file of the OpenAPI bridge, wherever the command
        // is started from.
        py::object script =
            mx::import("importlib.util").attr("find_spec")("mirovex.core.openapi.openapi2mcp").attr("origin");
        ns["local_proxy"] = ns["get_local2http_proxy_mcp"](script, "openapi2mcp Local-to-HTTP Bridge",
                                                           py::arg("base_url") = args.attr("target_url"));
        ns["local_proxy"].attr("run")(py::arg("transport") = "http", py::arg("host") = "0.0.0.0",
                                      py::arg("port") = args.attr("port"), py::arg("path") = args.attr("path"));
    }
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.proxy_openapi2mcp_serve", body);
