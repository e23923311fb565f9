// mirovex.core.tools.http_tool.parser: API documents (OpenAPI 3 mappings, JSON
// or YAML text, Swagger-style documents, plugin manifests) to ApiToolBundles.
//
// The parser works on the caller's own objects through the interpreter's
// protocols (subscription, membership, `get`, `items`), so every document
// shape gives the same exceptions a plain dict walk gives, and every write
// (generated operation ids, resolved schemas) lands in the caller's document.
// The class's methods call one another through the class attribute; when the
// attribute is still the method built here, the call stays in C++.
#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"

#include <array>
#include <map>

namespace {

using mx::truth;
using mx::steal;
using mx::fail;

namespace py = pybind11;
using mx::Param;

// ---------------------------------------------------------------- object helpers

py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// `obj[key]`
py::object item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }

// `obj[key] = value`
void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) fail();
}

// `obj.get(key, default)`
py::object get(py::handle obj, py::handle key, py::handle default_) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) fail();
        return borrow(default_.ptr());
    }
    py::object method = steal(PyObject_GetAttrString(obj.ptr(), "get"));
    return steal(PyObject_CallFunctionObjArgs(method.ptr(), key.ptr(), default_.ptr(), nullptr));
}

bool is_none(py::handle o) { return o.ptr() == Py_None; }

// An iterator over `obj` (the interpreter's `iter`).
py::object iterate(py::handle obj) { return steal(PyObject_GetIter(obj.ptr())); }

// The next item of an iterator, or an empty handle at its end.
py::object next(py::handle it) {
    PyObject* v = PyIter_Next(it.ptr());
    if (!v) {
        if (PyErr_Occurred()) fail();
        return py::object();
    }
    return steal(v);
}

