// The standard input and output of a child process as an MCP connection (no
// module body here): what the MCP toolkit's stdio client gives, with the child
// kept in this process's group.
//
// The toolkit starts its child in a session of its own, out of reach of
// everything that is sent to the group of the program that runs it: Ctrl-Z
// leaves it running while the command is stopped, and a signal that ends the
// command leaves it serving a call in flight. Here it is one more process of
// the command's job, stopped, continued and ended with it; on leaving, it gets
// its input closed, then SIGTERM, then SIGKILL, as the toolkit's client does,
// sent to the child alone. (Windows has no process groups: there it is the
// toolkit's client.)
#pragma once

#include "runtime/runtime.hpp"

namespace child_stdio {
namespace py = pybind11;

// An async context manager that starts `command` with `args` (the
// environment `env`, working directory `cwd`, standard error to `errlog`) and
// whose value is the pair (messages read, messages to write) of MCP session
// messages, as mcp.client.stdio.stdio_client's. A line that is not a JSON-RPC
// message is logged and passed on as the exception, as there.
py::object open(py::object command, py::object args, py::object env, py::object cwd, py::object errlog);

}  // namespace child_stdio
