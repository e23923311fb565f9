// mirovex.cli.fastapi_mcp_toolmanage_serve: serves an MCPToolManageServer
// with uvicorn (started by `mirovex toolmanager`).
#include "mirovex/cli/launcher_options.hpp"

namespace py = pybind11;

namespace {

void body(py::dict ns) {
    const std::string modname = py::str(ns["__name__"]);

    ns["uvicorn"] = mx::import("uvicorn");
    ns["argparse"] = mx::import("argparse");
    ns["sys"] = mx::import("sys");
    mx::import_from(ns, "mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage", {"MCPToolManageServer"});

    ns["get_config"] = launcher::make_get_config(
        ns, "FastAPI MCP Composition Service",
        {{"--port", "int", py::int_(8080), "Port to run the server on (default: 8080)"},
         {"--manager-path", "str", py::str("/mcp_manager"),
          "Path prefix for the MCP endpoints (default: /mcp_manager)"},
         {"--task-path", "str", py::str("/mcp_task"), "Path prefix for the MCP endpoints (default: /mcp_task)"},
         {"--mcp-url", "str", py::none(), "Path prefix for the MCP endpoints (default: None)"}});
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
            return ns["MCPToolManageServer"](py::arg("manager_path") = args.attr("manager_path"),
                                             py::arg("task_path") = args.attr("task_path"),
                                             py::arg("task_mcp_url") = args.attr("mcp_url"));
        });
    }

    mx::run_main(ns, [&] {
        ns["args"] = launcher::config_from_argv(ns);
        ns["app"] = ns["create_app"](ns["args"]);
        launcher::run_uvicorn(ns, ns["app"], ns["args"].attr("port"));
    });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.fastapi_mcp_toolmanage_serve", body);
