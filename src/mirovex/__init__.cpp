// The package body of `mirovex`: the version and the package's public names.
#include "runtime/report.hpp"
#include "runtime/runtime.hpp"

namespace py = pybind11;

namespace {

void body(py::dict ns) {
    ns["__version__"] = "0.1.1";
    mx::import_from(ns, "core.tools.mcp_tool.mcp_tool_manager", {"MCPManager"}, 1);
    mx::import_from(ns, "mirovex.core.split_define.yaml_mcp", {"YAMLMCP"});
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp", {"Client"});
    try {
        mx::import_from(ns, "mcp_instance", {"mcp", "suppress_stdout"}, 1);
    } catch (py::error_already_set& e) {
        // The default server's descriptions file (YAML_MCP_PATH) is missing or
        // cannot be used. A program that imports the package gets the error; a
        // command of the package, which can do nothing without the package,
        // reports it as its commands report a mistake.
        py::object package_dir = py::module_::import("os").attr("path").attr("dirname")(ns["__file__"]);
        if (!mx::is_command_process(package_dir) || !mx::report_failure(e)) throw;
        mx::raise(PyExc_SystemExit, py::int_(1));
    }
}

}  // namespace

MX_MODULE_BODY("mirovex", body);