// `a, b = pair`
void unpack2(py::handle pair, py::object& a, py::object& b) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
        a = borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
        b = borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
        return;
    }
    PyObject* it = PyObject_GetIter(pair.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            mx::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(pair.ptr())->tp_name +
                                           " object");
        }
        fail();
    }
    py::object iter = steal(it);
    py::object values[2];
    for (int i = 0; i < 2; ++i) {
        values[i] = next(iter);
        if (!values[i])
            mx::raise(PyExc_ValueError,
                      "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
    if (next(iter)) mx::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    a = values[0];
    b = values[1];
}

// Calls `fn(*args, **kwargs)`.
py::object call(py::handle fn, py::tuple args, py::dict kwargs) {
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// `value or {}`
py::object or_new_dict(py::handle value) {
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

constexpr std::array<const char*, M_COUNT> kMethodNames = {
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

    // The type tables, rebuilt when the module's ToolParameter is replaced.
    py::object tables_for;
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

    // `ApiBasedToolSchemaParser.<method>` as the class holds it now; empty
    // handle when it is still the function built here.
    py::object sibling(Method m) const {
        PyObject* cls = PyDict_GetItemWithError(ns.ptr(), class_name.ptr());
        if (!cls) {
            if (PyErr_Occurred()) fail();
            mx::raise(PyExc_NameError, "name 'ApiBasedToolSchemaParser' is not defined");
        }
        py::object fn = steal(PyObject_GetAttr(cls, method_names[m].ptr()));
        if (fn.is(originals[m])) return py::object();
        return fn;
    }

    void refresh_tables() {
        py::object tp = global("ToolParameter");
        if (tables_for && tables_for.is(tp)) return;
        py::object t = tp.attr("ToolParameterType");
        py::dict a, b;
        a["integer"] = t.attr("NUMBER");
        a["number"] = t.attr("NUMBER");
        a["boolean"] = t.attr("BOOLEAN");
        a["string"] = t.attr("STRING");
        b["int"] = t.attr("INT");
        b["bool"] = t.attr("BOOL");
        b["number"] = t.attr("NUMBER");
        b["float"] = t.attr("FLOAT");
        b["string"] = t.attr("STRING");
        tool_type_table = a;
        property_type_table = b;
        string_member = t.attr("STRING");
        tables_for = tp;
    }
};

using ParserPtr = std::shared_ptr<Parser>;

// ---------------------------------------------------------------- type mappings

py::object get_property_type_flag(Parser& p, py::handle type_str) {
    p.refresh_tables();
    PyObject* v = PyDict_GetItemWithError(p.property_type_table.ptr(), type_str.ptr());
    if (v) return borrow(v);
    if (PyErr_Occurred()) fail();
    return p.string_member;
}

py::object get_tool_parameter_type(Parser& p, py::handle parameter) {
    p.refresh_tables();
    if (!truth(parameter)) return py::none();  // an empty mapping holds no type
    py::object typ = py::none();
    if (mx::contains(parameter, p.k.type)) {
        typ = item(parameter, p.k.type);
    } else if (mx::contains(parameter, p.k.schema)) {
        py::object schema = item(parameter, p.k.schema);
        if (mx::contains(schema, p.k.type)) typ = item(schema, p.k.type);
    }
    PyObject* v = PyDict_GetItemWithError(p.tool_type_table.ptr(), typ.ptr());
    if (v) return borrow(v);
    if (PyErr_Occurred()) fail();
    return py::none();
}

py::object call_get_property_type_flag(Parser& p, py::handle type_str) {
    if (py::object fn = p.sibling(M_GET_PROPERTY_TYPE_FLAG)) return fn(type_str);
    return get_property_type_flag(p, type_str);
}

py::object call_get_tool_parameter_type(Parser& p, py::handle parameter) {
    if (py::object fn = p.sibling(M_GET_TOOL_PARAMETER_TYPE)) return fn(parameter);
    return get_tool_parameter_type(p, parameter);
}

// ---------------------------------------------------------------- references and ids

py::object resolve_reference(Parser& p, py::handle ref, py::handle root) {
    py::object pieces = steal(PyObject_CallMethodObjArgs(ref.ptr(), py::str("split").ptr(), p.k.slash.ptr(), nullptr));
    py::object rest = steal(PySequence_GetSlice(pieces.ptr(), 1, PY_SSIZE_T_MAX));
    py::object node = borrow(root.ptr());
    py::object it = iterate(rest);
    while (py::object piece = next(it)) node = item(node, piece);
    return node;
}

py::object call_resolve_reference(Parser& p, py::handle ref, py::handle root) {
    if (py::object fn = p.sibling(M_RESOLVE_REFERENCE)) return fn(ref, root);
    return resolve_reference(p, ref, root);
}

py::object generate_operation_id(Parser& p, py::handle path_in, py::handle method) {
    py::object path = borrow(path_in.ptr());
    if (truth(path.attr("startswith")(p.k.slash))) path = steal(PySequence_GetSlice(path.ptr(), 1, PY_SSIZE_T_MAX));
    path = p.global("re").attr("sub")("[^a-zA-Z0-9_-]", "", path);
    if (!truth(path)) path = py::str(p.global("uuid").attr("uuid4")());
    return mx::compose({path, "_", method});
}

py::object call_generate_operation_id(Parser& p, py::handle path, py::handle method) {
    if (py::object fn = p.sibling(M_GENERATE_OPERATION_ID)) return fn(path, method);
    return generate_operation_id(p, path, method);
}

// ---------------------------------------------------------------- parameters

// A `default` the parameter model cannot hold (a list or a mapping) travels as
// its JSON text.
py::object model_default(Parser& p, py::object value) {
    if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) return p.global("json_dumps")(value);
    return value;
}

py::object multilingual(py::handle cls, py::handle en, py::handle zh, const Keys& k) {
    py::dict kw;
    kw[k.en_US] = en;
    kw[k.zh_Hans] = zh;
    return call(cls, py::tuple(), kw);
}

// One ToolParameter per property of every media type's schema under `content`,
// resolving a schema reference into `store_at(content_type)`.
template <class Store>
void parse_media_types(Parser& p, py::handle content_map, py::handle openapi, bool body, py::list& out,
                       Store store_at) {
    const Keys& k = p.k;
    py::object items_it = iterate(steal(PyObject_CallMethodNoArgs(content_map.ptr(), p.k.items.ptr())));
    while (py::object pair = next(items_it)) {
        py::object content_type, content;
        unpack2(pair, content_type, content);
        if (!mx::contains(content, k.schema)) continue;
        py::object schema = item(content, k.schema);
        if (mx::contains(schema, k.ref)) {
            py::object root = call_resolve_reference(p, item(schema, k.ref), openapi);
            set_item(store_at(content_type), k.schema, root);
        }
        py::object body_schema = item(content, k.schema);
        py::list empty_list;
        py::dict empty_dict;
        py::object required = get(body_schema, k.required, empty_list);
        py::object properties = get(body_schema, k.properties, empty_dict);

        py::object MultilingualText = p.global("MultilingualText");
        py::object ToolParameter = p.global("ToolParameter");
        py::object llm_form = ToolParameter.attr("ToolParameterForm").attr("LLM");
        py::object string_type = ToolParameter.attr("ToolParameterType").attr("STRING");

        py::object prop_it = iterate(steal(PyObject_CallMethodNoArgs(properties.ptr(), k.items.ptr())));
        while (py::object prop = next(prop_it)) {
            py::object name, property_def;
            unpack2(prop, name, property_def);
            py::object type_flag =
                body ? call_get_property_type_flag(p, get(property_def, k.type, py::none())) : string_type;
            py::dict kw;
            kw[k.name] = name;
            kw[k.label] = multilingual(MultilingualText, name, name, k);
            py::object en = get(property_def, k.description, k.empty);
            py::object zh = get(property_def, k.description, k.empty);
            kw[k.human_description] = multilingual(MultilingualText, en, zh, k);
            kw[k.type] = type_flag;
            kw[k.required] = py::bool_(mx::contains(required, name));
            kw[k.form] = llm_form;
            kw[k.llm_description] = get(property_def, k.description, k.empty);
            kw[k.default_] = model_default(p, get(property_def, k.default_, py::none()));
            py::object tool_param = call(ToolParameter, py::tuple(), kw);
            py::object typ = call_get_tool_parameter_type(p, property_def);
            if (truth(typ)) tool_param.attr(k.type) = typ;
            out.append(tool_param);
        }
    }
}

py::object parse_request_body(Parser& p, py::handle interface, py::handle openapi) {
    const Keys& k = p.k;
    py::list parameters;
    py::object request_body = item(item(interface, k.operation), k.requestBody);
    if (!mx::contains(request_body, k.content)) return py::list();
    py::object content_map = item(request_body, k.content);
    parse_media_types(p, content_map, openapi, true, parameters, [&](py::handle content_type) {
        return item(item(item(item(interface, k.operation), k.requestBody), k.content), content_type);
    });
    return parameters;
}

py::object parse_responses(Parser& p, py::handle interface, py::handle openapi) {
    const Keys& k = p.k;
    py::list returns;
    py::object operation = item(interface, k.operation);
    if (!mx::contains(operation, k.responses)) return py::list();
    py::object responses = item(operation, k.responses);
    if (!mx::contains(responses, k.ok)) return py::list();
    py::object ok = item(responses, k.ok);
    if (!mx::contains(ok, k.content)) return py::list();
    py::object content_map = item(ok, k.content);
    parse_media_types(p, content_map, openapi, false, returns, [&](py::handle content_type) {
        return item(item(item(item(item(interface, k.operation), k.responses), k.ok), k.content), content_type);
    });
    return returns;
}

py::object call_parse_request_body(Parser& p, py::handle interface, py::handle openapi) {
    if (py::object fn = p.sibling(M_PARSE_REQUEST_BODY)) return fn(interface, openapi);
    return parse_request_body(p, interface, openapi);
}

py::object call_parse_responses(Parser& p, py::handle interface, py::handle openapi) {
    if (py::object fn = p.sibling(M_PARSE_RESPONSES)) return fn(interface, openapi);
    return parse_responses(p, interface, openapi);
}

// One ToolParameter for one object of an operation's `parameters` list.
py::object operation_parameter(Parser& p, py::handle parameter, py::handle MultilingualText,
                               py::handle ToolParameter, py::handle string_type, py::handle llm_form) {
    const Keys& k = p.k;
    py::dict kw;
    kw[k.name] = item(parameter, k.name);
    {
        py::object en = item(parameter, k.name);
        py::object zh = item(parameter, k.name);
        kw[k.label] = multilingual(MultilingualText, en, zh, k);
    }
    {
        py::object en = get(parameter, k.description, k.empty);
        py::object zh = get(parameter, k.description, k.empty);
        kw[k.human_description] = multilingual(MultilingualText, en, zh, k);
    }
    kw[k.type] = string_type;
    kw[k.required] = get(parameter, k.required, Py_False);
    kw[k.form] = llm_form;
    kw[k.llm_description] = get(parameter, k.description, py::none());
    py::object default_ = py::none();
    if (mx::contains(parameter, k.schema) && mx::contains(item(parameter, k.schema), k.default_))
        default_ = model_default(p, item(item(parameter, k.schema), k.default_));
    kw[k.default_] = default_;
    return call(ToolParameter, py::tuple(), kw);
}

py::object parse_openapi(Parser& p, py::object openapi, py::object extra_info, py::object warning) {
    const Keys& k = p.k;
    CollectorPause pause;
    warning = or_new_dict(warning);
    extra_info = or_new_dict(extra_info);

    set_item(extra_info, k.description, get(item(openapi, k.info), k.description, k.empty));
    Py_ssize_t n_servers = PyObject_Length(item(openapi, k.servers).ptr());
    if (n_servers < 0) fail();
    if (n_servers == 0) mx::raise(PyExc_ValueError, "No server found in the OpenAPI specification.");
    py::object server_url = item(item(item(openapi, k.servers), py::int_(0)), k.url);

    // Every operation record first, then the bundles.
    py::list interfaces;
    py::object paths_it = iterate(steal(PyObject_CallMethodNoArgs(item(openapi, k.paths).ptr(), k.items.ptr())));
    while (py::object pair = next(paths_it)) {
        py::object path, path_item;
        unpack2(pair, path, path_item);
        for (const py::str& method : k.http_methods) {
            if (!mx::contains(path_item, method)) continue;
            py::dict record;
            record[k.path] = path;
            record[k.method] = method;
            record[k.operation] = item(path_item, method);
            interfaces.append(record);
        }
    }

    py::list bundles;
    for (py::handle interface : interfaces) {
        py::object operation = item(interface, k.operation);
        py::list parameters;
        if (mx::contains(operation, k.parameters)) {
            py::object MultilingualText = p.global("MultilingualText");
            py::object ToolParameter = p.global("ToolParameter");
            py::object string_type = ToolParameter.attr("ToolParameterType").attr("STRING");
            py::object llm_form = ToolParameter.attr("ToolParameterForm").attr("LLM");
            py::object plist = item(operation, k.parameters);
            py::object it = iterate(plist);
            Py_ssize_t index = 0;
            while (py::object parameter = next(it)) {
                // A reference object stands for the parameter it points at; the
                // target replaces it in the document, as resolved body schemas do.
                if (mx::contains(parameter, k.ref)) {
                    parameter = call_resolve_reference(p, item(parameter, k.ref), openapi);
                    if (PyList_Check(plist.ptr()) && index < PyList_GET_SIZE(plist.ptr()))
                        set_item(plist, py::int_(index), parameter);
                }
                py::object tool_parameter =
                    operation_parameter(p, parameter, MultilingualText, ToolParameter, string_type, llm_form);
                py::object typ = call_get_tool_parameter_type(p, parameter);
                if (truth(typ)) tool_parameter.attr(k.type) = typ;
                parameters.append(tool_parameter);
                ++index;
            }
        }
        if (mx::contains(operation, k.requestBody)) {
            py::object body = call_parse_request_body(p, interface, openapi);
            parameters.attr("extend")(body);
        }
        py::object returns = call_parse_responses(p, interface, openapi);

        py::dict counts;
        for (py::handle tp : parameters) {
            py::object name = tp.attr(k.name);
            PyObject* c = PyDict_GetItemWithError(counts.ptr(), name.ptr());
            if (!c && PyErr_Occurred()) fail();
            py::object current = c ? borrow(c) : py::object(py::int_(0));
            set_item(counts, name, steal(PyNumber_Add(current.ptr(), py::int_(1).ptr())));
        }
        for (auto entry : counts) {
            if (truth(steal(PyObject_RichCompare(entry.second.ptr(), py::int_(1).ptr(), Py_GT))))
                set_item(warning, py::str("duplicated_parameter"),
                         mx::compose({"Parameter ", entry.first, " is duplicated."}));
        }

        if (!mx::contains(operation, k.operationId))
            set_item(operation, k.operationId,
                     call_generate_operation_id(p, item(interface, k.path), item(interface, k.method)));

        py::object summary = get(operation, k.description, py::none());
        if (!truth(summary)) summary = get(operation, k.summary, py::none());
        py::dict kw;
        kw[k.server_url] = steal(PyNumber_Add(server_url.ptr(), item(interface, k.path).ptr()));
        kw[k.method] = item(interface, k.method);
        kw[k.summary] = summary;
        kw[k.operation_id] = item(operation, k.operationId);
        kw[k.parameters] = parameters;
        kw[k.returns] = returns;
        kw[k.author] = k.empty;
        kw[k.icon] = py::none();
        kw[k.openapi] = operation;
        bundles.append(call(p.global("ApiToolBundle"), py::tuple(), kw));
    }
    return bundles;
}

py::dict named(const Keys& k, py::handle extra_info, py::handle warning) {
    py::dict kw;
    kw[k.extra_info] = extra_info;
    kw[k.warning] = warning;
    return kw;
}

py::object call_parse_openapi(Parser& p, py::handle openapi, py::handle extra_info, py::handle warning) {
    if (py::object fn = p.sibling(M_PARSE_OPENAPI))
        return call(fn, py::make_tuple(openapi), named(p.k, extra_info, warning));
    return parse_openapi(p, borrow(openapi.ptr()), borrow(extra_info.ptr()), borrow(warning.ptr()));
}

// ---------------------------------------------------------------- other document forms

py::object parse_yaml(Parser& p, py::object yaml_text, py::object extra_info, py::object warning) {
    warning = or_new_dict(warning);
    extra_info = or_new_dict(extra_info);
    py::object openapi = p.global("safe_load")(yaml_text);
    if (is_none(openapi)) mx::raise(PyExc_ValueError, "Invalid OpenAPI YAML.");
    return call_parse_openapi(p, openapi, extra_info, warning);
}

py::object call_parse_yaml(Parser& p, py::handle text, py::handle extra_info, py::handle warning) {
    if (py::object fn = p.sibling(M_PARSE_YAML))
        return call(fn, py::make_tuple(text), named(p.k, extra_info, warning));
    return parse_yaml(p, borrow(text.ptr()), borrow(extra_info.ptr()), borrow(warning.ptr()));
}

py::object parse_swagger(Parser& p, py::object swagger, py::object extra_info, py::object warning) {
    const Keys& k = p.k;
    warning = or_new_dict(warning);
    extra_info = or_new_dict(extra_info);

    py::dict default_info;
    default_info[k.title] = "Swagger";
    default_info[k.description] = "Swagger";
    default_info[k.version] = "1.0.0";
    py::object info = get(swagger, k.info, default_info);
    Py_ssize_t n = PyObject_Length(get(swagger, k.servers, py::list()).ptr());
    if (n < 0) fail();
    if (n == 0) mx::raise(PyExc_ValueError, "No server found in the Swagger specification.");

    py::dict out;
    out[k.openapi] = "3.0.0";
    py::dict out_info;
    out_info[k.title] = get(info, k.title, py::str("Swagger"));
    out_info[k.description] = get(info, k.description, py::str("Swagger"));
    out_info[k.version] = get(info, k.version, py::str("1.0.0"));
    out[k.info] = out_info;
    out[k.servers] = item(swagger, k.servers);
    py::dict out_paths;
    out[k.paths] = out_paths;
    py::dict schemas;
    py::dict components;
    components[k.schemas] = schemas;
    out[k.components] = components;

    bool no_paths = !mx::contains(swagger, k.paths);
    if (!no_paths) {
        Py_ssize_t np = PyObject_Length(item(swagger, k.paths).ptr());
        if (np < 0) fail();
        no_paths = np == 0;
    }
    if (no_paths) mx::raise(PyExc_ValueError, "No paths found in the Swagger specification.");

    py::object paths_it = iterate(steal(PyObject_CallMethod(item(swagger, k.paths).ptr(), "items", nullptr)));
    while (py::object pair = next(paths_it)) {
        py::object path, path_item;
        unpack2(pair, path, path_item);
        set_item(out_paths, path, py::dict());
        py::object ops_it = iterate(steal(PyObject_CallMethod(path_item.ptr(), "items", nullptr)));
        while (py::object op_pair = next(ops_it)) {
            py::object method, operation;
            unpack2(op_pair, method, operation);
            if (!mx::contains(operation, k.operationId))
                mx::raise(PyExc_ValueError,
                          mx::compose({"No operationId found in operation ", method, " ", path, "."}));
            if (!truth(get(operation, k.summary, py::none())) && !truth(get(operation, k.description, py::none())))
                set_item(warning, py::str("missing_summary"),
                         mx::compose({"No summary or description found in operation ", method, " ", path, "."}));
            py::dict op;
            op[k.operationId] = item(operation, k.operationId);
            op[k.summary] = get(operation, k.summary, k.empty);
            op[k.description] = get(operation, k.description, k.empty);
            op[k.parameters] = get(operation, k.parameters, py::list());
            op[k.responses] = get(operation, k.responses, py::dict());
            set_item(item(out_paths, path), method, op);
            if (mx::contains(operation, k.requestBody))
                set_item(item(item(out_paths, path), method), k.requestBody, item(operation, k.requestBody));
        }
    }

    py::object defs_it =
        iterate(steal(PyObject_CallMethod(get(swagger, k.definitions, py::dict()).ptr(), "items", nullptr)));
    while (py::object pair = next(defs_it)) {
        py::object name, definition;
        unpack2(pair, name, definition);
        set_item(schemas, name, definition);
    }
    return out;
}

py::object call_parse_swagger(Parser& p, py::handle swagger, py::handle extra_info, py::handle warning) {
    if (py::object fn = p.sibling(M_PARSE_SWAGGER))
        return call(fn, py::make_tuple(swagger), named(p.k, extra_info, warning));
    return parse_swagger(p, borrow(swagger.ptr()), borrow(extra_info.ptr()), borrow(warning.ptr()));
}

// Raises `type(message)` while `cause` is being handled, so that `cause`
// becomes its context (as a raise inside an except block does).
[[noreturn]] void raise_in_handler(py::handle type, const char* message, py::error_already_set& cause) {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_GetExcInfo(&t, &v, &tb);
    py::object ct = cause.type(), cv = cause.value(), ctb = cause.trace();
    PyErr_SetExcInfo(ct.release().ptr(), cv.release().ptr(), ctb.release().ptr());
    PyErr_SetString(type.ptr(), message);
    PyErr_SetExcInfo(t, v, tb);
    fail();
}

py::object parse_plugin(Parser& p, py::object json_str, py::object extra_info, py::object warning) {
    const Keys& k = p.k;
    warning = or_new_dict(warning);
    extra_info = or_new_dict(extra_info);
    py::object api_url, api_type;
    try {
        py::object plugin = p.global("json_loads")(json_str);
        py::object api = item(plugin, k.api);
        api_url = item(api, k.url);
        api_type = item(api, k.type);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError) || e.matches(p.global("JSONDecodeError")))
            raise_in_handler(PyExc_ValueError, "Invalid OpenAI plugin JSON.", e);
        throw;
    }
    if (truth(steal(PyObject_RichCompare(api_type.ptr(), k.openapi.ptr(), Py_NE))))
        mx::raise(PyExc_ValueError, "Only OpenAPI format is supported.");
    py::dict headers;
    headers["User-Agent"] = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) ";
    py::dict kw;
    kw["headers"] = headers;
    kw["timeout"] = 5;
    py::object response = call(p.global("get"), py::make_tuple(api_url), kw);
    if (truth(steal(PyObject_RichCompare(response.attr("status_code").ptr(), py::int_(200).ptr(), Py_NE))))
        mx::raise(PyExc_ValueError, "Cannot get OpenAPI YAML from URL.");
    return call_parse_yaml(p, response.attr("text"), extra_info, warning);
}

