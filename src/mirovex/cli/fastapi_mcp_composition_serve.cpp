// mirovex.cli.fastapi_mcp_composition_serve: serves an MCPCompositionServer
// with uvicorn (started by `mirovex splitserve`).
#include "mirovex/cli/launcher_options.hpp"

namespace py = pybind11;

namespace {

void body(py::dict ns) {
    const std::string modname = py::str(ns["__name__"]);
    ns["__doc__"] = "FastAPI MCP Composition Service CLI";

    ns["argparse"] = mx::import("argparse");
    ns["sys"] = mx::import("sys");
    ns["uvicorn"] = mx::import("uvicorn");
    mx::import_from(ns, "mirovex.core.composition.fastapi_mcp_composition", {"MCPCompositionServer"});

    ns["get_config"] = launcher::make_get_config(
        ns, "FastAPI MCP Composition Service",
        {{"--port", "int", py::int_(8080), "Port to run the server on (default: 8080)"},
         {"--manager-path", "str", py::str("/mcp_manager"),
          "Path prefix for the MCP endpoints (default: /mcp_manager)"},
         {"--task-path", "str", py::str("/mcp_task"), "Path prefix for the MCP endpoints (default: /mcp_task)"}});
    {
        mx::FnMeta meta;
        meta.name = "create_app";
        meta.module = modname;
        meta.doc = py::str("创建 FastAPI 应用的工厂函数");
        meta.globals = ns;
        meta.signature = mx::make_signature({{"args", {}, {}}});
        py::object sig = meta.signature;
        ns["create_app"] = mx::make_function(meta, [ns, sig](py::args a, py::kwargs k) -> py::object {
            py::dict b = mx::bind_arguments(sig, a, k);
            py::object args = b["args"];
            return ns["MCPCompositionServer"](py::arg("manager_path") = args.attr("manager_path"),
                                              py::arg("task_path") = args.attr("task_path"));
        });
    }
    {
        mx::FnMeta meta;
        meta.name = "main";
        meta.module = modname;
        meta.doc = py::str("主函数，用于解析命令行参数并启动服务");
        meta.globals = ns;
        meta.signature = mx::make_signature({});
        ns["main"] = mx::make_function(meta, [ns](py::args, py::kwargs) -> py::object {
            py::object args = launcher::config_from_argv(ns);
            py::object app = ns["create_app"](args);
            launcher::run_uvicorn(ns, app, args.attr("port"));
            return py::none();
        });
    }

    mx::run_main(ns, [&] { ns["main"](); });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.fastapi_mcp_composition_serve", body);
