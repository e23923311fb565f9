// The parser of API documents (module mirovex.core.tools.http_tool.parser),
// shared between its source files:
//   parser.cpp          the module body: the class and its functions
//   parser_openapi.cpp  the walk of an OpenAPI 3 document to bundles
//   parser_forms.cpp    the other document forms: YAML, Swagger, plugin
//                       manifests, and format detection
//   parser_types.cpp    the type mappings
//   parser_yaml.cpp     YAML input, with a bound on what its aliases expand to
//
// The parser works on the caller's own objects through the interpreter's
// protocols (subscription, membership, `get`, `items`), so every document
// shape gives the same exceptions a plain dict walk gives, and every write
// (generated operation ids, resolved schemas) lands in the caller's document.
// The class's methods call one another through the class attribute; when the
// attribute is still the method built here, the call stays in C++.
#pragma once

#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"

#include <array>
#include <map>

namespace mirovex_parser {

using mx::fail;
using mx::Param;
using mx::steal;
using mx::truth;
using mx::unpack2;

namespace py = pybind11;

// ---------------------------------------------------------------- object helpers

inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// `obj[key]`
inline py::object item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }

// `obj[key] = value`
inline void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) fail();
}

// `obj.get(key, default)`
inline py::object get(py::handle obj, py::handle key, py::handle default_) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) fail();
        return borrow(default_.ptr());
    }
    py::object method = steal(PyObject_GetAttrString(obj.ptr(), "get"));
    return steal(PyObject_CallFunctionObjArgs(method.ptr(), key.ptr(), default_.ptr(), nullptr));
}

inline bool is_none(py::handle o) { return o.ptr() == Py_None; }

// An iterator over `obj` (the interpreter's `iter`).
inline py::object iterate(py::handle obj) { return steal(PyObject_GetIter(obj.ptr())); }

// The next item of an iterator, or an empty handle at its end.
inline py::object next(py::handle it) {
    PyObject* v = PyIter_Next(it.ptr());
    if (!v) {
        if (PyErr_Occurred()) fail();
        return py::object();
    }
    return steal(v);
}