py::object call_parse_plugin(Parser& p, py::handle text, py::handle extra_info, py::handle warning) {
    if (py::object fn = p.sibling(M_PARSE_PLUGIN))
        return call(fn, py::make_tuple(text), named(p.k, extra_info, warning));
    return parse_plugin(p, borrow(text.ptr()), borrow(extra_info.ptr()), borrow(warning.ptr()));
}

py::object auto_parse(Parser& p, py::object content, py::object extra_info, py::object warning) {
    warning = or_new_dict(warning);
    extra_info = or_new_dict(extra_info);
    content = steal(PyObject_CallMethod(content.ptr(), "strip", nullptr));
    py::object loaded = py::none(), json_error = py::none(), yaml_error = py::none();
    try {
        loaded = p.global("json_loads")(content);
    } catch (py::error_already_set& e) {
        if (!e.matches(p.global("JSONDecodeError"))) throw;
        json_error = e.value();
    }
    if (is_none(loaded)) {
        try {
            loaded = p.global("safe_load")(content);
        } catch (py::error_already_set& e) {
            if (!e.matches(p.global("YAMLError"))) throw;
            yaml_error = e.value();
        }
    }
    if (is_none(loaded))
        mx::raise(PyExc_ValueError, mx::compose({"Invalid API schema, schema is neither JSON nor YAML. JSON error: ",
                                                 json_error, ", YAML error: ", yaml_error}));

    py::object openapi_error, swagger_error, plugin_error;
    try {
        return py::make_tuple(call_parse_openapi(p, loaded, extra_info, warning), "openapi");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        openapi_error = e.value();
    }
    try {
        py::object converted = call_parse_swagger(p, loaded, extra_info, warning);
        return py::make_tuple(call_parse_openapi(p, converted, extra_info, warning), "swagger");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        swagger_error = e.value();
    }
    try {
        py::object text = p.global("json_dumps")(loaded);
        return py::make_tuple(call_parse_plugin(p, text, extra_info, warning), "openai_plugin");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        plugin_error = e.value();
    }
    mx::raise(PyExc_ValueError, mx::compose({"Invalid API schema. OpenAPI error: ", openapi_error,
                                             ", Swagger error: ", swagger_error,
                                             ", OpenAI plugin error: ", plugin_error}));
}

