// mirovex.core.tools.mcp_tool.mcp_tool_manager: MCPManager, an asynchronous
// facade over the tools of one FastMCP server.
#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"

namespace py = pybind11;
using mx::Param;
using mx::Task;

namespace {

// `func(**mapping)` with the interpreter's own rules for the unpacking: a
// non-mapping gives "<func>() argument after ** must be a mapping, not <type>".
py::object call_with_mapping(py::handle func, py::handle mapping) {
    // PyDict_Merge with override set copies every item of the mapping into a fresh dict; for an
    // object that is not a dict it reads the keys through keys() and each value through indexing.
    py::dict kwargs;
    if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) {
        // The message is rewritten only when the object really has no keys attribute; an
        // AttributeError raised from inside a real mapping's keys() or __getitem__ is not
        // rewritten.
        if (PyErr_ExceptionMatches(PyExc_AttributeError) && !py::hasattr(mapping, "keys")) {
            PyErr_Clear();
            mx::raise(PyExc_TypeError, mx::compose({mx::call_name(func), " argument after ** must be a mapping, not ",
                                                    Py_TYPE(mapping.ptr())->tp_name}));
        }
        // Every other failure of the copy, such as an error raised by the mapping's own methods,
        // passes through unchanged.
        throw py::error_already_set();
    }
    // An empty positional tuple means each entry of the mapping reaches func as a keyword
    // argument.
    PyObject* r = PyObject_Call(func.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    // PyObject_Call returned a new reference, which the py::object now owns.
    return py::reinterpret_steal<py::object>(r);
}

// `key in tool_json.keys()`
bool has_key(py::handle tool_json, const char* key) { return mx::contains(tool_json.attr("keys")(), py::str(key)); }

// Reads Tool, ToolInfo, FastMCP, Any and ArgTransform from ns, so body must bind them first; a
// missing name raises KeyError here, before any class exists.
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
    // FastMCP[Any] subscripts the server class the way the annotation text would; each ann_ object
    // becomes a parameter or return annotation in the built signatures.
    py::object ann_server = ns["FastMCP"][ns["Any"]];
    py::object ann_infos = list_t[ToolInfo];
    py::object ann_tools = dict_t[py::make_tuple(str_t, Tool)];
    py::object ann_names = list_t[str_t];
    // operator.or_ builds the same union object as writing ToolInfo | Tool.
    py::object ann_info_or_tool = or_(ToolInfo, Tool);
    py::object ann_opt_str = or_(str_t, none);
    py::object ann_transforms = or_(dict_t[py::make_tuple(str_t, ns["ArgTransform"])], none);

    // Module-level names are looked up when a method runs, like a global: the
    // methods that use them keep the namespace.
    mx::Builder methods(ns, "MCPManager");
    // Each method's parameter list starts with an unannotated self that has no default, so the
    // instance binds as the first positional argument.
    auto with_self = [](std::vector<Param> params) {
        params.insert(params.begin(), Param{"self", {}, {}});
        return params;
    };

