// mirovex.cli.split_define_mcp_serve: serves a YAMLMCP whose functions come from
// a tools script and whose descriptions come from a YAML file (started by
// `mirovex run`).
#include "mirovex/cli/launcher_options.hpp"
#include "runtime/report.hpp"
#include "runtime/text.hpp"

namespace py = pybind11;

namespace {

using mx::builtin;

// Runs the script as the module "tools_module" and returns that module.
py::object load_module(py::dict ns, py::handle script_path, py::handle mcp_instance) {
    py::object util = ns["importlib"].attr("util");
    py::object spec = util.attr("spec_from_file_location")("tools_module", script_path);
    py::object tools_module = util.attr("module_from_spec")(spec);
    // The script finds its `mcp` already bound when its code runs.
    tools_module.attr("mcp") = mcp_instance;
    spec.attr("loader").attr("exec_module")(tools_module);
    return tools_module;
}

py::object load_tools_from_script(py::dict ns, py::handle script_path, py::handle mcp_instance) {
    load_module(ns, script_path, mcp_instance);
    return py::none();
}

// A script that binds `mcp` to a server of its own (imports the package's
// default one, or makes one) registers its functions there, and the server
// that is served would have none of them: the command ends instead. Any
// other use of `mcp` (passing it on, binding it under another name as well)
// leaves the served server in place.
bool served_server_kept(py::handle tools_module, py::handle served) {
    py::object bound = py::getattr(tools_module, "mcp", py::none());
    return bound.is(served) || !py::isinstance(bound, mx::import("fastmcp").attr("FastMCP"));
}

[[noreturn]] void tell_own_server(py::handle tools_module, py::handle script) {
    py::object bound = tools_module.attr("mcp");
    py::object package = mx::import("mirovex");
    py::str what = bound.is(py::getattr(package, "mcp", py::none()))
                       ? py::str("imports the package's default server as `mcp`")
                       : py::str("binds `mcp` to a server of its own");
    mx::exit_with_line(mx::compose({"Error: the tools script ", script, " ", what,
                                    ", so its tools are not on the server that `run` serves: use the `mcp` it "
                                    "is given, without importing or defining it"}));
}

// The tools script is looked at before its descriptions file, so that a
// script that is missing, or that cannot be loaded as a module, is named as
// the cause, not the descriptions file derived from its name.
void check_script(py::dict ns, py::handle script) {
    if (!mx::truth(ns["os"].attr("path").attr("exists")(script))) {
        py::object errno_ = mx::import("errno");
        py::object enoent = errno_.attr("ENOENT");
        // What opening it would raise: "[Errno 2] No such file or directory: 'tools.py'".
        py::handle type(PyExc_FileNotFoundError);
        mx::raise(type, type(enoent, ns["os"].attr("strerror")(enoent), script));
    }
    if (ns["importlib"].attr("util").attr("spec_from_file_location")("tools_module", script).is_none()) {
        mx::exit_with_line(mx::compose({"Error: the tools script ", script,
                                        " cannot be loaded as a Python module: give a .py file"}));
    }
    mx::note_user_script(script);
}

// The package's own warnings while the script runs (a tool without an entry,
// say) concern the server that the script registers on. They are held until
// it has run, so that a script that registered on a server of its own is told
// in its one line only; otherwise they are passed on, in order.
class HeldWarnings {
public:
    HeldWarnings() : root_(mx::import("logging").attr("getLogger")()) {
        py::list held = held_;
        filter_ = py::cpp_function([held](py::object record) {
            py::object path = record.attr("pathname");
            bool own = PyUnicode_Check(path.ptr()) && mx::truth(path.attr("startswith")("<mirovex"));
            if (own) held.attr("append")(record);
            return !own;
        });
        root_.attr("addFilter")(filter_);
    }
    HeldWarnings(const HeldWarnings&) = delete;
    HeldWarnings& operator=(const HeldWarnings&) = delete;
    // Every path out of the loading releases them first; this only makes sure
    // that the filter does not stay.
    ~HeldWarnings() {
        if (!filter_) return;
        try {
            root_.attr("removeFilter")(filter_);
        } catch (py::error_already_set&) {
        }
    }

    void drop() { held_ = py::list(); }

    // Removes the filter and passes the held warnings on.
    void release() {
        if (!filter_) return;
        root_.attr("removeFilter")(filter_);
        filter_ = py::object();
        py::list held = held_;
        held_ = py::list();
        for (py::handle record : held) root_.attr("handle")(record);
    }

private:
    py::object root_;
    py::list held_;
    py::object filter_;
};

void main_steps(py::dict ns) {
    py::object args = launcher::config_from_argv(ns);
    check_script(ns, args.attr("script"));
    py::object mcp_yml_path = ns["os"].attr("environ").attr("get")("MCP_YML_PATH", py::none());
    if (mcp_yml_path.is_none()) mcp_yml_path = args.attr("script").attr("replace")(".py", ".yaml");
    py::object mcp = ns["YAMLMCP"](py::arg("yaml_path") = mcp_yml_path);
    // The script imports the modules beside it, as it would run by itself.
    mx::put_script_dir_first(args.attr("script"));
    py::object tools_module;
    {
        HeldWarnings warnings;
        try {
            tools_module = load_module(ns, args.attr("script"), mcp);
        } catch (...) {
            warnings.release();
            throw;
        }
        if (!served_server_kept(tools_module, mcp)) {
            warnings.drop();
            warnings.release();
            tell_own_server(tools_module, args.attr("script"));
        }
        warnings.release();
    }
    launcher::run_http(mcp, args.attr("host"), args);
}

void body(py::dict ns) {
    launcher::import_modules(ns, {"sys", "os"});
    mx::import("importlib.util");
    launcher::import_modules(ns, {"importlib", "argparse"});
    mx::import_from(ns, "mirovex", {"YAMLMCP"});

    ns["get_config"] = launcher::make_get_config(ns, "FastAPI MCP Composition Service",
                                                 {{"script", "str", {}, "Path to the tools definition script"},
                                                  {"--host", "str", py::str("0.0.0.0")},
                                                  {"--port", "int", py::int_(8003)},
                                                  {"--path", "str", py::str("/mcp")}});
    mx::Def load_def("load_tools_from_script", {{"script_path", builtin("str"), {}}, {"mcp_instance", ns["YAMLMCP"], {}}},
                     {}, py::str("从外部脚本加载工具定义到MCP实例"));
    ns["load_tools_from_script"] = mx::Builder(ns).function(load_def.keep(ns), [](mx::Bound& a) -> py::object {
        return load_tools_from_script(a.kept, a[0], a[1]);
    });
    ns["main"] = launcher::make_procedure(ns, "main", "主函数", main_steps);

    mx::run_main(ns, [&] { ns["main"](); });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.split_define_mcp_serve", body);