// ---------------------------------------------------------------- functions of the module

const char* kParseOpenapiDoc =
    "Parse OpenAPI specification to tool bundles.\n\n"
    "        Args:\n"
    "            openapi: OpenAPI specification dictionary\n"
    "            extra_info: Additional information to include\n"
    "            warning: Warning messages dictionary\n\n"
    "        Returns:\n"
    "            List of ApiToolBundle objects\n"
    "        ";
const char* kParseYamlDoc =
    "Parse OpenAPI YAML to tool bundle.\n\n"
    "        Args:\n"
    "            yaml: OpenAPI YAML string\n"
    "            extra_info: Additional information to include\n"
    "            warning: Warning messages dictionary\n\n"
    "        Returns:\n"
    "            List of ApiToolBundle objects\n"
    "        ";
const char* kParseSwaggerDoc =
    "Parse Swagger specification to OpenAPI.\n\n"
    "        Args:\n"
    "            swagger: Swagger specification dictionary\n"
    "            extra_info: Additional information to include\n"
    "            warning: Warning messages dictionary\n\n"
    "        Returns:\n"
    "            OpenAPI specification dictionary\n"
    "        ";
const char* kParsePluginDoc =
    "Parse OpenAI plugin JSON to tool bundle.\n\n"
    "        Args:\n"
    "            json_str: OpenAI plugin JSON string\n"
    "            extra_info: Additional information to include\n"
    "            warning: Warning messages dictionary\n\n"
    "        Returns:\n"
    "            List of ApiToolBundle objects\n"
    "        ";
