// Shared pieces of the web applications that host a manager MCP server and a
// task MCP server side by side (MCPCompositionServer, MCPToolManageServer):
// the class with its shared methods, the FastAPI set-up, the two mounted
// sub-applications and their combined lifespan.
#pragma once

#include "runtime/runtime.hpp"

namespace manager_task {
namespace py = pybind11;

// The `__init__` docstring both pair classes carry.
extern const char* const kInitDoc;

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

// The pair class `class_name`, a FastAPI subclass with the shared docstring,
// whose namespace holds in this order: `__init__` (made by `make_init`, given
// the cell that will hold the class, for `super()`), `_get_mcp_server_proxy`,
// `_register_manager_tools` (hands `self` to `register_tools`, which adds the
// class's tools to manager_mcp) and `_combined_lifespan` (enters the manager
// application's lifespan, then the task application's; leaves them in reverse
// order).
py::object make_pair_class(py::dict ns, const std::string& module, const char* class_name,
                           std::function<py::object(std::shared_ptr<py::object> cls)> make_init,
                           std::function<void(py::object self)> register_tools);

}  // namespace manager_task
