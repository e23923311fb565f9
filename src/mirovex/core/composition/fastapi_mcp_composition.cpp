// mirovex.core.composition.fastapi_mcp_composition: one web application that
// hosts a manager MCP server and a task MCP server; the manager's control tools
// mount proxies of remote MCP servers on the task server at run time.
#include "mirovex/core/manager_task_pair.hpp"
#include "mirovex/core/proxy/remote_proxy.hpp"
#include "runtime/toolkit_private.hpp"
#include "runtime/text.hpp"

namespace {

using mx::builtin;

namespace py = pybind11;
using mx::Param;

constexpr const char* kClassName = "MCPCompositionServer";

// The names of the servers mounted on the task server, in mounting order.
py::list mounted_names(py::handle self) {
    py::list names;
    for (py::handle entry : mx::toolkit::mounted_servers(self.attr("task_mcp")))
        names.append(entry.attr("server").attr("name"));
    return names;
}

// The body of _register_manager_tools: the three control tools, nested
// functions of that method that keep `self` weakly (see weak_self), each
// tagged "control_tool".
void register_control_tools(py::dict ns, py::object self) {
    py::object str_t = builtin("str");
    mx::Builder nested(ns, std::string(kClassName) + "._register_manager_tools.<locals>");

    py::object add = nested.function(
        mx::Def("add_mcp_server", {{"url", str_t, {}}, {"name", str_t, {}}}, {}, py::str("动态挂载远程 MCP 到 Task-MCP"))
            .keep({{"self", manager_task::weak_self(self)}, {"ns", ns}}),
        [](mx::Bound& a) -> py::object {
            py::object self = manager_task::strong_self(a.kept["self"]);
            // Text that no answer could carry is refused before anything is
            // mounted: a mounted name is part of every later answer.
            mx::require_carriable(a["url"], "url");
            mx::require_carriable(a["name"], "name");
            py::object mount = self.attr("task_mcp").attr("mount");
            py::object proxy = self.attr("_get_mcp_server_proxy")(a["url"], a["name"]);
            mount(proxy);
            remote_proxy::name_down_mounts(remote_proxy::proxy_names(a.kept["ns"]), self.attr("task_mcp"));
            return mounted_names(self);
        });
    py::object remove = nested.function(
        mx::Def("delete_mcp_server", {{"name", str_t, {}}}, {}, py::str("根据名称卸载远程 MCP")).keep(manager_task::weak_self(self)),
        [](mx::Bound& a) -> py::object {
            py::object self = manager_task::strong_self(a.kept);
            const py::object& name = a["name"];
            std::vector<Py_ssize_t> indices;
            Py_ssize_t index = 0;
            for (py::handle entry : mx::toolkit::mounted_servers(self.attr("task_mcp"))) {
                if (py::object(entry.attr("server").attr("name")).equal(name)) indices.push_back(index);
                ++index;
            }
            // Highest index first, so the lower ones stay valid. A removed
            // mount's kept listing session ends now.
            for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
                py::object entry = mx::toolkit::mounted_servers(self.attr("task_mcp")).attr("pop")(*it);
                remote_proxy::close_mount(entry.attr("server"));
            }
            return mounted_names(self);
        });
    py::object list = nested.function(
        mx::Def("list_mcp_servers", {}, {}, py::str("列出 Task-MCP 上挂载的所有远程 MCP")).keep(manager_task::weak_self(self)),
        [](mx::Bound& a) -> py::object { return mounted_names(manager_task::strong_self(a.kept)); });

    for (py::object fn : {add, remove, list}) {
        py::list tags;
        tags.append("control_tool");
        self.attr("manager_mcp").attr("tool")(py::arg("tags") = tags)(fn);
    }
}

py::object make_init(const mx::Builder& methods, py::dict state) {
    mx::Def def("__init__", manager_task::init_params(state["ns"], "Manager-MCP", "/mcp_manager"), {},
                py::str(manager_task::kInitDoc));
    return methods.method(def.keep(state), [](mx::Bound& a) -> py::object {
        py::object ns = a.kept["ns"];
        py::object self = a["self"];
        manager_task::init_application(a.kept["cls"], self);
        py::object FastMCP = ns["FastMCP"];
        self.attr("manager_mcp") = FastMCP(py::arg("name") = a["manager_name"]);
        const py::object& task_mcp = a["task_mcp"];
        if (mx::truth(task_mcp))
            self.attr("task_mcp") = task_mcp;
        else
            self.attr("task_mcp") = FastMCP(py::arg("name") = a["task_name"]);
        manager_task::mount_pair(self, a["manager_path"], a["task_path"], "/manager");
        self.attr("_register_manager_tools")();
        return py::none();
    });
}

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp.server.proxy", {"ProxyClient"});
    mx::import_from(ns, "fastapi", {"FastAPI"});
    mx::import_from(ns, "contextlib", {"asynccontextmanager"});
    ns["uvicorn"] = mx::import_module(ns, "uvicorn");

    ns[kClassName] = manager_task::make_pair_class(ns, kClassName, make_init, register_control_tools);
}

}  // namespace

MX_MODULE_BODY("mirovex.core.composition.fastapi_mcp_composition", body);
