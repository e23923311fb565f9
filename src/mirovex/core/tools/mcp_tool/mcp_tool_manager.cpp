// mirovex.core.tools.mcp_tool.mcp_tool_manager: MCPManager, an asynchronous
// facade over the tools of one FastMCP server.
#include "runtime/runtime.hpp"

namespace py = pybind11;
using mx::Param;
using mx::Task;

namespace {

// `func(**mapping)` with the interpreter's own rules for the unpacking: a
// non-mapping gives "<func>() argument after ** must be a mapping, not <type>".
py::object call_with_mapping(py::handle func, py::handle mapping) {
    py::dict kwargs;
    if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError) && !py::hasattr(mapping, "keys")) {
            PyErr_Clear();
            std::string where = py::str(py::getattr(func, "__qualname__", py::str("?"))).cast<std::string>();
            py::object mod = py::getattr(func, "__module__", py::none());
            if (py::isinstance<py::str>(mod) && mod.cast<std::string>() != "builtins")
                where = mod.cast<std::string>() + "." + where;
            mx::raise(PyExc_TypeError, where + "() argument after ** must be a mapping, not " +
                                           std::string(Py_TYPE(mapping.ptr())->tp_name));
        }
        throw py::error_already_set();
    }
    PyObject* r = PyObject_Call(func.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The interpreter's `key in container`.
bool contains(py::handle container, const char* key) {
    int r = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

using BoundImpl = std::function<py::object(py::dict)>;
using BoundTask = std::function<Task(py::dict)>;

struct ClassBuilder {
    py::object cls_ns;
    py::dict globals;
    std::string module;

    mx::FnMeta meta(const char* name, std::vector<Param>& params, py::object ret) const {
        mx::FnMeta m;
        m.name = name;
        m.qualname = std::string("MCPManager.") + name;
        m.module = module;
        m.globals = globals;
        params.insert(params.begin(), Param{"self", {}, {}});
        m.signature = mx::make_signature(params, ret);
        return m;
    }
    void def(const char* name, std::vector<Param> params, py::object ret, BoundImpl impl) {
        mx::FnMeta m = meta(name, params, ret);
        py::object sig = m.signature;
        cls_ns[name] = mx::make_function(m, [sig, impl](py::args a, py::kwargs k) -> py::object {
            return impl(mx::bind_arguments(sig, a, k));
        });
    }
    void def_async(const char* name, std::vector<Param> params, py::object ret, BoundTask impl) {
        mx::FnMeta m = meta(name, params, ret);
        py::object sig = m.signature;
        cls_ns[name] = mx::make_coroutine_function(m, [sig, impl](py::args a, py::kwargs k) -> Task {
            return impl(mx::bind_arguments(sig, a, k));
        });
    }
};

py::object make_manager_class(py::dict ns) {
    std::string module = py::str(ns["__name__"]).cast<std::string>();
    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object dict_t = builtins.attr("dict");
    py::object list_t = builtins.attr("list");
    py::object none = py::none();
    py::object Tool = ns["Tool"];
    py::object ToolInfo = ns["ToolInfo"];

    // The annotations are evaluated now, as a class body would.
    py::object or_ = py::module_::import("operator").attr("or_");
    py::object ann_server = ns["FastMCP"][ns["Any"]];
    py::object ann_infos = list_t[ToolInfo];
    py::object ann_tools = dict_t[py::make_tuple(str_t, Tool)];
    py::object ann_names = list_t[str_t];
    py::object ann_info_or_tool = or_(ToolInfo, Tool);
    py::object ann_opt_str = or_(str_t, none);
    py::object ann_transforms = or_(dict_t[py::make_tuple(str_t, ns["ArgTransform"])], none);

    // Module-level names are looked up when a method runs, like a global.
    py::dict g = ns;

    return mx::make_class(
        "MCPManager", py::tuple(), py::dict(),
        [&](py::object cls_ns) {
            ClassBuilder c{cls_ns, ns, module};

            c.def("__init__", {{"mcp", ann_server, {}}}, {}, [](py::dict b) -> py::object {
                b["self"].attr("mcp") = b["mcp"];
                return py::none();
            });

            c.def_async("inspect_tools", {}, ann_infos, [g](py::dict b) -> Task {
                py::object info = co_await g["inspect_fastmcp"](b["self"].attr("mcp"));
                co_return info.attr("tools");
            });

            c.def_async("restore_toolinfo", {{"tool_json", {}, {}}}, {}, [g](py::dict b) -> Task {
                co_return call_with_mapping(g["ToolInfo"], b["tool_json"]);
            });

            c.def_async("get_tools", {}, ann_tools, [](py::dict b) -> Task {
                py::object tools = co_await b["self"].attr("mcp").attr("get_tools")();
                co_return tools;
            });

            c.def_async("get_tools_names", {}, ann_names, [](py::dict b) -> Task {
                py::object tools = co_await b["self"].attr("get_tools")();
                co_return py::module_::import("builtins").attr("list")(tools.attr("keys")());
            });

            c.def_async("get_tool", {{"tool_name", str_t, {}}}, Tool, [](py::dict b) -> Task {
                py::object tool = co_await b["self"].attr("mcp").attr("get_tool")(b["tool_name"]);
                co_return tool;
            });

            c.def_async("get_tool_json", {{"tool", ann_info_or_tool, {}}}, dict_t, [](py::dict b) -> Task {
                co_return b["tool"].attr("model_dump")();
            });

            c.def_async("restore_tool", {{"tool_json", {}, {}}}, Tool, [g](py::dict b) -> Task {
                py::object tool_json = b["tool_json"];
                py::object cls;
                if (!contains(tool_json.attr("keys")(), "fn") &&
                    !contains(tool_json.attr("keys")(), "parent_tool"))
                    cls = g["Tool"];
                else if (contains(tool_json.attr("keys")(), "parent_tool"))
                    cls = g["TransformedTool"];
                else
                    cls = g["FunctionTool"];
                co_return call_with_mapping(cls, tool_json);
            });

            c.def_async("add_tool", {{"tool", Tool, {}}}, none, [](py::dict b) -> Task {
                b["self"].attr("mcp").attr("add_tool")(b["tool"]);
                co_return py::none();
            });

            std::vector<Param> derive = {{"new_name", ann_opt_str, none},
                                         {"new_description", {}, none},
                                         {"new_transform_args", ann_transforms, none}};

            std::vector<Param> p = derive;
            p.insert(p.begin(), Param{"old_tool", Tool, {}});
            c.def_async("create_tool_from_tool", p, Tool, [g](py::dict b) -> Task {
                co_return g["Tool"].attr("from_tool")(b["old_tool"], py::arg("name") = b["new_name"],
                                                      py::arg("description") = b["new_description"],
                                                      py::arg("transform_args") = b["new_transform_args"]);
            });

            p = derive;
            p.insert(p.begin(), Param{"old_tool_name", str_t, {}});
            c.def_async("change_tool", p, none, [g](py::dict b) -> Task {
                py::object self = b["self"];
                py::object old_tool = co_await self.attr("get_tool")(b["old_tool_name"]);
                py::object new_tool = g["Tool"].attr("from_tool")(
                    old_tool, py::arg("name") = b["new_name"], py::arg("description") = b["new_description"],
                    py::arg("transform_args") = b["new_transform_args"]);
                self.attr("mcp").attr("add_tool")(new_tool);
                co_return py::none();
            });
        },
        module);
}

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp.server.server", {"FastMCP"});
    // Needed at import, though the class uses none of their names.
    mx::import("mcp.server.fastmcp");
    mx::import("pydantic");
    mx::import("pydantic_core");
    mx::import_from(ns, "fastmcp.utilities.inspect", {"ToolInfo", "inspect_fastmcp"});
    mx::import_from(ns, "fastmcp.tools", {"Tool", "FunctionTool"});
    mx::import_from(ns, "fastmcp.tools.tool_transform", {"TransformedTool", "ArgTransform"});
    mx::import_from(ns, "typing", {"Any"});
    ns["MCPManager"] = make_manager_class(ns);
}

}  // namespace

MX_MODULE_BODY("mirovex.core.tools.mcp_tool.mcp_tool_manager", body);
