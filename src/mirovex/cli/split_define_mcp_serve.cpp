// mirovex.cli.split_define_mcp_serve: serves a YAMLMCP whose functions come from
// a tools script and whose descriptions come from a YAML file (started by
// `mirovex run`).
#include "mirovex/cli/launcher_options.hpp"
#include "runtime/report.hpp"
#include "runtime/text.hpp"

namespace py = pybind11;

namespace {

using mx::builtin;

py::object load_tools_from_script(py::dict ns, py::handle script_path, py::handle mcp_instance) {
    py::object util = ns["importlib"].attr("util");
    py::object spec = util.attr("spec_from_file_location")("tools_module", script_path);
    py::object tools_module = util.attr("module_from_spec")(spec);
    // The script finds its `mcp` already bound when its code runs.
    tools_module.attr("mcp") = mcp_instance;
    spec.attr("loader").attr("exec_module")(tools_module);
    return py::none();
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

void main_steps(py::dict ns) {
    py::object args = launcher::config_from_argv(ns);
    check_script(ns, args.attr("script"));
    py::object mcp_yml_path = ns["os"].attr("environ").attr("get")("MCP_YML_PATH", py::none());
    if (mcp_yml_path.is_none()) mcp_yml_path = args.attr("script").attr("replace")(".py", ".yaml");
    py::object mcp = ns["YAMLMCP"](py::arg("yaml_path") = mcp_yml_path);
    // The script imports the modules beside it, as it would run by itself.
    mx::put_script_dir_first(args.attr("script"));
    ns["load_tools_from_script"](args.attr("script"), mcp);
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
