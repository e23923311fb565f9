// Shared pieces of the launcher modules under mirovex.cli (no module body here).
#include "mirovex/cli/launcher_options.hpp"

#include "mirovex/cli/request_guard.hpp"
#include "mirovex/cli/stop_middleware.hpp"
#include "runtime/report.hpp"
#include "runtime/stop_bound.hpp"
#include "runtime/text.hpp"

namespace launcher {

namespace {

using mx::builtin;

// sys.argv without the program name, as a new list.
py::object argv_tail(py::dict ns) { return ns["sys"].attr("argv")[py::slice(1, {}, {})]; }

// Builds the parser through the module's own `argparse` and parses `args`.
py::object parse(py::dict ns, const char* description, const std::vector<Option>& options, py::handle args) {
    py::object argparse_parser = ns["argparse"].attr("ArgumentParser");
    py::object parser = description ? argparse_parser(py::arg("description") = description) : argparse_parser();
    py::object add_argument = parser.attr("add_argument");
    for (const Option& o : options) {
        py::dict kwargs;
        // The type is the builtin of that name, so "int" makes "--port 80" parse to 80.
        kwargs["type"] = builtin(o.type);
        // Names starting with '-' are optional and get their default. Positional ones get neither,
        // since argparse rejects `required` for positionals.
        if (o.name[0] == '-') {
            kwargs["required"] = false;
            kwargs["default"] = o.default_;
        }
        if (o.help) kwargs["help"] = o.help;
        add_argument(o.name, **kwargs);
    }
    // On bad words, argparse prints its usage and exits with status 2.
    return parser.attr("parse_args")(args);
}

}  // namespace

// `get_config(args=None)` parses the given list. With None, argparse itself reads sys.argv[1:].
// The options are captured by value.
py::object make_get_config(py::dict ns, const char* description, std::vector<Option> options) {
    mx::Def def("get_config", {{"args", builtin("list"), py::none()}}, {}, py::str("解析命令行参数"));
    return mx::Builder(ns).function(def.keep(ns), [description, options](mx::Bound& a) -> py::object {
        return parse(a.kept, description, options, a[0]);
    });
}

py::object make_argv_get_config(py::dict ns, std::vector<Option> options) {
    py::object annotation = ns["Optional"][ns["Union"][ns["List"][builtin("str")]]];
    mx::Def def("get_config", {{"args", annotation, py::none()}});
    return mx::Builder(ns).function(def.keep(ns), [options](mx::Bound& a) -> py::object {
        return parse(a.kept, nullptr, options, argv_tail(a.kept));
    });
}

// Calls whichever `get_config` the module bound, with the argv tail.
py::object config_from_argv(py::dict ns) { return ns["get_config"](argv_tail(ns)); }

// Checks before serving that the port is in range and that every address the host resolves to can
// be bound. Each test socket is closed again. For example, port 70000 ends with "Error: --port
// 70000 is out of range...".
void ensure_can_listen(py::handle host, py::handle port) {
    py::int_ number = py::reinterpret_borrow<py::object>(port);
    if (number < py::int_(0) || number > py::int_(65535))
        mx::exit_with_line(mx::compose({"Error: --port ", port, " is out of range: a port is a number from 0 to 65535"}));
    py::object socket = mx::import("socket");
    py::object addresses;
    // The event loop listens on every interface for an empty host.
    py::object name = PyUnicode_Check(host.ptr()) && !mx::truth(host) ? py::none() : py::reinterpret_borrow<py::object>(host);
    try {
        addresses = socket.attr("getaddrinfo")(name, port, socket.attr("AF_UNSPEC"), socket.attr("SOCK_STREAM"), 0,
                                               socket.attr("AI_PASSIVE"));
    } catch (py::error_already_set& e) {
        // A name that the resolver does not know, or that is no host name at
        // all (an empty label: the IDNA encoding refuses it).
        if (!e.matches(socket.attr("gaierror")) && !e.matches(PyExc_UnicodeError)) throw;
        // An IDNA failure has no strerror, so a fixed reason is used in its place.
        py::object reason = e.matches(PyExc_UnicodeError) ? py::object(py::str("not a valid host name"))
                                                          : py::object(e.value().attr("strerror"));
        mx::exit_with_line(mx::compose({"Error: cannot listen on ", host, ": ", reason}));
    }
    // As the event loop binds a server's sockets.
    for (py::handle address : addresses) {
        // Each getaddrinfo result is (family, type, proto, canonname, sockaddr), hence indices 0,
        // 1, 2 and 4.
        py::object family = address[py::int_(0)];
        py::object sock;
        try {
            sock = socket.attr("socket")(family, address[py::int_(1)], address[py::int_(2)]);
        } catch (py::error_already_set& e) {
            // A family this system cannot open (IPv6 turned off): the event
            // loop skips it too.
            if (!e.matches(PyExc_OSError)) throw;
            continue;
        }
        try {
            sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
            // With IPV6_V6ONLY the IPv6 socket does not also claim the IPv4 port, so each family
            // is tested on its own.
            if (family.equal(socket.attr("AF_INET6")))
                sock.attr("setsockopt")(socket.attr("IPPROTO_IPV6"), socket.attr("IPV6_V6ONLY"), 1);
            sock.attr("bind")(address[py::int_(4)]);
        } catch (py::error_already_set& e) {
            // Closed before the error type is examined, so the socket is not left open even when a
            // non-OSError propagates.
            sock.attr("close")();
            if (!e.matches(PyExc_OSError)) throw;
            py::object error = e.value();
            // EADDRINUSE gets a hint about what to do. Any other OSError, such as EACCES for a low
            // port, gets its strerror.
            if (py::object(error.attr("errno")).equal(mx::import("errno").attr("EADDRINUSE")))
                mx::exit_with_line(mx::compose({"Error: port ", port, " is already in use on ", host,
                                    ": stop the program that holds it or choose another --port"}));
            mx::exit_with_line(mx::compose({"Error: cannot listen on ", host, " port ", port, ": ",
                                py::object(error.attr("strerror"))}));
        }
        // Closed after a successful bind so the server can take the port. The loop goes on, so the
        // port must be free on every address.
        sock.attr("close")();
    }
}

// A non-string, or a string without a leading '/', fails. For example, "mcp" gives "Error: --path
// mcp is not a path: it must start with '/', as /mcp does".
void ensure_route_path(py::handle path, const char* option) {
    if (PyUnicode_Check(path.ptr()) && mx::truth(path.attr("startswith")("/"))) return;
    mx::exit_with_line(mx::compose({"Error: ", option, " ", path, " is not a path: it must start with '/', as /",
                                    path, " does"}));
}

// fastmcp's transport inference decides. Only its ValueError counts as a bad URL; any other error
// propagates.
void ensure_mcp_target(py::handle url, const char* option) {
    try {
        mx::import("fastmcp.client.transports").attr("infer_transport")(url);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        mx::exit_with_line(mx::compose({"Error: ", option, " ", url,
                                        " is not the URL of an MCP server: give one such as http://127.0.0.1:8000/mcp"}));
    }
}

py::dict graceful_stop() {
    py::dict config;
    config["timeout_graceful_shutdown"] = mx::kGracefulSeconds;
    return config;
}

// The path and port are checked before requests are guarded and the server runs, so bad input ends
// the command before anything starts listening.
void run_http(py::handle server, py::handle host, py::handle args) {
    ensure_route_path(args.attr("path"), "--path");
    ensure_can_listen(host, args.attr("port"));
    guard_requests();
    server.attr("run")(py::arg("transport") = "http", py::arg("host") = host, py::arg("port") = args.attr("port"),
                       py::arg("path") = args.attr("path"), py::arg("uvicorn_config") = graceful_stop(),
                       py::arg("middleware") = stop_middleware());
}

void run_uvicorn(py::dict ns, py::handle app, py::handle port) {
    ensure_can_listen(py::str("0.0.0.0"), port);
    py::object signal = mx::import("signal");
    py::object threading = mx::import("threading");
    py::object sigint = signal.attr("SIGINT");
    py::object previous = signal.attr("getsignal")(sigint);
    // Only Python's own Ctrl-C handling is watched; a handler that an
    // embedding program set stays in charge.
    bool watch = threading.attr("current_thread")().is(threading.attr("main_thread")()) &&
                 previous.is(signal.attr("default_int_handler"));
    // Held by a shared_ptr so the flag lives as long as the Python handler object that captures
    // it.
    auto interrupted = std::make_shared<bool>(false);
    if (watch) {
        // Records the Ctrl-C and still hands it to the previous handler, which raises
        // KeyboardInterrupt.
        signal.attr("signal")(sigint, py::cpp_function([interrupted, previous](py::object signum, py::object frame) {
            *interrupted = true;
            previous(signum, frame);
        }));
    }
    try {
        // Only an app that supports add_middleware gets the stop middleware.
        if (py::hasattr(app, "add_middleware")) app.attr("add_middleware")(stop_middleware_factory());
        guard_requests();
        ns["uvicorn"].attr("run")(app, py::arg("host") = "0.0.0.0", py::arg("port") = port, **graceful_stop());
    } catch (...) {
        // The previous handler is put back on both paths, the error path here and the normal path
        // below.
        if (watch) signal.attr("signal")(sigint, previous);
        throw;
    }
    if (watch) signal.attr("signal")(sigint, previous);
    // When uvicorn returned normally after a Ctrl-C, the interrupt is raised again once the
    // handler is restored, so the caller still sees it.
    if (*interrupted) mx::raise(PyExc_KeyboardInterrupt, py::none());
}

py::object module_file(const char* dotted_name) {
    return mx::import("importlib.util").attr("find_spec")(dotted_name).attr("origin");
}

void import_modules(py::dict ns, std::initializer_list<const char*> names) {
    for (const char* name : names) ns[name] = mx::import(name);
}

// `body` receives the module namespace the function was defined in and returns nothing; the built
// function returns None.
py::object make_procedure(py::dict ns, const char* name, const char* doc, void (*body)(py::dict ns)) {
    mx::Def def(name, {}, {}, py::str(doc));
    return mx::Builder(ns).function(def.keep(ns), [body](mx::Bound& a) -> py::object {
        body(a.kept);
        return py::none();
    });
}

// Extra options come after the three shared ones, so they are added to the parser, and listed in
// its help, after them.
std::vector<Option> server_options(std::vector<Option> extra) {
    std::vector<Option> options{
        {"--port", "int", py::int_(8080), "Port to run the server on (default: 8080)"},
        {"--manager-path", "str", py::str("/mcp_manager"), "Path prefix for the MCP endpoints (default: /mcp_manager)"},
        {"--task-path", "str", py::str("/mcp_task"), "Path prefix for the MCP endpoints (default: /mcp_task)"}};
    for (Option& o : extra) options.push_back(std::move(o));
    return options;
}

// Each pair is (constructor keyword, args attribute). server_class is looked up by name in the
// module namespace when create_app is called.
py::object make_create_app(py::dict ns, const char* server_class,
                           std::vector<std::pair<const char*, const char*>> keywords) {
    mx::Def def("create_app", {{"args", {}, {}}}, {}, py::str("创建 FastAPI 应用的工厂函数"));
    return mx::Builder(ns).function(def.keep(ns), [server_class, keywords](mx::Bound& a) -> py::object {
        py::dict kwargs;
        for (const auto& [keyword, attribute] : keywords) kwargs[keyword] = a[0].attr(attribute);
        return a.kept[server_class](**kwargs);
    });
}

// The order is parse, check, build, serve. `names` is either an empty dict, which binds nothing
// lasting, or the module namespace, which binds args and app there.
void serve_app(py::dict ns, py::dict names, const std::function<void(py::handle args)>& check) {
    names["args"] = config_from_argv(ns);
    if (check) check(names["args"]);
    names["app"] = ns["create_app"](names["args"]);
    run_uvicorn(ns, names["app"], names["args"].attr("port"));
}

std::vector<Option> proxy_options(int port, bool target_url) {
    std::vector<Option> options{{"--port", "int", py::int_(port)}, {"--path", "str", py::str("/mcp")}};
    // --target-url is added only for proxies that forward to a URL, and its default is the address
    // shown.
    if (target_url) options.push_back({"--target-url", "str", py::str("http://0.0.0.0:10050")});
    return options;
}

// The typing names are imported before `make_argv_get_config`, which needs them to build its
// annotation.
void proxy_head(py::dict ns, const char* factory_module, const char* factory, std::vector<Option> options) {
    import_modules(ns, {"argparse", "sys"});
    mx::import_from(ns, "typing", {"List", "Optional", "Union"});
    mx::import_from(ns, factory_module, {factory});
    ns["get_config"] = make_argv_get_config(ns, std::move(options));
}

// Binds args, then the built server under `binding`, in the module namespace, and serves it over
// HTTP on 0.0.0.0.
void serve_proxy(py::dict ns, const char* binding, const std::function<py::object(py::handle args)>& build) {
    mx::run_main(ns, [&] {
        ns["args"] = config_from_argv(ns);
        ns[binding] = build(ns["args"]);
        run_http(ns[binding], py::str("0.0.0.0"), ns["args"]);
    });
}

// path_label is printed between the port and the path. The target URL is read only when target_url
// is true.
void print_settings(py::handle args, const char* path_label, bool target_url) {
    py::object print = builtin("print");
    if (target_url) {
        print("Port:", args.attr("port"), path_label, args.attr("path"), ", Target URL:", args.attr("target_url"));
    } else {
        print("Port:", args.attr("port"), path_label, args.attr("path"));
    }
}

}  // namespace launcher
