// mirovex.cli.split_define_mcp_serve: serves a YAMLMCP whose functions come from
// a tools script and whose descriptions come from a YAML file (started by
// `mirovex run`).
#include "mirovex/cli/launcher_options.hpp"

namespace py = pybind11;

namespace {

using mx::builtin;

void body(py::dict ns) {
    const std::string modname = py::str(ns["__name__"]);

    ns["sys"] = mx::import("sys");
    ns["os"] = mx::import("os");
    mx::import("importlib.util");
    ns["importlib"] = mx::import("importlib");
    ns["argparse"] = mx::import("argparse");
    mx::import_from(ns, "mirovex", {"YAMLMCP"});

    ns["get_config"] = launcher::make_get_config(ns, "FastAPI MCP Composition Service",
                                                 {{"script", "str", {}, "Path to the tools definition script"},
                                                  {"--host", "str", py::str("0.0.0.0")},
                                                  {"--port", "int", py::int_(8003)},
                                                  {"--path", "str", py::str("/mcp")}});
    {
        mx::FnMeta meta;
        meta.name = "load_tools_from_script";
        meta.module = modname;
        meta.doc = py::str("从外部脚本加载工具定义到MCP实例");
        meta.globals = ns;
        meta.signature = mx::make_signature({{"script_path", builtin("str"), {}}, {"mcp_instance", ns["YAMLMCP"], {}}});
        py::object sig = meta.signature;
        ns["load_tools_from_script"] = mx::make_function(meta, [ns, sig](py::args a, py::kwargs k) -> py::object {
            py::dict b = mx::bind_arguments(sig, a, k);
            py::object util = ns["importlib"].attr("util");
            py::object spec = util.attr("spec_from_file_location")("tools_module", b["script_path"]);
            py::object tools_module = util.attr("module_from_spec")(spec);
            // The script finds its `mcp` already bound when its code runs.
            tools_module.attr("mcp") = b["mcp_instance"];
            spec.attr("loader").attr("exec_module")(tools_module);
            return py::none();
        });
    }
    {
        mx::FnMeta meta;
        meta.name = "main";
        meta.module = modname;
        meta.doc = py::str("主函数");
        meta.globals = ns;
        meta.signature = mx::make_signature({});
        ns["main"] = mx::make_function(meta, [ns](py::args, py::kwargs) -> py::object {
            py::object args = launcher::config_from_argv(ns);
            py::object mcp_yml_path = ns["os"].attr("environ").attr("get")("MCP_YML_PATH", py::none());
            if (mcp_yml_path.is_none()) mcp_yml_path = args.attr("script").attr("replace")(".py", ".yaml");
            py::object mcp = ns["YAMLMCP"](py::arg("yaml_path") = mcp_yml_path);
            ns["load_tools_from_script"](args.attr("script"), mcp);
            launcher::run_http(mcp, args.attr("host"), args);
            return py::none();
        });
    }

    mx::run_main(ns, [&] { ns["main"](); });
}

}  // namespace

MX_MODULE_BODY("mirovex.cli.split_define_mcp_serve", body);