    return mx::make_class(
        "MCPManager", py::tuple(), py::dict(),
        [&](py::object cls_ns) {
            // The server is stored on self.mcp, and every other method reaches it only through
            // that attribute.
            cls_ns["__init__"] = methods.method(mx::Def("__init__", with_self({{"mcp", ann_server, {}}}), {}), [](mx::Bound& a) -> py::object {
                a["self"].attr("mcp") = a["mcp"];
                return py::none();
            });

            // keep(ns) makes a.kept the module namespace, so inspect_fastmcp is looked up on each
            // call rather than captured once.
            cls_ns["inspect_tools"] = methods.coroutine(mx::Def("inspect_tools", with_self({}), ann_infos).keep(ns), [](mx::Bound a) -> Task {
                py::object info = co_await a.kept["inspect_fastmcp"](a["self"].attr("mcp"));
                co_return info.attr("tools");
            });

            // A coroutine even though nothing is awaited: it builds a ToolInfo with each key of
            // tool_json passed as a keyword.
            cls_ns["restore_toolinfo"] = methods.coroutine(mx::Def("restore_toolinfo", with_self({{"tool_json", {}, {}}}), {}).keep(ns), [](mx::Bound a) -> Task {
                co_return call_with_mapping(a.kept["ToolInfo"], a["tool_json"]);
            });

            cls_ns["get_tools"] = methods.coroutine(mx::Def("get_tools", with_self({}), ann_tools), [](mx::Bound a) -> Task {
                py::object tools = co_await a["self"].attr("mcp").attr("get_tools")();
                co_return tools;
            });

            cls_ns["get_tools_names"] = methods.coroutine(mx::Def("get_tools_names", with_self({}), ann_names), [](mx::Bound a) -> Task {
                // Goes through self.get_tools rather than the server, so overriding get_tools on
                // the instance or a subclass also changes the names listed.
                py::object tools = co_await a["self"].attr("get_tools")();
                // The names come back as a list in the order the tools dict yields its keys.
                co_return py::module_::import("builtins").attr("list")(tools.attr("keys")());
            });

            cls_ns["get_tool"] = methods.coroutine(mx::Def("get_tool", with_self({{"tool_name", str_t, {}}}), Tool), [](mx::Bound a) -> Task {
                py::object tool = co_await a["self"].attr("mcp").attr("get_tool")(a["tool_name"]);
                co_return tool;
            });

            // Both accepted types are turned into a dict by their own model_dump, called with no
            // options.
            cls_ns["get_tool_json"] = methods.coroutine(mx::Def("get_tool_json", with_self({{"tool", ann_info_or_tool, {}}}), dict_t), [](mx::Bound a) -> Task {
                co_return a["tool"].attr("model_dump")();
            });

            cls_ns["restore_tool"] = methods.coroutine(mx::Def("restore_tool", with_self({{"tool_json", {}, {}}}), Tool).keep(ns), [](mx::Bound a) -> Task {
                py::object tool_json = a["tool_json"];
                py::object cls;
                // The class is chosen by key: without fn or parent_tool it is Tool, with
                // parent_tool it is TransformedTool even when fn is present too, and with fn alone
                // it is FunctionTool. For example, {"name": "x", "fn": f} gives
                // FunctionTool(name="x", fn=f).
                if (!has_key(tool_json, "fn") && !has_key(tool_json, "parent_tool"))
                    cls = a.kept["Tool"];
                else if (has_key(tool_json, "parent_tool"))
                    cls = a.kept["TransformedTool"];
                else
                    cls = a.kept["FunctionTool"];
                co_return call_with_mapping(cls, tool_json);
            });

            // The server's add_tool is called without awaiting; its result is dropped and None is
            // returned.
            cls_ns["add_tool"] = methods.coroutine(mx::Def("add_tool", with_self({{"tool", Tool, {}}}), none), [](mx::Bound a) -> Task {
                a["self"].attr("mcp").attr("add_tool")(a["tool"]);
                co_return py::none();
            });

            // These three optional parameters, each defaulting to None, follow the first parameter
            // of both create_tool_from_tool and change_tool.
            std::vector<Param> derive = {{"new_name", ann_opt_str, none},
                                         {"new_description", {}, none},
                                         {"new_transform_args", ann_transforms, none}};

            // A copy is taken, so derive stays unchanged for the second method.
            std::vector<Param> p = derive;
            p.insert(p.begin(), Param{"old_tool", Tool, {}});
            cls_ns["create_tool_from_tool"] = methods.coroutine(mx::Def("create_tool_from_tool", with_self(p), Tool).keep(ns), [](mx::Bound a) -> Task {
                // The new_ values go to Tool.from_tool as name, description and transform_args,
                // and None is passed through as it is.
                co_return a.kept["Tool"].attr("from_tool")(a["old_tool"], py::arg("name") = a["new_name"],
                                                      py::arg("description") = a["new_description"],
                                                      py::arg("transform_args") = a["new_transform_args"]);
            });

            p = derive;
            p.insert(p.begin(), Param{"old_tool_name", str_t, {}});
            // Fetches the old tool through self.get_tool, derives a new one and adds it to the
            // server; the old tool is not removed here.
            cls_ns["change_tool"] = methods.coroutine(mx::Def("change_tool", with_self(p), none).keep(ns), [](mx::Bound a) -> Task {
                py::object self = a["self"];
                py::object old_tool = co_await self.attr("get_tool")(a["old_tool_name"]);
                py::object new_tool = a.kept["Tool"].attr("from_tool")(
                    old_tool, py::arg("name") = a["new_name"], py::arg("description") = a["new_description"],
                    py::arg("transform_args") = a["new_transform_args"]);
                self.attr("mcp").attr("add_tool")(new_tool);
                co_return py::none();
            });
        },
        module);
}

// Runs when the module is imported, and the imports run in the order written.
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
    // The class is built last, once every name it reads from ns is bound.
    ns["MCPManager"] = make_manager_class(ns);
}

}  // namespace

MX_MODULE_BODY("mirovex.core.tools.mcp_tool.mcp_tool_manager", body);