const char* kAutoParseDoc =
    "Automatically parse content to tool bundle.\n\n"
    "        Args:\n"
    "            content: API schema content (JSON, YAML, Swagger or OpenAI plugin)\n"
    "            extra_info: Additional information to include\n"
    "            warning: Warning messages dictionary\n\n"
    "        Returns:\n"
    "            Tuple of (tool bundles, schema type)\n"
    "        ";
const char* kFromPathDoc =
    "Parse tool from file path.\n\n"
    "    Args:\n"
    "        tool_path: Path to the tool file\n"
    "        file_reader: Object with a read_json(path) method; the file database when None\n\n"
    "    Returns:\n"
    "        Tuple of (tool bundles, schema type)\n"
    "    ";

py::object make_parser_class(const mx::Builder& b, const ParserPtr& state, py::list kept) {
    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object dict_t = builtins.attr("dict");
    py::object staticmethod = builtins.attr("staticmethod");
    py::dict ns = b.globals();
    py::object List = ns["List"], Optional = ns["Optional"], Tuple = ns["Tuple"];
    py::object ToolParameter = ns["ToolParameter"];
    py::object ApiToolBundle = ns["ApiToolBundle"];
    py::object ParamType = ToolParameter.attr("ToolParameterType");
    py::object opt_dict = Optional[dict_t];
    py::object bundles_t = List[ApiToolBundle];
    py::object params_t = List[ToolParameter];
    ParserPtr s = state;

    auto entry = [&](const char* first, py::object first_ann) -> std::vector<Param> {
        return {{first, first_ann, {}}, {"extra_info", opt_dict, py::none()}, {"warning", opt_dict, py::none()}};
    };

    // Each method keeps the module namespace and its siblings.
    auto def = [&](Method m, const char* doc, std::vector<Param> params, py::object ret) {
        return mx::Def(kMethodNames[m], std::move(params), std::move(ret), py::str(doc)).keep(kept);
    };
    std::array<py::object, M_COUNT> fns;
    fns[M_PARSE_OPENAPI] = b.function(def(M_PARSE_OPENAPI, kParseOpenapiDoc, entry("openapi", dict_t), bundles_t),
                                      [s](mx::Bound& v) { return parse_openapi(*s, v[0], v[1], v[2]); });
    fns[M_PARSE_REQUEST_BODY] = b.function(def(M_PARSE_REQUEST_BODY, "Parse request body parameters",
        {{"interface", dict_t, {}}, {"openapi", dict_t, {}}}, params_t),
        [s](mx::Bound& v) { return parse_request_body(*s, v[0], v[1]); });
    fns[M_PARSE_RESPONSES] = b.function(def(M_PARSE_RESPONSES, "Parse response parameters",
        {{"interface", dict_t, {}}, {"openapi", dict_t, {}}}, params_t),
        [s](mx::Bound& v) { return parse_responses(*s, v[0], v[1]); });
    fns[M_RESOLVE_REFERENCE] = b.function(def(M_RESOLVE_REFERENCE, "Resolve a JSON reference",
        {{"ref", str_t, {}}, {"root", dict_t, {}}}, dict_t),
        [s](mx::Bound& v) { return resolve_reference(*s, v[0], v[1]); });
    fns[M_GET_PROPERTY_TYPE_FLAG] = b.function(def(M_GET_PROPERTY_TYPE_FLAG, "Get ToolParameterType from string", {{"type_str", Optional[str_t], {}}}, ParamType),
        [s](mx::Bound& v) { return get_property_type_flag(*s, v[0]); });
    fns[M_GENERATE_OPERATION_ID] = b.function(def(M_GENERATE_OPERATION_ID, "Generate an operation ID from path and method", {{"path", str_t, {}}, {"method", str_t, {}}}, str_t),
        [s](mx::Bound& v) { return generate_operation_id(*s, v[0], v[1]); });
    fns[M_GET_TOOL_PARAMETER_TYPE] = b.function(def(M_GET_TOOL_PARAMETER_TYPE, "Get tool parameter type from parameter definition", {{"parameter", dict_t, {}}}, Optional[ParamType]),
        [s](mx::Bound& v) { return get_tool_parameter_type(*s, v[0]); });
    fns[M_PARSE_YAML] = b.function(def(M_PARSE_YAML, kParseYamlDoc,
                                   entry("yaml", str_t), bundles_t),
                                   [s](mx::Bound& v) { return parse_yaml(*s, v[0], v[1], v[2]); });
    fns[M_PARSE_SWAGGER] = b.function(def(M_PARSE_SWAGGER, kParseSwaggerDoc, entry("swagger", dict_t), dict_t),
                                      [s](mx::Bound& v) { return parse_swagger(*s, v[0], v[1], v[2]); });
    fns[M_PARSE_PLUGIN] = b.function(def(M_PARSE_PLUGIN, kParsePluginDoc,
                                     entry("json_str", str_t), bundles_t),
                                     [s](mx::Bound& v) { return parse_plugin(*s, v[0], v[1], v[2]); });
    fns[M_AUTO_PARSE] = b.function(def(M_AUTO_PARSE, kAutoParseDoc,
                                   entry("content", str_t), Tuple[py::make_tuple(bundles_t, str_t)]),
                                   [s](mx::Bound& v) { return auto_parse(*s, v[0], v[1], v[2]); });
    for (size_t i = 0; i < M_COUNT; ++i) {
        kept.append(fns[i]);
        state->originals[i] = fns[i];
        state->method_names[i] = py::str(kMethodNames[i]);
    }

    return mx::make_class(
        "ApiBasedToolSchemaParser", py::tuple(), py::dict(),
        [&](py::object cls_ns) {
            cls_ns["__doc__"] = "Parser for API-based tool schemas";
            for (size_t i = 0; i < M_COUNT; ++i) cls_ns[kMethodNames[i]] = staticmethod(fns[i]);
        },
        b.module());
}

