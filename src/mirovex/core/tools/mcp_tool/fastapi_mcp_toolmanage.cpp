// mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage: one web application that
// hosts a task MCP server and a manager MCP server whose tool re-describes the
// task server's tools at run time.
#include "mirovex/core/manager_task_pair.hpp"
#include "mirovex/core/proxy/named_client.hpp"
#include "mirovex/core/proxy/remote_proxy.hpp"
#include "runtime/text.hpp"
#include "runtime/tls.hpp"

namespace {

using mx::builtin;

namespace py = pybind11;
using mx::Task;

// The class name also prefixes the qualified name of the nested tool function, so the two stay in
// step.
constexpr const char* kClassName = "MCPToolManageServer";

// The body of _register_manager_tools: change_tool_description, a nested
// function of that method that keeps `self` weakly (see weak_self), tagged
// "tool_manage".
void register_description_tool(py::dict ns, py::object self) {
    py::object str_t = builtin("str");
    // Nested functions built here report a qualified name under
    // "_register_manager_tools.<locals>", as a function defined inside that method would.
    mx::Builder nested(ns, std::string(kClassName) + "._register_manager_tools.<locals>");
    // async def change_tool_description(too_name: str, new_description: str)
    py::object tool = nested.coroutine(
        mx::Def("change_tool_description", {{"too_name", str_t, {}}, {"new_description", str_t, {}}}).keep(manager_task::weak_self(self)),
        [](mx::Bound a) -> Task {
            // Only a weak reference to the server is kept, so the tool does not keep it alive; a
            // strong one is taken for the length of the call.
            py::object self = manager_task::strong_self(a.kept);
            // A description that no answer could carry would break every
            // later listing of the task server: refused before the change.
            mx::require_carriable(a["too_name"], "too_name");
            mx::require_carriable(a["new_description"], "new_description");
            // The tool name goes positionally and the description by keyword. The tool then
            // answers with the task server's listing as it stands after the change.
            co_await self.attr("task_mcp_manager").attr("change_tool")(a["too_name"], py::arg("new_description") = a["new_description"]);
            py::object tools = co_await self.attr("task_mcp_manager").attr("inspect_tools")();
            co_return tools;
        });
    py::list tags;
    tags.append("tool_manage");
    // tool(tags=...) gives a decorator that is applied to the coroutine. manager_mcp must already
    // exist, which __init__ ensures by creating it before calling _register_manager_tools.
    self.attr("manager_mcp").attr("tool")(py::arg("tags") = tags)(tool);
}

py::object make_init(const mx::Builder& methods, py::dict state) {
    py::dict ns = state["ns"];
    std::vector<mx::Param> params = manager_task::init_params(ns, "ToolManager-MCP", "/mcp_toolmanager");
    // The URL parameter comes after the shared parameters and defaults to None, so a caller may
    // leave it out.
    params.push_back({"task_mcp_url", builtin("str"), py::none()});
    mx::Def def("__init__", std::move(params), {}, py::str(manager_task::kInitDoc));
    // The proxy names are computed once, when the class is built, and kept with the state that
    // every __init__ call shares.
    state["proxies"] = remote_proxy::proxy_names(ns);
    return methods.method(def.keep(state), [](mx::Bound& a) -> py::object {
        py::object ns = a.kept["ns"];
        py::object self = a["self"];
        manager_task::init_application(a.kept["cls"], self);
        py::object FastMCP = ns["FastMCP"];
        self.attr("manager_mcp") = FastMCP(py::arg("name") = a["manager_name"]);
        const py::object& task_mcp = a["task_mcp"];
        const py::object& task_mcp_url = a["task_mcp_url"];
        // An explicit task server wins over a URL, and an empty or None value counts as absent.
        // With neither given, a new local FastMCP named task_name is made.
        if (mx::truth(task_mcp))
            self.attr("task_mcp") = task_mcp;
        else if (mx::truth(task_mcp_url))
            self.attr("task_mcp") = remote_proxy::listed_proxy(
                ns, a.kept["proxies"],
                named_client::name_failures(ns["ProxyClient"](mx::tls::client_target(task_mcp_url)), task_mcp_url),
                task_mcp_url, a["task_name"]);
        else
            self.attr("task_mcp") = FastMCP(py::arg("name") = a["task_name"]);
        // The manager must wrap whichever task server was just chosen, so it is made only after
        // task_mcp is set.
        self.attr("task_mcp_manager") = ns["MCPManager"](py::arg("mcp") = self.attr("task_mcp"));
        manager_task::mount_pair(self, a["manager_path"], a["task_path"], "/toolmanager");
        // Registration runs last, because the tool uses both manager_mcp and task_mcp_manager.
        self.attr("_register_manager_tools")();
        return py::none();
    });
}

// The imports fill ns before the class is made, because __init__ looks up FastMCP, ProxyClient and
// MCPManager there when it runs.
void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp.server.proxy", {"ProxyClient"});
    mx::import_from(ns, "fastapi", {"FastAPI"});
    mx::import_from(ns, "contextlib", {"asynccontextmanager"});
    mx::import_from(ns, "mirovex.core.tools.mcp_tool.mcp_tool_manager", {"MCPManager"});
    ns["uvicorn"] = mx::import_module(ns, "uvicorn");
    ns["argparse"] = mx::import_module(ns, "argparse");
    ns["sys"] = mx::import_module(ns, "sys");

    ns[kClassName] = manager_task::make_pair_class(ns, kClassName, make_init, register_description_tool);
}

}  // namespace

MX_MODULE_BODY("mirovex.core.tools.mcp_tool.fastapi_mcp_toolmanage", body);
