// Shared pieces of the web applications that host a manager MCP server and a
// task MCP server side by side (MCPCompositionServer, MCPToolManageServer):
// the FastAPI set-up, the two mounted sub-applications, the combined lifespan
// and the proxy factory.
#pragma once

#include "runtime/runtime.hpp"

namespace manager_task {
namespace py = pybind11;

// The class docstring both pair classes carry.
extern const char* const kClassDoc;

// The `__init__` docstring both pair classes carry.
extern const char* const kInitDoc;

// Truth of a Python object; errors from `__bool__` propagate.
bool truthy(py::handle h);

// `super(cls, self).__init__(title="Unified Multi-MCP Server",
// lifespan=self._combined_lifespan)`.
void init_application(py::handle cls, py::handle self);

// The parameters `self, manager_name, task_name, manager_path, task_path,
// task_mcp` of the pair classes' `__init__`, with the class's own defaults for
// the manager's name and path.
std::vector<mx::Param> init_params(py::dict ns, const char* manager_name, const char* manager_path);

// Stores manager_path and task_path, builds manager_app (served at
// `manager_route`) and task_app (at "/task") from manager_mcp and task_mcp, and
// mounts them in that order.
void mount_pair(py::handle self, py::object manager_path, py::object task_path, const char* manager_route);

// `def _combined_lifespan(self, app: FastAPI)` of class `class_name`: enters the
// manager application's lifespan, then the task application's; leaves them in
// reverse order.
py::object make_combined_lifespan(py::dict ns, const std::string& module, const char* class_name);

// `def _register_manager_tools(self)` of class `class_name`: hands `self` to
// `register_tools`, which adds the class's tools to manager_mcp.
py::object make_register_tools(py::dict ns, const std::string& module, const char* class_name,
                               std::function<void(py::object self)> register_tools);

// `def _get_mcp_server_proxy(self, url: str = ..., name: str = ...)` of class
// `class_name`: a FastMCP proxy of the remote server at `url`.
py::object make_get_proxy(py::dict ns, const std::string& module, const char* class_name);

}  // namespace manager_task
