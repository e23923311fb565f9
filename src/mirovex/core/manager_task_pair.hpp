// Shared pieces of the web applications that host a manager MCP server and a
// task MCP server side by side (MCPCompositionServer, MCPToolManageServer):
// the class with its shared methods, the FastAPI set-up, the two mounted
// sub-applications and their combined lifespan.
#pragma once

#include "runtime/classes.hpp"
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

// What a tool registered on `self.manager_mcp` keeps of `self`: a weak
// reference. fastmcp keeps every tool function in a process-wide cache
// (`get_cached_typeadapter`, up to 5,000 functions), so a tool function that
// held its server strongly would keep the server, its applications and both
// MCP servers alive after their last user is gone. The server owns the tool
// (through manager_mcp), so it is alive whenever the tool is served.
py::object weak_self(py::handle self);
// The server behind `weak_self`; ReferenceError once it has been freed.
py::object strong_self(py::handle ref);

// `__init__` of a pair class, made with the class's builder. It keeps `state`,
// which holds the module namespace as "ns" and, once the class exists, the
// class as "cls" (for `super()`); it may add entries of its own.
using MakeInit = py::object (*)(const mx::Builder& methods, py::dict state);
// The body of `_register_manager_tools`: adds the class's tools to
// `self.manager_mcp`; the tools keep `weak_self(self)`, never a C++ capture.
using RegisterTools = void (*)(py::dict ns, py::object self);

// The pair class `class_name`, a FastAPI subclass with the shared docstring,
// whose namespace holds in this order: `__init__`, `_get_mcp_server_proxy`,
// `_register_manager_tools` (hands `self` to `register_tools`) and
// `_combined_lifespan` (enters the manager application's lifespan, then the
// task application's; leaves them in reverse order).
py::object make_pair_class(py::dict ns, const char* class_name, MakeInit make_init, RegisterTools register_tools);

}  // namespace manager_task
