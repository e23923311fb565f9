// mirovex.core.tools.http_tool.tool_bundle: one operation of a web API as a tool.
#include "mirovex/core/tools/http_tool/tool_models.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace py = pybind11;

// Fills the module namespace `ns`: it first imports the typing names, pydantic's `BaseModel` and
// `ToolParameter`, then builds `ApiToolBundle` from them, so the imports must come before the
// class is made.
void body(py::dict ns) {
    mx::import_from(ns, "typing", {"Optional", "List", "Dict", "Any"});
    mx::import_from(ns, "pydantic", {"BaseModel"});
    mx::import_from(ns, "tool_entities", {"ToolParameter"}, 1);

    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object Optional = ns["Optional"];
    py::object List = ns["List"];
    py::object ToolParameter = ns["ToolParameter"];
    // The module name comes from the namespace's own `__name__` and is handed to `make_class`,
    // which ties the new class to this module.
    std::string module = py::str(ns["__name__"]).cast<std::string>();

    ns["ApiToolBundle"] = mx::make_class(
        "ApiToolBundle", py::make_tuple(ns["BaseModel"]), py::dict(),
        [&](py::object cls_ns) {
            cls_ns["__doc__"] =
                "\n    This class is used to store the schema information of an API based tool, \n"
                "    such as the URL, the method, the parameters, etc.\n    ";
            py::dict ann;
            ann["server_url"] = str_t;
            ann["method"] = str_t;
            ann["summary"] = Optional[str_t];
            ann["operation_id"] = str_t;
            ann["parameters"] = Optional[List[ToolParameter]];
            ann["returns"] = Optional[List[ToolParameter]];
            ann["author"] = str_t;
            ann["icon"] = Optional[str_t];
            ann["openapi"] = ns["Dict"][py::make_tuple(str_t, ns["Any"])];
            // Pydantic turns each annotated name into a model field. The five names given a
            // class-level value below become optional, while `server_url`, `method`,
            // `operation_id` and `openapi` have no default and so must be passed.
            cls_ns["__annotations__"] = ann;
            cls_ns["summary"] = py::none();
            cls_ns["parameters"] = py::none();
            cls_ns["returns"] = py::none();
            // `author` is annotated as a plain `str` but defaults to an empty string rather than
            // None.
            cls_ns["author"] = "";
            cls_ns["icon"] = py::none();
        },
        module);
    // This runs only after the class is stored in `ns`, so the finished class is what
    // `register_bundle` receives, together with `ToolParameter`.
    mirovex_models::register_bundle(ns["ApiToolBundle"], ToolParameter);
}

}  // namespace

MX_MODULE_BODY("mirovex.core.tools.http_tool.tool_bundle", body);
