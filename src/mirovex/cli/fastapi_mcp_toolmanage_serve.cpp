// mirovex.cli.fastapi_mcp_toolmanage_serve: serves an MCPToolManageServer
// with uvicorn (started by `mirovex toolmanager`).
#include "mirovex/cli/launcher_options.hpp"

namespace py = pybind11;

namespace {

void body(py::dict ns) {
    launcher::import_modules(ns, {"uvicorn", "argparse", "sys"});
    mx::import_from(ns, "mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage", {"MCPToolManageServer"});

    // Adds --mcp-url after the shared options. It defaults to None, so it is checked only when it
    // is given.
    ns["get_config"] = launcher::make_get_config(
        ns, "FastAPI MCP Composition Service",
        launcher::server_options({{"--mcp-url", "str", py::none(), "Path prefix for the MCP endpoints (default: None)"}}));
    // task_mcp_url takes args.mcp_url: argparse stores --mcp-url under mcp_url, with the dash
    // turned into an underscore.
    ns["create_app"] = launcher::make_create_app(
        ns, "MCPToolManageServer",
        {{"manager_path", "manager_path"}, {"task_path", "task_path"}, {"task_mcp_url", "mcp_url"}});

    // The script block binds the module names `args` and `app`.
    mx::run_main(ns, [&] {
        // The check runs after parsing and before create_app, so a bad --mcp-url ends the command
        // before any server object is built.
        launcher::serve_app(ns, ns, [](py::handle args) {
            py::object url = args.attr("mcp_url");
            // None and an empty string both skip the check.
            if (mx::truth(url)) launcher::ensure_mcp_target(url, "--mcp-url");
        });
    });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.fastapi_mcp_toolmanage_serve", body);
