// Shared pieces of the launcher modules under mirovex.cli: the `get_config`
// function that reads the command line with argparse, and the steps of their
// script mode.
#pragma once

#include "runtime/runtime.hpp"

namespace launcher {
namespace py = pybind11;

// One `add_argument` call. A name starting with '-' is an option, passed
// `required=False` and its default; any other name is a positional, passed
// only its type and help.
struct Option {
    const char* name;
    const char* type;           // a builtin: "int" or "str"
    py::object default_;        // options only
    const char* help = nullptr; // nullptr: no help text
};

// `get_config(args: list = None)`, documented "解析命令行参数": parses `args`
// (None: the process's arguments) with a parser described by `description`.
py::object make_get_config(py::dict ns, const char* description, std::vector<Option> options);

// `get_config(args: Optional[Union[List[str]]] = None)`: parses the process's
// own arguments whatever the caller passes, with a parser without description.
// The module namespace has already imported List, Optional and Union.
py::object make_argv_get_config(py::dict ns, std::vector<Option> options);

// The module's `get_config` applied to sys.argv[1:].
py::object config_from_argv(py::dict ns);

// `server.run(transport="http", host=host, port=args.port, path=args.path)`.
void run_http(py::handle server, py::handle host, py::handle args);

// `uvicorn.run(app, host="0.0.0.0", port=port)` with the module's `uvicorn`.
// uvicorn ends quietly on Ctrl-C and returns as if the server had stopped by
// itself; the interrupt is raised again here, so that the launcher ends with
// the status of a Ctrl-C.
void run_uvicorn(py::dict ns, py::handle app, py::handle port);

// The file of an installed module, wherever the command is started from.
py::object module_file(const char* dotted_name);

}  // namespace launcher
