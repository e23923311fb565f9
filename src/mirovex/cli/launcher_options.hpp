// Shared pieces of the launcher modules under mirovex.cli: the `get_config`
// function that reads the command line with argparse, the functions and
// names every launcher of a kind binds, and the steps of their script mode.
#pragma once

#include "runtime/classes.hpp"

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

// Ends the process with status 1 and one line on standard error when the
// server could not listen on `host` and `port`: a port out of range, a port
// in use, a host that is no address of this machine. Checked before serving,
// so that a server that cannot start prints nothing else.
void ensure_can_listen(py::handle host, py::handle port);

// Ends the process with status 1 and one line on standard error naming
// `option` when `path` cannot be an endpoint's path: one that does not start
// with "/".
void ensure_route_path(py::handle path, const char* option);

// Ends the process with status 1 and one line on standard error naming
// `option` when `url` is nothing that a client of the MCP toolkit can connect
// to (the toolkit finds no transport for it).
void ensure_mcp_target(py::handle url, const char* option);

// The server's setting for a stop: running requests get kGracefulSeconds
// (stop_bound.hpp) to end before they are cancelled. The toolkit's own
// setting cancels them at once and logs an error for every stop, one with
// nothing running included; uvicorn's own waits for them without a bound.
py::dict graceful_stop();

// A Starlette middleware list (of one) that serves a stop in order (see
// stop_bound.hpp for the stop, stop_notice.hpp for how a loop learns of it):
//  * the event streams that clients keep open (a GET for text/event-stream,
//    which carries no call) end at the stop: the stream hears that its client
//    left and its response is closed;
//  * a POST still running shortly before the server's own bound for running
//    requests (kGracefulSeconds) runs out is answered here and its handler
//    cancelled: a call (a JSON-RPC request) gets an error that says the server
//    is stopping, as an event of its response's event stream or as a JSON
//    body, whichever its response began as; what else is posted gets its
//    response ended. One warning line tells how many were answered so.
//  * when the server shuts down, the kept listing sessions of the proxies made
//    by the package end at their remotes (see remote_proxy.hpp) before the
//    app's own lifespan ends.
// So the server has nothing running left to cancel, every client hears the
// end of what it asked, and no remote keeps a session for it.
py::list stop_middleware();

// `server.run(transport="http", host=host, port=args.port, path=args.path)`,
// with graceful_stop() as `uvicorn_config` and stop_middleware(), after
// ensure_route_path and ensure_can_listen.
void run_http(py::handle server, py::handle host, py::handle args);

// `uvicorn.run(app, host="0.0.0.0", port=port)` with the module's `uvicorn`
// and graceful_stop(), the app serving a stop as stop_middleware() serves
// it, after ensure_can_listen.
// uvicorn ends quietly on Ctrl-C and returns as if the server had stopped by
// itself; the interrupt is raised again here, so that the launcher ends with
// the status of a Ctrl-C.
void run_uvicorn(py::dict ns, py::handle app, py::handle port);

// The file of an installed module, wherever the command is started from.
py::object module_file(const char* dotted_name);

// `import <name>` for each name, in order, bound in the module namespace.
void import_modules(py::dict ns, std::initializer_list<const char*> names);

// A module function `name()` without parameters, documented `doc`; `body`
// gets the module namespace.
py::object make_procedure(py::dict ns, const char* name, const char* doc, void (*body)(py::dict ns));

// ---------------------------------------------------------------- web-server launchers

// --port, --manager-path and --task-path of the web-server launchers, then `extra`.
std::vector<Option> server_options(std::vector<Option> extra = {});

// `create_app(args)`, documented "创建 FastAPI 应用的工厂函数": the module's
// `server_class` called with one keyword a pair (keyword, attribute of args).
py::object make_create_app(py::dict ns, const char* server_class,
                           std::vector<std::pair<const char*, const char*>> keywords);

// The serving steps: binds `args` (the parsed options) and `app` (the
// module's `create_app(args)`) in `names` and serves `app` with uvicorn;
// `check`, when given, looks at the options before the app is made.
void serve_app(py::dict ns, py::dict names, const std::function<void(py::handle args)>& check = {});

// ---------------------------------------------------------------- proxy launchers

// --port (default `port`), --path "/mcp" and, when `target_url`, --target-url
// "http://0.0.0.0:10050": the options of the proxy launchers, none with help.
std::vector<Option> proxy_options(int port, bool target_url);

// The head of a proxy launcher: `import argparse, sys`, `from typing import
// List, Optional, Union`, `from <factory_module> import <factory>`, and the
// `get_config` that parses the process's own arguments.
void proxy_head(py::dict ns, const char* factory_module, const char* factory, std::vector<Option> options);

// The script mode of a proxy launcher: binds `args` (the parsed options) and
// `binding` (the proxy that `build` makes of them) in the module and serves
// the proxy over HTTP on 0.0.0.0 at args.port and args.path.
void serve_proxy(py::dict ns, const char* binding, const std::function<py::object(py::handle args)>& build);

// `print("Port:", args.port, <path_label>, args.path[, ", Target URL:", args.target_url])`.
void print_settings(py::handle args, const char* path_label, bool target_url);

}  // namespace launcher