void body(py::dict ns) {
    // Annotated module globals of the script block live here.
    ns["__annotations__"] = py::dict();
    ns["re"] = mx::import("re");
    ns["uuid"] = mx::import("uuid");
    mx::import_from(ns, "typing", {"Any", "Dict", "List", "Tuple", "Optional"});
    py::object json = mx::import("json");
    ns["json_dumps"] = json.attr("dumps");
    ns["json_loads"] = json.attr("loads");
    ns["JSONDecodeError"] = mx::import("json.decoder").attr("JSONDecodeError");
    ns["json"] = json;
    mx::import_from(ns, "requests", {"get"});
    mx::import_from(ns, "yaml", {"YAMLError", "safe_load"});
    mx::import_from(ns, "tool_entities", {"MultilingualText", "ToolParameter"}, 1);
    mx::import_from(ns, "tool_bundle", {"ApiToolBundle"}, 1);

    mx::Builder module_functions(ns);
    mx::Builder methods(ns, "ApiBasedToolSchemaParser");
    auto state = std::make_shared<Parser>();
    state->ns = ns;
    // What the functions keep: the namespace, then the class's methods.
    py::list kept;
    kept.append(ns);

    ns["parser_tool"] = module_functions.function(
        mx::Def("parser_tool", {{"json_data", mx::builtin("dict"), {}}}, py::none(),
                py::str("Simple tool parser example")),
        [](mx::Bound& v) -> py::object {
            const py::object& data = v[0];
            py::object url = item(item(item(data, py::str("servers")), py::int_(0)), py::str("url"));
            py::object names = steal(PySequence_List(item(data, py::str("paths")).ptr()));
            py::object path = item(names, py::int_(0));
            py::object url_path = steal(PyNumber_Add(url.ptr(), path.ptr()));
            py::object description =
                item(item(item(item(data, py::str("paths")), path), py::str("post")), py::str("description"));
            (void)url_path;
            (void)description;
            return py::none();
        });

    ns["ApiBasedToolSchemaParser"] = make_parser_class(methods, state, kept);

    ParserPtr s = state;
    ns["parser_tool_from_path"] = module_functions.function(
        mx::Def("parser_tool_from_path", {{"tool_path", mx::builtin("str"), {}}, {"file_reader", {}, py::none()}},
                ns["Tuple"][py::make_tuple(ns["List"][ns["ApiToolBundle"]], mx::builtin("str"))], py::str(kFromPathDoc))
            .keep(kept),
        [s](mx::Bound& v) -> py::object {
            py::object reader = v[1];
            if (is_none(reader)) {
                py::dict scope;
                mx::import_from(scope, "mirovex.utils.file_db", {"AgentFileDB"});
                py::dict kw;
                kw["db_path"] = "tmp/test.db";
                reader = call(scope["AgentFileDB"], py::tuple(), kw);
            }
            py::object data = reader.attr("read_json")(v[0]);
            py::object text = s->global("json").attr("dumps")(data);
            if (py::object fn = s->sibling(M_AUTO_PARSE)) return fn(text);
            return auto_parse(*s, text, py::none(), py::none());
        });

    if (mx::is_main(ns)) {
        py::tuple pair = ns["parser_tool_from_path"]("data/tools/SampleTool.json");
        ns["tool_bundles"] = pair[0];
        ns["schema_type"] = pair[1];
        py::object first = item(ns["tool_bundles"], py::int_(0));
        py::dict ann = ns["__annotations__"];
        py::object builtins = py::module_::import("builtins");
        ns["server_url"] = first.attr("server_url");
        ann["server_url"] = builtins.attr("str");
        ns["request_method"] = first.attr("method");
        ann["request_method"] = builtins.attr("str");
        ns["summary"] = first.attr("summary");
        ann["summary"] = builtins.attr("str");
        ns["parameters"] = first.attr("parameters");
        ann["parameters"] = builtins.attr("list");
        ns["returns"] = first.attr("returns");
        ann["returns"] = builtins.attr("list");
        ns["operation_id"] = first.attr("operation_id");
    }
}

}  // namespace

MX_MODULE_BODY("mirovex.core.tools.http_tool.parser", body);
