// mirovex.core.composition.fastapi_mcp_composition: one web application that
// hosts a manager MCP server and a task MCP server; the manager's control tools
// mount proxies of remote MCP servers on the task server at run time.
#include "mirovex/core/manager_task_pair.hpp"

namespace {

using mx::builtin;

namespace py = pybind11;
using mx::Param;

constexpr const char* kClassName = "MCPCompositionServer";

// The names of the servers mounted on the task server, in mounting order.
py::list mounted_names(py::object self) {
    py::list names;
    for (py::handle entry : self.attr("task_mcp").attr("_mounted_servers"))
        names.append(entry.attr("server").attr("name"));
    return names;
}

// The three control tools, nested in _register_manager_tools and bound to `self`.
py::object make_control_tool(py::dict ns, const std::string& module, const char* name, const char* doc,
                             std::vector<Param> params, py::object self,
                             std::function<py::object(py::object, py::dict)> impl) {
    mx::FnMeta m;
    m.name = name;
    m.qualname = std::string(kClassName) + "._register_manager_tools.<locals>." + name;
    m.module = module;
    m.globals = ns;
    m.doc = py::str(doc);
    m.signature = mx::make_signature(params);
    py::object sig = m.signature;
    return mx::make_function(m, [sig, self, impl](py::args a, py::kwargs k) -> py::object {
        py::dict b = mx::bind_arguments(sig, a, k);
        return impl(self, b);
    });
}

// The body of _register_manager_tools: the control tools, tagged "control_tool".
void register_control_tools(py::dict ns, const std::string& module, py::object self) {
    py::object str_t = builtin("str");

    py::object add = make_control_tool(
        ns, module, "add_mcp_server", "动态挂载远程 MCP 到 Task-MCP",
        {{"url", str_t, {}}, {"name", str_t, {}}}, self, [](py::object self, py::dict b) -> py::object {
            py::object mount = self.attr("task_mcp").attr("mount");
            py::object proxy = self.attr("_get_mcp_server_proxy")(b["url"], b["name"]);
            mount(proxy);
            return mounted_names(self);
        });
    py::object remove = make_control_tool(
        ns, module, "delete_mcp_server", "根据名称卸载远程 MCP", {{"name", str_t, {}}}, self,
        [](py::object self, py::dict b) -> py::object {
            py::object name = b["name"];
            std::vector<Py_ssize_t> indices;
            Py_ssize_t index = 0;
            for (py::handle entry : self.attr("task_mcp").attr("_mounted_servers")) {
                if (py::object(entry.attr("server").attr("name")).equal(name)) indices.push_back(index);
                ++index;
            }
            // Highest index first, so the lower ones stay valid.
            for (auto it = indices.rbegin(); it != indices.rend(); ++it)
                self.attr("task_mcp").attr("_mounted_servers").attr("pop")(*it);
            return mounted_names(self);
        });
    py::object list = make_control_tool(ns, module, "list_mcp_servers", "列出 Task-MCP 上挂载的所有远程 MCP",
                                        {}, self, [](py::object self, py::dict) -> py::object {
                                            return mounted_names(self);
                                        });
    for (py::object fn : {add, remove, list}) {
        py::list tags;
        tags.append("control_tool");
        self.attr("manager_mcp").attr("tool")(py::arg("tags") = tags)(fn);
    }
}

py::object make_init(py::dict ns, const std::string& module, std::shared_ptr<py::object> cls) {
    mx::FnMeta m;
    m.name = "__init__";
    m.qualname = std::string(kClassName) + ".__init__";
    m.module = module;
    m.globals = ns;
    m.doc = py::str(manager_task::kInitDoc);
    m.signature = mx::make_signature(manager_task::init_params(ns, "Manager-MCP", "/mcp_manager"));
    py::object sig = m.signature;
    return mx::make_function(m, [ns, sig, cls](py::args a, py::kwargs k) -> py::object {
        py::dict b = mx::bind_arguments(sig, a, k);
        py::object self = b["self"];
        manager_task::init_application(*cls, self);
        py::object FastMCP = ns["FastMCP"];
        self.attr("manager_mcp") = FastMCP(py::arg("name") = b["manager_name"]);
        py::object task_mcp = b["task_mcp"];
        if (mx::truth(task_mcp))
            self.attr("task_mcp") = task_mcp;
        else
            self.attr("task_mcp") = FastMCP(py::arg("name") = b["task_name"]);
        manager_task::mount_pair(self, b["manager_path"], b["task_path"], "/manager");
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

    const std::string module = py::str(ns["__name__"]);
    ns[kClassName] = manager_task::make_pair_class(
        ns, module, kClassName, [&](std::shared_ptr<py::object> cls) { return make_init(ns, module, cls); },
        [ns, module](py::object self) { register_control_tools(ns, module, self); });
}

}  // namespace

MX_MODULE_BODY("mirovex.core.composition.fastapi_mcp_composition", body);
