// The package body of `mirovex`: the version and the package's public names.
#include "runtime/runtime.hpp"

namespace {

void body(mx::py::dict ns) {
    ns["__version__"] = "0.1.1";
    mx::import_from(ns, "core.tools.mcp_tool.mcp_tool_manager", {"MCPManager"}, 1);
    mx::import_from(ns, "mirovex.core.split_define.yaml_mcp", {"YAMLMCP"});
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp", {"Client"});
    mx::import_from(ns, "mcp_instance", {"mcp", "suppress_stdout"}, 1);
}

}  // namespace

MX_MODULE_BODY("mirovex", body);
