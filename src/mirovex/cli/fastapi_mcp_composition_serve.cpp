// mirovex.cli.fastapi_mcp_composition_serve: serves an MCPCompositionServer
// with uvicorn (started by `mirovex splitserve`).
#include "mirovex/cli/launcher_options.hpp"

namespace py = pybind11;

namespace {

void body(py::dict ns) {
    ns["__doc__"] = "FastAPI MCP Composition Service CLI";

    launcher::import_modules(ns, {"argparse", "sys", "uvicorn"});
    mx::import_from(ns, "mirovex.core.composition.fastapi_mcp_composition", {"MCPCompositionServer"});

    // Parses the three shared server options: --port defaults to 8080, --manager-path to
    // /mcp_manager and --task-path to /mcp_task.
    ns["get_config"] = launcher::make_get_config(ns, "FastAPI MCP Composition Service", launcher::server_options());
    // At call time, passes args.manager_path and args.task_path as the same-named keywords to
    // MCPCompositionServer, which is looked up in the module namespace.
    ns["create_app"] = launcher::make_create_app(ns, "MCPCompositionServer",
                                                 {{"manager_path", "manager_path"}, {"task_path", "task_path"}});
    // Passes an empty dict as the names to bind, so the parsed args and the app stay local and do
    // not become module attributes.
    ns["main"] = launcher::make_procedure(ns, "main", "主函数，用于解析命令行参数并启动服务",
                                          [](py::dict ns) { launcher::serve_app(ns, py::dict()); });

    mx::run_main(ns, [&] { ns["main"](); });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.fastapi_mcp_composition_serve", body);