// Calls `fn(*args, **kwargs)`.
inline py::object call(py::handle fn, py::tuple args, py::dict kwargs) {
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// `value or {}`
inline py::object or_new_dict(py::handle value) {
    if (truth(value)) return borrow(value.ptr());
    return py::dict();
}

// Pauses the cyclic garbage collector while a document's bundles are built:
// the build makes tens of thousands of small objects and no cycles, and each
// collection it would trigger walks the whole (large) document just loaded.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// ---------------------------------------------------------------- parser state

enum Method : size_t {
    M_PARSE_OPENAPI,
    M_PARSE_REQUEST_BODY,
    M_PARSE_RESPONSES,
    M_RESOLVE_REFERENCE,
    M_GET_PROPERTY_TYPE_FLAG,
    M_GENERATE_OPERATION_ID,
    M_GET_TOOL_PARAMETER_TYPE,
    M_PARSE_YAML,
    M_PARSE_SWAGGER,
    M_PARSE_PLUGIN,
    M_AUTO_PARSE,
    M_COUNT
};

inline constexpr std::array<const char*, M_COUNT> kMethodNames = {
    "parse_openapi_to_tool_bundle",
    "_parse_request_body",
    "_parse_responses",
    "_resolve_reference",
    "_get_property_type_flag",
    "_generate_operation_id",
    "_get_tool_parameter_type",
    "parse_openapi_yaml_to_tool_bundle",
    "parse_swagger_to_openapi",
    "parse_openai_plugin_json_to_tool_bundle",
    "auto_parse_to_tool_bundle",
};

struct Keys {
    py::str info{"info"}, description{"description"}, servers{"servers"}, url{"url"}, paths{"paths"},
        parameters{"parameters"}, requestBody{"requestBody"}, operationId{"operationId"}, summary{"summary"},
        name{"name"}, required{"required"}, schema{"schema"}, default_{"default"}, type{"type"},
        ref{"$ref"}, content{"content"}, properties{"properties"}, responses{"responses"}, ok{"200"},
        path{"path"}, method{"method"}, operation{"operation"}, en_US{"en_US"}, zh_Hans{"zh_Hans"},
        label{"label"}, human_description{"human_description"}, form{"form"},
        llm_description{"llm_description"}, server_url{"server_url"}, operation_id{"operation_id"},
        returns{"returns"}, author{"author"}, icon{"icon"}, openapi{"openapi"}, extra_info{"extra_info"},
        warning{"warning"}, empty{""}, slash{"/"}, title{"title"}, version{"version"},
        definitions{"definitions"}, components{"components"}, schemas{"schemas"}, api{"api"}, items{"items"},
        get{"get"};
    std::array<py::str, 8> http_methods{py::str("get"),    py::str("post"), py::str("put"),
                                        py::str("delete"), py::str("patch"), py::str("head"),
                                        py::str("options"), py::str("trace")};
};

// The parser's state. The module namespace and the functions built here are
// held by the functions themselves (their kept list, where the collector sees
// them); the handles here are borrowed and valid while any of them runs.
struct Parser {
    py::handle ns;
    Keys k;
    std::array<py::handle, M_COUNT> originals;  // the functions built here
    py::object class_name{py::str("ApiBasedToolSchemaParser")};
    py::object safe_load;  // `yaml.safe_load`, as the module bound it

    // The type tables, rebuilt when ToolParameter.ToolParameterType is
    // another enumeration than the one they were built from.
    py::object tables_for;
    py::object tables_owner;          // the ToolParameter the enumeration was taken from
    unsigned int tables_version = 0;  // and its version then
    py::dict tool_type_table;      // OpenAPI type name -> member
    py::dict property_type_table;  // property type name -> member
    py::object string_member;

    // Module globals are looked up when used, as the interpreter does.
    py::object global(const char* name) {
        auto it = global_names.find(name);
        if (it == global_names.end()) it = global_names.emplace(name, py::str(name)).first;
        PyObject* v = PyDict_GetItemWithError(ns.ptr(), it->second.ptr());
        if (!v) {
            if (PyErr_Occurred()) fail();
            mx::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
        }
        return borrow(v);
    }
    std::map<std::string, py::str, std::less<>> global_names;
    std::array<py::str, M_COUNT> method_names;

    // `ApiBasedToolSchemaParser.<method>` as the class holds it now, when it
    // is no longer the function built here (patched); an empty handle while
    // it still is, and the call stays in C++.
    py::object sibling(Method m) const {
        PyObject* cls = PyDict_GetItemWithError(ns.ptr(), class_name.ptr());
        if (!cls) {
            if (PyErr_Occurred()) fail();
            mx::raise(PyExc_NameError, "name 'ApiBasedToolSchemaParser' is not defined");
        }
        return mx::patched(cls, method_names[m], originals[m]);
    }

    // Rebuilds the type tables when the enumeration was replaced.
    void refresh_tables();
};

using ParserPtr = std::shared_ptr<Parser>;

// ---------------------------------------------------------------- the methods
//
// Each method of the class has its C++ body (`parse_openapi`) and a caller
// (`call_parse_openapi`) that the other bodies use: it calls the class's
// attribute when that was patched, else the body.

// parser_types.cpp
py::object get_property_type_flag(Parser& p, py::handle type_str);
py::object get_tool_parameter_type(Parser& p, py::handle parameter);
py::object call_get_property_type_flag(Parser& p, py::handle type_str);
py::object call_get_tool_parameter_type(Parser& p, py::handle parameter);

// parser_openapi.cpp
py::object resolve_reference(Parser& p, py::handle ref, py::handle root);
py::object generate_operation_id(Parser& p, py::handle path, py::handle method);
py::object parse_request_body(Parser& p, py::handle interface, py::handle openapi);
py::object parse_responses(Parser& p, py::handle interface, py::handle openapi);
py::object parse_openapi(Parser& p, py::object openapi, py::object extra_info, py::object warning);
py::object call_parse_openapi(Parser& p, py::handle openapi, py::handle extra_info, py::handle warning);
// `extra_info=..., warning=...` for a sibling called through the class.
py::dict named(const Keys& k, py::handle extra_info, py::handle warning);

// parser_yaml.cpp
// A YAML text loaded as the module's `safe_load` loads it. While that is still
// `yaml.safe_load`, a text whose aliases expand beyond the budget is refused:
// `refused` then holds the reader's error that says so (not raised), and
// `value` is None.
struct YamlLoad {
    py::object value;
    py::object refused;
};
YamlLoad load_yaml(Parser& p, py::handle text);

// parser_forms.cpp
py::object parse_yaml(Parser& p, py::object yaml_text, py::object extra_info, py::object warning);
py::object parse_swagger(Parser& p, py::object swagger, py::object extra_info, py::object warning);
py::object parse_plugin(Parser& p, py::object json_str, py::object extra_info, py::object warning);
py::object auto_parse(Parser& p, py::object content, py::object extra_info, py::object warning);

}  // namespace mirovex_parser
