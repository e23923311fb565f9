// mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage: one web application that
// hosts a task MCP server and a manager MCP server whose tool re-describes the
// task server's tools at run time.
#include "mirovex/core/manager_task_pair.hpp"
#include "runtime/tls.hpp"

namespace {

using mx::builtin;

namespace py = pybind11;
using mx::Task;

constexpr const char* kClassName = "MCPToolManageServer";

// async def change_tool_description(too_name: str, new_description: str)
Task change_tool_description(py::object self, py::object too_name, py::object new_description) {
    co_await self.attr("task_mcp_manager").attr("change_tool")(too_name, py::arg("new_description") = new_description);
    py::object tools = co_await self.attr("task_mcp_manager").attr("inspect_tools")();
    co_return tools;
}

// The body of _register_manager_tools: change_tool_description, tagged "tool_manage".
void register_description_tool(py::dict ns, const std::string& module, py::object self) {
    py::object str_t = builtin("str");
    mx::FnMeta t;
    t.name = "change_tool_description";
    t.qualname = std::string(kClassName) + "._register_manager_tools.<locals>.change_tool_description";
    t.module = module;
    t.globals = ns;
    t.signature = mx::make_signature({{"too_name", str_t, {}}, {"new_description", str_t, {}}});
    py::object tsig = t.signature;
    py::object tool = mx::make_coroutine_function(t, [tsig, self](py::args a, py::kwargs k) -> Task {
        py::dict tb = mx::bind_arguments(tsig, a, k);
        return change_tool_description(self, tb["too_name"], tb["new_description"]);
    });
    py::list tags;
    tags.append("tool_manage");
    self.attr("manager_mcp").attr("tool")(py::arg("tags") = tags)(tool);
}

py::object make_init(py::dict ns, const std::string& module, std::shared_ptr<py::object> cls) {
    mx::FnMeta m;
    m.name = "__init__";
    m.qualname = std::string(kClassName) + ".__init__";
    m.module = module;
    m.globals = ns;
    m.doc = py::str(manager_task::kInitDoc);
    py::object str_t = builtin("str");
    std::vector<mx::Param> params = manager_task::init_params(ns, "ToolManager-MCP", "/mcp_toolmanager");
    params.push_back({"task_mcp_url", str_t, py::none()});
    m.signature = mx::make_signature(params);
    py::object sig = m.signature;
    return mx::make_function(m, [ns, sig, cls](py::args a, py::kwargs k) -> py::object {
        py::dict b = mx::bind_arguments(sig, a, k);
        py::object self = b["self"];
        manager_task::init_application(*cls, self);
        py::object FastMCP = ns["FastMCP"];
        self.attr("manager_mcp") = FastMCP(py::arg("name") = b["manager_name"]);
        py::object task_mcp = b["task_mcp"];
        py::object task_mcp_url = b["task_mcp_url"];
        if (mx::truth(task_mcp))
            self.attr("task_mcp") = task_mcp;
        else if (mx::truth(task_mcp_url))
            self.attr("task_mcp") =
                FastMCP.attr("as_proxy")(ns["ProxyClient"](mx::tls::client_target(task_mcp_url)), py::arg("name") = b["task_name"]);
        else
            self.attr("task_mcp") = FastMCP(py::arg("name") = b["task_name"]);
        self.attr("task_mcp_manager") = ns["MCPManager"](py::arg("mcp") = self.attr("task_mcp"));
        manager_task::mount_pair(self, b["manager_path"], b["task_path"], "/toolmanager");
        self.attr("_register_manager_tools")();
        return py::none();
    });
}

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp.server.proxy", {"ProxyClient"});
    mx::import_from(ns, "fastapi", {"FastAPI"});
    mx::import_from(ns, "contextlib", {"asynccontextmanager"});
    mx::import_from(ns, "mirovex.core.tools.mcp_tool.mcp_tool_manager", {"MCPManager"});
    ns["uvicorn"] = mx::import_module(ns, "uvicorn");
    ns["argparse"] = mx::import_module(ns, "argparse");
    ns["sys"] = mx::import_module(ns, "sys");

    const std::string module = py::str(ns["__name__"]);
    ns[kClassName] = manager_task::make_pair_class(
        ns, module, kClassName, [&](std::shared_ptr<py::object> cls) { return make_init(ns, module, cls); },
        [ns, module](py::object self) { register_description_tool(ns, module, self); });
}

}  // namespace

MX_MODULE_BODY("mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage", body);
