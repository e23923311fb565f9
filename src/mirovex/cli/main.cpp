// mirovex.cli.main: the `mirovex` command line. Six commands start one launcher
// module of the package as a child process of the same interpreter; the
// command `mcp` serves the `mcp` object of a user's file in this process.
#include "mirovex/cli/child_process.hpp"
#include "mirovex/cli/launcher_options.hpp"
#include "mirovex/cli/request_guard.hpp"
#include "runtime/classes.hpp"
#include "runtime/report.hpp"
#include "runtime/logs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_bound.hpp"

namespace py = pybind11;
using mx::Param;

namespace {

using mx::builtin;

// One parameter of a command: an option (flag given) or a positional argument.
struct CommandParam {
    const char* name;
    const char* flag;  // nullptr: positional argument
    py::object annotation;
    py::object default_value;  // Ellipsis: required
    const char* help;
};

[[noreturn]] void exit_with(py::dict ns, py::object code) {
    py::object exit_type = ns["typer"].attr("Exit");
    mx::raise(exit_type, exit_type(py::arg("code") = code));
}

// What a command does with its bound arguments; the module namespace is what
// the command function keeps.
using CommandBody = std::function<py::object(py::dict ns, const mx::Bound& bound)>;

// Makes a command function whose signature carries typer's parameter
// declarations as defaults, registers it on `app` and binds it in `ns`.
void define_command(py::dict ns, const char* name, const char* doc, const std::vector<CommandParam>& params,
                    CommandBody impl) {
    py::object typer = ns["typer"];
    std::vector<Param> sig_params;
    for (const auto& p : params) {
        py::object decl;
        if (p.flag) {
            decl = typer.attr("Option")(p.default_value, p.flag, py::arg("help") = p.help);
        } else {
            decl = typer.attr("Argument")(p.default_value, py::arg("help") = p.help);
        }
        sig_params.push_back({p.name, p.annotation, decl});
    }
    mx::Def def(name, std::move(sig_params), {}, py::str(doc));
    py::object fn = mx::Builder(ns).function(def.keep(ns), [impl](mx::Bound& a) -> py::object {
        py::dict ns = a.kept;
        try {
            mx::take_ctrl_c();
            mx::take_hangup_and_quit();
            mx::bound_stop(mx::kStopSeconds);
            return impl(ns, a);
        } catch (py::error_already_set& e) {
            // Ctrl-C ends a command quietly, with the status a shell gives it.
            if (!mx::is_interrupt(e)) throw;
            exit_with(ns, py::int_(130));
        }
    });
    ns[name] = ns["app"].attr("command")()(fn);
}

// Hands the command's words to run_command (looked up in the module, as a call
// from the command's body would), dropping its result.
py::object route(py::dict ns, const char* key, py::list words) {
    ns["run_command"](key, words);
    return py::none();
}

py::object run_command(py::dict ns, py::object route_key, py::object args) {
    py::object mapping = ns["ROUTE_MAPPING"];
    if (!mx::truth(mapping.attr("__contains__")(route_key))) {
        py::object bad = ns["typer"].attr("BadParameter");
        mx::raise(bad, bad(py::str("Unknown command: {}").format(route_key)));
    }
    py::object spec = ns["importlib"].attr("util").attr("find_spec")(mapping[route_key]);
    py::object file_path = spec.attr("origin");
    py::object python_cmd = ns["sys"].attr("executable");

    // Only options written as "--flag=value" are split in two; a value that
    // holds "=" (a URL with a query, a path) travels unchanged.
    py::list flat_args;
    py::str eq("=");
    for (py::handle arg : mx::each(args)) {
        py::object word = py::reinterpret_borrow<py::object>(arg);
        bool is_option = mx::truth(word.attr("startswith")("-"));
        if (is_option && mx::truth(word.attr("__contains__")(eq))) {
            py::list parts = word.attr("split")(eq, 1);
            flat_args.append(parts[0]);
            flat_args.append(parts[1]);
        } else {
            flat_args.append(word);
        }
    }
    py::list cmd_args;
    cmd_args.append(python_cmd);
    // Development mode asked of this interpreter (-X dev) is asked of the
    // child too, which then shows a failure's whole traceback.
    if (mx::dev_mode()) {
        cmd_args.append("-X");
        cmd_args.append("dev");
    }
    cmd_args.append(file_path);
    for (py::handle w : flat_args) cmd_args.append(w);

    py::object code = cli::run_child(cmd_args);
    if (!code.equal(py::int_(0))) exit_with(ns, code);
    return py::none();
}

// The in-process command: serves the `mcp` object of a user's Python file.
py::object serve_mcp_file(py::dict ns, const mx::Bound& b) {
    py::object echo = ns["typer"].attr("echo");
    py::object script = b["script"];
    echo(py::str("Starting MCP service from {}...").format(script));

    mx::import("importlib.util");
    py::object importlib = mx::import("importlib");
    py::object os = mx::import("os");
    py::object sys = mx::import("sys");

    py::object filepath = os.attr("path").attr("abspath")(script);
    if (!mx::truth(os.attr("path").attr("exists")(filepath))) {
        echo(py::str("Error: File {} not found.").format(filepath));
        exit_with(ns, py::int_(1));
    }
    py::object module_name =
        os.attr("path").attr("splitext")(os.attr("path").attr("basename")(filepath))[py::int_(0)];
    py::object spec = importlib.attr("util").attr("spec_from_file_location")(module_name, filepath);
    if (spec.is_none() || spec.attr("loader").is_none()) {
        echo(py::str("Error: Could not load module from {}").format(filepath));
        exit_with(ns, py::int_(1));
    }
    py::object module = importlib.attr("util").attr("module_from_spec")(spec);
    sys.attr("modules")[module_name] = module;
    mx::note_user_script(filepath);
    mx::put_script_dir_first(filepath);
    // A failure of the user's file, or of serving it, is reported as a
    // command reports it and ends the command with 1.
    auto reported = [&](const std::function<void()>& step) {
        try {
            step();
        } catch (py::error_already_set& e) {
            if (!mx::report_failure(e)) throw;
            exit_with(ns, py::int_(1));
        }
    };
    reported([&] { spec.attr("loader").attr("exec_module")(module); });
    // The server's log lines show text from its clients within a bound, as
    // those of the commands that serve in a process of their own (made after
    // the file ran, so that a record factory the file set is kept).
    mx::bound_log_records();
    if (!py::hasattr(module, "mcp")) {
        echo(py::str("Error: The module {} does not have a 'mcp' attribute.").format(filepath));
        exit_with(ns, py::int_(1));
    }
    echo(py::str("Found 'mcp' attribute in the module {}.").format(filepath));
    reported([&] {
        py::object custom_mcp = module.attr("mcp");
        launcher::ensure_route_path(b["path"], "--path");
        launcher::ensure_can_listen(b["host"], b["port"]);
        launcher::guard_requests();
        py::dict run_kwargs;
        // A server of the toolkit stops as the package's own commands do.
        if (py::isinstance(custom_mcp, mx::import("fastmcp").attr("FastMCP"))) {
            run_kwargs["uvicorn_config"] = launcher::graceful_stop();
            run_kwargs["middleware"] = launcher::stop_middleware();
        }
        custom_mcp.attr("run")(py::arg("transport") = "http", py::arg("show_banner") = false,
                               py::arg("host") = b["host"], py::arg("port") = b["port"],
                               py::arg("path") = b["path"], **run_kwargs);
    });
    return py::none();
}

void body(py::dict ns) {
    // Annotated module-level names are recorded here, as the interpreter does.
    py::dict annotations;
    ns["__annotations__"] = annotations;

    mx::import("importlib.util");
    ns["importlib"] = mx::import("importlib");
    ns["os"] = mx::import("os");
    ns["subprocess"] = mx::import("subprocess");
    ns["sys"] = mx::import("sys");
    mx::import_from(ns, "typing", {"Dict", "Optional"});
    ns["typer"] = mx::import("typer");

    py::object str_t = builtin("str");
    py::object int_t = builtin("int");

    annotations["ROUTE_MAPPING"] = ns["Dict"][py::make_tuple(str_t, str_t)];
    py::dict routes;
    routes["serve"] = "mirovex.cli.proxy_mcp_composition_serve";
    routes["openapi2mcp"] = "mirovex.cli.proxy_openapi2mcp_serve";
    routes["splitserve"] = "mirovex.cli.fastapi_mcp_composition_serve";
    routes["mcp2mcp"] = "mirovex.cli.mcp_proxy_from_url_serve";
    routes["toolmanager"] = "mirovex.cli.fastapi_mcp_toolmanage_serve";
    routes["run"] = "mirovex.cli.split_define_mcp_serve";
    ns["ROUTE_MAPPING"] = routes;

    ns["app"] = ns["typer"].attr("Typer")(py::arg("help") = "MIROVEX Control Command Line Interface");

    mx::Builder functions(ns);
    ns["run_command"] = functions.function(
        mx::Def("run_command", {{"route_key", str_t, {}}, {"args", builtin("list"), {}}}, {},
                py::str("Run the command for the given route key."))
            .keep(ns),
        [](mx::Bound& a) -> py::object { return run_command(a.kept, a[0], a[1]); });

    py::object required = py::ellipsis();
    py::object optional_str = ns["Optional"][str_t];

    define_command(ns, "serve", "Start the MCP composition proxy server.",
                   {{"port", "--port", int_t, py::int_(8000), "Port to bind to"},
                    {"path", "--path", str_t, py::str("/mcp"), "MCP path"}},
                   [](py::dict ns, const mx::Bound& b) {
                       return route(ns, "serve", py::list(py::make_tuple("--port", py::str(b["port"]), "--path",
                                                                         b["path"])));
                   });
    define_command(ns, "openapi2mcp", "Convert OpenAPI spec to MCP server.",
                   {{"port", "--port", int_t, py::int_(8003), "Port to bind to"},
                    {"path", "--path", str_t, py::str("/mcp"), "MCP path"},
                    {"target_url", "--target-url", str_t, py::str("http://0.0.0.0:10050"), "Target URL"}},
                   [](py::dict ns, const mx::Bound& b) {
                       return route(ns, "openapi2mcp",
                                    py::list(py::make_tuple("--port", py::str(b["port"]), "--path", b["path"],
                                                            "--target-url", b["target_url"])));
                   });
    define_command(ns, "splitserve", "Start the FastAPI MCP composition server.",
                   {{"port", "--port", int_t, py::int_(8080), "Port to bind to"},
                    {"manager_path", "--manager-path", str_t, py::str("/mcp_manager"), "Manager path"},
                    {"task_path", "--task-path", str_t, py::str("/mcp_task"), "Task path"}},
                   [](py::dict ns, const mx::Bound& b) {
                       return route(ns, "splitserve",
                                    py::list(py::make_tuple("--port", py::str(b["port"]), "--manager-path",
                                                            b["manager_path"], "--task-path", b["task_path"])));
                   });
    define_command(ns, "mcp2mcp", "Start MCP to MCP proxy from URL.",
                   {{"url", "--target-url", str_t, required, "MCP server URL"},
                    {"port", "--port", int_t, py::int_(8004), "Port to bind to"},
                    {"path", "--path", str_t, py::str("/mcp"), "MCP path"}},
                   [](py::dict ns, const mx::Bound& b) {
                       return route(ns, "mcp2mcp",
                                    py::list(py::make_tuple("--target-url", b["url"], "--port", py::str(b["port"]),
                                                            "--path", b["path"])));
                   });
    define_command(ns, "toolmanager", "Start the FastAPI MCP tool management server.",
                   {{"port", "--port", int_t, py::int_(8080), "Port to bind to"},
                    {"manager_path", "--manager-path", str_t, py::str("/mcp_manager"), "Manager path"},
                    {"task_path", "--task-path", str_t, py::str("/mcp_task"), "Task path"},
                    {"mcp_url", "--mcp-url", optional_str, py::none(), "MCP URL"}},
                   [](py::dict ns, const mx::Bound& b) {
                       py::list words(py::make_tuple("--port", py::str(b["port"]), "--manager-path",
                                                     b["manager_path"], "--task-path", b["task_path"]));
                       py::object mcp_url = b["mcp_url"];
                       if (mx::truth(mcp_url)) {
                           words.append("--mcp-url");
                           words.append(mcp_url);
                       }
                       return route(ns, "toolmanager", words);
                   });
    define_command(ns, "run", "Start MCP server from split definition script.",
                   {{"script", nullptr, str_t, required, "Path to the tools definition script"},
                    {"host", "--host", str_t, py::str("0.0.0.0"), "Host to bind to"},
                    {"port", "--port", int_t, py::int_(8003), "Port to bind to"},
                    {"path", "--path", str_t, py::str("/mcp"), "MCP path"}},
                   [](py::dict ns, const mx::Bound& b) {
                       return route(ns, "run",
                                    py::list(py::make_tuple(b["script"], "--host", b["host"], "--port",
                                                            py::str(b["port"]), "--path", b["path"])));
                   });
    define_command(ns, "mcp", "Start MCP service from a Python file with HTTP transport",
                   {{"script", nullptr, str_t, required, "Path to the Python file with MCP instance"},
                    {"host", "--host", str_t, py::str("0.0.0.0"), "Host to bind the MCP service"},
                    {"port", "--port", int_t, py::int_(8008), "Port to bind the MCP service"},
                    {"path", "--path", str_t, py::str("/mcp"), "Path for the MCP service endpoint"}},
                   [](py::dict ns, const mx::Bound& b) { return serve_mcp_file(ns, b); });

    ns["cli_main"] = functions.function(
        mx::Def("cli_main", {}, {}, py::str("Entry point function for the application")).keep(ns),
        [](mx::Bound& a) -> py::object {
            a.kept["app"]();
            return py::none();
        });

    if (mx::is_main(ns)) ns["app"]();
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.main", body);
