// Shared pieces of the launcher modules under mirovex.cli (no module body here).
#include "mirovex/cli/launcher_options.hpp"

namespace launcher {

namespace {

using mx::builtin;

py::object argv_tail(py::dict ns) { return ns["sys"].attr("argv")[py::slice(1, {}, {})]; }

// Builds the parser through the module's own `argparse` and parses `args`.
py::object parse(py::dict ns, const char* description, const std::vector<Option>& options, py::handle args) {
    py::object argparse_parser = ns["argparse"].attr("ArgumentParser");
    py::object parser = description ? argparse_parser(py::arg("description") = description) : argparse_parser();
    py::object add_argument = parser.attr("add_argument");
    for (const Option& o : options) {
        py::dict kwargs;
        kwargs["type"] = builtin(o.type);
        if (o.name[0] == '-') {
            kwargs["required"] = false;
            kwargs["default"] = o.default_;
        }
        if (o.help) kwargs["help"] = o.help;
        add_argument(o.name, **kwargs);
    }
    return parser.attr("parse_args")(args);
}

}  // namespace

py::object make_get_config(py::dict ns, const char* description, std::vector<Option> options) {
    mx::FnMeta meta;
    meta.name = "get_config";
    meta.module = py::str(ns["__name__"]);
    meta.doc = py::str("解析命令行参数");
    meta.globals = ns;
    meta.signature = mx::make_signature({{"args", builtin("list"), py::none()}});
    py::object sig = meta.signature;
    return mx::make_function(meta, [ns, sig, description, options](py::args a, py::kwargs k) -> py::object {
        py::dict b = mx::bind_arguments(sig, a, k);
        return parse(ns, description, options, b["args"]);
    });
}

py::object make_argv_get_config(py::dict ns, std::vector<Option> options) {
    mx::FnMeta meta;
    meta.name = "get_config";
    meta.module = py::str(ns["__name__"]);
    meta.globals = ns;
    py::object list_of_str = ns["List"][builtin("str")];
    py::object annotation = ns["Optional"][ns["Union"][list_of_str]];
    meta.signature = mx::make_signature({{"args", annotation, py::none()}});
    return mx::make_function(meta, [ns, options](py::args, py::kwargs) -> py::object {
        return parse(ns, nullptr, options, argv_tail(ns));
    });
}

py::object config_from_argv(py::dict ns) { return ns["get_config"](argv_tail(ns)); }

void run_http(py::handle server, py::handle host, py::handle args) {
    server.attr("run")(py::arg("transport") = "http", py::arg("host") = host, py::arg("port") = args.attr("port"),
                       py::arg("path") = args.attr("path"));
}

void run_uvicorn(py::dict ns, py::handle app, py::handle port) {
    py::object signal = mx::import("signal");
    py::object threading = mx::import("threading");
    py::object sigint = signal.attr("SIGINT");
    py::object previous = signal.attr("getsignal")(sigint);
    // Only Python's own Ctrl-C handling is watched; a handler that an
    // embedding program set stays in charge.
    bool watch = threading.attr("current_thread")().is(threading.attr("main_thread")()) &&
                 previous.is(signal.attr("default_int_handler"));
    auto interrupted = std::make_shared<bool>(false);
    if (watch) {
        signal.attr("signal")(sigint, py::cpp_function([interrupted, previous](py::object signum, py::object frame) {
            *interrupted = true;
            previous(signum, frame);
        }));
    }
    try {
        ns["uvicorn"].attr("run")(app, py::arg("host") = "0.0.0.0", py::arg("port") = port);
    } catch (...) {
        if (watch) signal.attr("signal")(sigint, previous);
        throw;
    }
    if (watch) signal.attr("signal")(sigint, previous);
    if (*interrupted) mx::raise(PyExc_KeyboardInterrupt, py::none());
}

py::object module_file(const char* dotted_name) {
    return mx::import("importlib.util").attr("find_spec")(dotted_name).attr("origin");
}

}  // namespace launcher
