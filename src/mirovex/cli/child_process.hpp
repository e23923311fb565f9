// The child process of a command-line command: it ends with the command.
#pragma once

#include "runtime/runtime.hpp"

namespace cli {
namespace py = pybind11;

// Runs the words `cmd_args` as a child process that inherits the standard
// streams, the environment and the working directory, and waits for it. The
// child leads a process group of its own; SIGTERM, SIGINT, SIGHUP and SIGQUIT
// sent to this process are passed on to that group, a group that has not
// ended kChildStopSeconds later (runtime/stop_bound.hpp) is killed, and nothing of
// the group is left running when the call returns. Returns the child's exit
// status: its exit code, or 128+N when signal N ended it (or the stop that
// signal N began).
py::object run_child(py::list cmd_args);

}  // namespace cli
