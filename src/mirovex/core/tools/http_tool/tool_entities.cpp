// mirovex.core.tools.http_tool.tool_entities: the data model of one parameter
// of an API tool (texts in two languages, select options, the parameter).
#include "mirovex/core/tools/http_tool/tool_models.hpp"
#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"

namespace {

using mx::builtin;

namespace py = pybind11;
using mx::Param;

// What the three class bodies share: the module namespace, `Field` and
// `Optional`.
struct Ctx {
    // The module namespace. The builders read earlier-built classes and imported names from it, so
    // it must already hold them when each builder runs.
    py::dict ns;
    std::string module;
    py::object typing;
    // Pydantic's `Field`, taken from the namespace after the import in `body`.
    py::object Field;

    // Wraps `Field(default, description=...)`. Passing `py::ellipsis()` as the default makes the
    // field required in pydantic, while `py::none()` makes it optional with a None default.
    py::object field(py::object default_, const char* description) const {
        return Field(default_, py::arg("description") = description);
    }
    // Builds `typing.Optional[t]`, so the field also accepts None.
    py::object optional(py::object t) const { return typing.attr("Optional")[t]; }
};

// class MultilingualText(BaseModel)
py::object make_multilingual_text(const Ctx& c) {
    py::object BaseModel = c.ns["BaseModel"];
    // The class, kept for the zero-argument super() of __init__ once it exists.
    py::dict state;
    state["cls"] = py::none();
    py::object cls = mx::make_class(
        "MultilingualText", py::make_tuple(BaseModel), py::dict(),
        [&](py::object ns) {
            ns["__doc__"] = "\n    Supports multiple languages with fallback to English.\n    ";
            py::dict ann;
            ann["zh_Hans"] = c.optional(builtin("str"));
            ann["en_US"] = builtin("str");
            ns["__annotations__"] = ann;
            ns["zh_Hans"] = py::none();

            mx::Builder methods(c.ns, "MultilingualText");
            // The signature is `self` plus `**data`, so only keyword fields are accepted. For
            // example, `MultilingualText(en_US="Hi")` works, while `MultilingualText("Hi")` fails
            // the count check below with a TypeError.
            ns["__init__"] = methods.unbound(
                mx::Def("__init__", {{"self", {}, {}}, {"data", {}, {}, mx::ParamKind::var_keyword}}).keep(state),
                [super_ = builtin("super"), init = py::str("__init__"), zh_name = py::str("zh_Hans"),
                 en_name = py::str("en_US")](py::handle kept, py::args a, py::kwargs k) -> py::object {
                    if (a.size() != 1)
                        mx::raise(PyExc_TypeError,
                                  "MultilingualText.__init__() takes 1 positional argument but " +
                                      std::to_string(a.size()) + " were given");
                    py::handle self = a[0];
                    // Resolves `super(MultilingualText, self).__init__` explicitly from the kept
                    // class, the same lookup a zero-argument `super()` would do.
                    py::object bound = super_(kept["cls"], self).attr(init);
                    // Calls the parent initializer with an empty positional tuple and the caller's
                    // keywords unchanged, so pydantic validates every field.
                    py::object r = py::reinterpret_steal<py::object>(PyObject_Call(bound.ptr(), py::tuple().ptr(), k.ptr()));
                    // A null result means a Python exception, for example a pydantic validation
                    // error for a missing `en_US`, is pending; it is re-raised here instead of
                    // being lost.
                    if (!r) throw py::error_already_set();
                    // English fallback: when `zh_Hans` is falsy, whether None or "", it takes the
                    // `en_US` value. With `en_US="Hi"` and no `zh_Hans`, the instance ends with
                    // both set to "Hi".
                    if (!mx::truth(self.attr(zh_name))) self.attr(zh_name) = self.attr(en_name);
                    return py::none();
                });

            // Returns a plain dict holding exactly the two language keys, read from the current
            // attributes, so it reflects the fallback above.
            ns["to_dict"] = methods.unbound(
                mx::Def("to_dict", {{"self", {}, {}}}, builtin("dict")),
                [](py::handle, py::args a, py::kwargs) -> py::object {
                    if (a.size() != 1)
                        mx::raise(PyExc_TypeError, "MultilingualText.to_dict() takes 1 positional argument");
                    py::object self = a[0];
                    py::dict d;
                    d["zh_Hans"] = self.attr("zh_Hans");
                    d["en_US"] = self.attr("en_US");
                    return d;
                });
        },
        c.module);
    state["cls"] = cls;
    return cls;
}

// class ToolParameterOption(BaseModel)
py::object make_tool_parameter_option(const Ctx& c) {
    py::object BaseModel = c.ns["BaseModel"];
    return mx::make_class(
        "ToolParameterOption", py::make_tuple(BaseModel), py::dict(),
        [&](py::object ns) {
            ns["__doc__"] = "Option for SELECT type parameters";
            py::dict ann;
            ann["value"] = builtin("str");
            // The label type is read from the namespace, so `MultilingualText` must be built
            // before this class.
            ann["label"] = c.ns["MultilingualText"];
            ns["__annotations__"] = ann;
            // The Ellipsis default makes both `value` and `label` required.
            ns["value"] = c.field(py::ellipsis(), "The value of the option");
            ns["label"] = c.field(py::ellipsis(), "The label of the option");

            // The validator body receives `cls` and the raw input. A value that is already a
            // string is returned unchanged; anything else is converted with `str`, so `5` becomes
            // "5".
            py::object fn = mx::Builder(c.ns, "ToolParameterOption").unbound(
                mx::Def("transform_id_to_str", {{"cls", {}, {}}, {"value", {}, {}}}, builtin("str"),
                        py::str("Convert value to string if needed")),
                [](py::handle, py::args a, py::kwargs) -> py::object {
                    if (a.size() != 2)
                        mx::raise(PyExc_TypeError, "transform_id_to_str() takes 2 positional arguments");
                    py::object value = a[1];
                    if (PyUnicode_Check(value.ptr())) return value;
                    return py::str(value);
                });
            // The function is wrapped in `classmethod` first and `field_validator` is applied to
            // that result. Mode "before" runs it ahead of the `str` type check, so non-string ids
            // are converted instead of rejected.
            ns["transform_id_to_str"] =
                c.ns["field_validator"]("value", py::arg("mode") = "before")(builtin("classmethod")(fn));
        },
        c.module);
}

const char* kSimpleInstanceDoc =
    "Create a simple tool parameter.\n"
    "\n"
    "        Args:\n"
    "            name: The name of the parameter\n"
    "            llm_description: The description presented to the LLM\n"
    "            param_type: The type of the parameter\n"
    "            required: If the parameter is required\n"
    "            options: The options of the parameter (for SELECT type)\n"
    "\n"
    "        Returns:\n"
    "            A new ToolParameter instance\n"
    "        ";

// class ToolParameter(BaseModel) with its nested enumerations.
py::object make_tool_parameter(const Ctx& c) {
    py::object BaseModel = c.ns["BaseModel"];
    py::object Enum = c.ns["Enum"];
    py::object MultilingualText = c.ns["MultilingualText"];
    py::object ToolParameterOption = c.ns["ToolParameterOption"];
    py::object typing = c.typing;
    return mx::make_class(
        "ToolParameter", py::make_tuple(BaseModel), py::dict(),
        [&](py::object ns) {
            ns["__doc__"] = "Defines a parameter for a tool";

            // Mixing `str` into the enum makes each member also a string, so
            // `ToolParameterType.FILE == "file"` holds and `ToolParameterType("secret-input")`
            // gives `SECRET_INPUT`. The qualified name nests it under `ToolParameter`.
            py::object ParamType = mx::make_class(
                "ToolParameterType", py::make_tuple(builtin("str"), Enum), py::dict(),
                [](py::object e) {
                    e["__doc__"] = "Supported parameter types";
                    e["STRING"] = "string";
                    e["NUMBER"] = "number";
                    e["BOOLEAN"] = "boolean";
                    e["SELECT"] = "select";
                    e["SECRET_INPUT"] = "secret-input";
                    e["FILE"] = "file";
                    e["INT"] = "int";
                    e["BOOL"] = "bool";
                    e["FLOAT"] = "float";
                },
                c.module, "ToolParameter.ToolParameterType");
            ns["ToolParameterType"] = ParamType;

            // This enum has no `str` mix-in, so its members are looked up by value, as in
            // `ToolParameterForm("llm")`, but do not compare equal to plain strings.
            py::object ParamForm = mx::make_class(
                "ToolParameterForm", py::make_tuple(Enum), py::dict(),
                [](py::object e) {
                    e["__doc__"] = "When the parameter value should be provided";
                    e["SCHEMA"] = "schema";
                    e["FORM"] = "form";
                    e["LLM"] = "llm";
                },
                c.module, "ToolParameter.ToolParameterForm");
            ns["ToolParameterForm"] = ParamForm;

            py::object str_t = builtin("str");
            py::object float_t = builtin("float");
            py::object int_t = builtin("int");
            py::dict ann;
            ann["name"] = str_t;
            ann["label"] = MultilingualText;
            ann["human_description"] = c.optional(MultilingualText);
            ann["placeholder"] = c.optional(MultilingualText);
            ann["type"] = ParamType;
            ann["form"] = ParamForm;
            ann["llm_description"] = c.optional(str_t);
            ann["required"] = builtin("bool");
            // The default may be a float, int or string; min and max below accept only numbers.
            ann["default"] = c.optional(typing.attr("Union")[py::make_tuple(float_t, int_t, str_t)]);
            ann["min"] = c.optional(typing.attr("Union")[py::make_tuple(float_t, int_t)]);
            ann["max"] = c.optional(typing.attr("Union")[py::make_tuple(float_t, int_t)]);
            ann["options"] = c.optional(typing.attr("List")[ToolParameterOption]);
            ns["__annotations__"] = ann;

            // Ellipsis makes `name`, `label`, `type` and `form` required. Every other field has a
            // None or False default.
            ns["name"] = c.field(py::ellipsis(), "The name of the parameter");
            ns["label"] = c.field(py::ellipsis(), "The label presented to the user");
            ns["human_description"] = c.field(py::none(), "The description presented to the user");
            ns["placeholder"] = c.field(py::none(), "The placeholder presented to the user");
            ns["type"] = c.field(py::ellipsis(), "The type of the parameter");
            ns["form"] = c.field(py::ellipsis(), "The form of the parameter, schema/form/llm");
            // These plain class-level values act as pydantic defaults without a description.
            ns["llm_description"] = py::none();
            ns["required"] = py::bool_(false);
            ns["default"] = py::none();
            ns["min"] = py::none();
            ns["max"] = py::none();
            ns["options"] = py::none();

            // The two model classes are kept for the body.
            py::object fn = mx::Builder(c.ns, "ToolParameter").method(
                mx::Def("get_simple_instance",
                        {{"cls", {}, {}},
                         {"name", str_t, {}},
                         {"llm_description", str_t, {}},
                         {"param_type", ParamType, {}},
                         {"required", builtin("bool"), {}},
                         {"options", c.optional(typing.attr("List")[str_t]), py::none()}},
                        py::str("ToolParameter"), py::str(kSimpleInstanceDoc))
                    .keep({{"MultilingualText", MultilingualText}, {"ToolParameterOption", ToolParameterOption}}),
                [](mx::Bound& b) -> py::object {
                    // The two model classes come from the values stored by `.keep` rather than
                    // from the namespace at call time.
                    py::object MultilingualText = b.kept["MultilingualText"];
                    py::object ToolParameterOption = b.kept["ToolParameterOption"];
                    const py::object& cls = b["cls"];
                    const py::object& options = b["options"];
                    py::object option_list = py::none();
                    // Falsy options, either None or an empty list, leave `options` as None.
                    // Otherwise each string becomes one option whose value and both label
                    // languages are that string: ["a", "b"] gives two options, the first with
                    // value "a" and label en_US="a", zh_Hans="a".
                    if (mx::truth(options)) {
                        py::list built;
                        for (py::handle o : options) {
                            py::object label = MultilingualText(py::arg("en_US") = o, py::arg("zh_Hans") = o);
                            built.append(ToolParameterOption(py::arg("value") = o, py::arg("label") = label));
                        }
                        option_list = std::move(built);
                    }
                    // The label and human description are empty in both languages. The
                    // initializer's fallback would copy "" into `zh_Hans` anyway.
                    py::object label = MultilingualText(py::arg("en_US") = "", py::arg("zh_Hans") = "");
                    py::object human = MultilingualText(py::arg("en_US") = "", py::arg("zh_Hans") = "");
                    // `cls` is the class the method is called on, so a subclass call builds a
                    // subclass instance. The form is always `LLM`, taken from that class's nested
                    // enum.
                    return cls(py::arg("name") = b["name"], py::arg("label") = label,
                               py::arg("human_description") = human, py::arg("type") = b["param_type"],
                               py::arg("form") = cls.attr("ToolParameterForm").attr("LLM"),
                               py::arg("llm_description") = b["llm_description"],
                               py::arg("required") = b["required"], py::arg("options") = option_list);
                });
            // Wrapping in `classmethod` makes Python pass the class as `cls`.
            ns["get_simple_instance"] = builtin("classmethod")(fn);
        },
        c.module);
}

void body(py::dict ns) {
    mx::import_from(ns, "enum", {"Enum"});
    mx::import_from(ns, "typing", {"Optional", "Union", "List"});
    mx::import_from(ns, "pydantic", {"BaseModel", "Field", "field_validator"});

    Ctx c;
    c.ns = ns;
    c.module = py::str(ns["__name__"]).cast<std::string>();
    // The `typing` module itself is kept so the builders can subscript `Optional`, `Union` and
    // `List` without relying on the namespace.
    c.typing = py::module_::import("typing");
    c.Field = ns["Field"];

    // The order matters: `ToolParameterOption` reads `MultilingualText` from `ns`, and
    // `ToolParameter` reads both, so each class must be stored before the next builder runs.
    ns["MultilingualText"] = make_multilingual_text(c);
    ns["ToolParameterOption"] = make_tool_parameter_option(c);
    ns["ToolParameter"] = make_tool_parameter(c);
    // Registration happens only after all three classes are in the namespace.
    mirovex_models::register_entities(ns["MultilingualText"], ns["ToolParameter"]);
}

}  // namespace

MX_MODULE_BODY("mirovex.core.tools.http_tool.tool_entities", body);
