// The walk of an OpenAPI 3 document: one ApiToolBundle per operation, with
// its parameters (operation parameters, then request-body properties) and its
// returns (the properties of the 200 response).
#include "mirovex/core/tools/http_tool/parser_state.hpp"
#include "mirovex/core/tools/http_tool/tool_models.hpp"

namespace mirovex_parser {

// ---------------------------------------------------------------- references and ids

py::object resolve_reference(Parser& p, py::handle ref, py::handle root) {
    // Splits the reference on "/" and drops the first piece, so "#/components/schemas/Pet" becomes
    // ["components", "schemas", "Pet"]. Each piece then subscripts the node reached so far,
    // starting at `root`, which gives root["components"]["schemas"]["Pet"]; a missing key raises
    // the document's own lookup error.
    py::object pieces = steal(PyObject_CallMethodObjArgs(ref.ptr(), py::str("split").ptr(), p.k.slash.ptr(), nullptr));
    py::object rest = steal(PySequence_GetSlice(pieces.ptr(), 1, PY_SSIZE_T_MAX));
    py::object node = borrow(root.ptr());
    py::object it = iterate(rest);
    while (py::object piece = next(it)) node = item(node, piece);
    return node;
}

py::object call_resolve_reference(Parser& p, py::handle ref, py::handle root) {
    // When the class attribute was patched, the patched callable gets the same two arguments;
    // otherwise the C++ body runs.
    if (py::object fn = p.sibling(M_RESOLVE_REFERENCE)) return fn(ref, root);
    return resolve_reference(p, ref, root);
}

py::object generate_operation_id(Parser& p, py::handle path_in, py::handle method) {
    py::object path = borrow(path_in.ptr());
    // Strips at most one leading slash. The regex then removes every character outside letters,
    // digits, "_" and "-", so "/pets/{id}" with "get" becomes "petsid_get". A path left empty,
    // such as "/", takes a random uuid4 text instead, so the id differs on each call.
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
    // Only lists and dicts, including their subclasses, are converted; scalars and None pass
    // through unchanged.
    if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) return p.global("json_dumps")(value);
    return value;
}

using mirovex_models::multilingual_text;

// One ToolParameter per property of every media type's schema under `content`,
// resolving a schema reference into `store_at(content_type)`.
template <class Store>
void parse_media_types(Parser& p, py::handle content_map, py::handle openapi, bool body, py::list& out,
                       Store store_at) {
    const Keys& k = p.k;
    // Walks `content` through its own `items()`, so any mapping type works and media types keep
    // the document's order.
    py::object items_it = iterate(steal(PyObject_CallMethodNoArgs(content_map.ptr(), p.k.items.ptr())));
    while (py::object pair = next(items_it)) {
        py::object content_type, content;
        unpack2(pair, content_type, content);
        // A media type without a schema adds no parameters.
        if (!mx::contains(content, k.schema)) continue;
        py::object schema = item(content, k.schema);
        // A `$ref` schema is resolved, and the target is written into the caller's document in
        // place of the reference.
        if (mx::contains(schema, k.ref)) {
            py::object root = call_resolve_reference(p, item(schema, k.ref), openapi);
            set_item(store_at(content_type), k.schema, root);
        }
        // Reads the schema again after that write. For a plain dict document, `store_at` returns
        // the same mapping as `content`, so the properties below come from the resolved schema and
        // not from the reference object.
        py::object body_schema = item(content, k.schema);
        py::list empty_list;
        py::dict empty_dict;
        // With no `required` list no property is required, and with no `properties` the schema
        // yields no parameters at all.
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
            // Request-body properties map their `type` through the property-type table, where an
            // unknown or missing type gives STRING. Response properties are always STRING.
            py::object type_flag =
                body ? call_get_property_type_flag(p, get(property_def, k.type, py::none())) : string_type;
            mirovex_models::ToolParameterArgs a;
            a.name = name;
            a.label = multilingual_text(MultilingualText, name, name);
            // Both languages get the same description text, just as the label uses the property
            // name for both.
            py::object en = get(property_def, k.description, k.empty);
            py::object zh = get(property_def, k.description, k.empty);
            a.human_description = multilingual_text(MultilingualText, en, zh);
            a.type = type_flag;
            a.required = py::bool_(mx::contains(required, name));
            a.form = llm_form;
            a.llm_description = get(property_def, k.description, k.empty);
            a.default_ = model_default(p, get(property_def, k.default_, py::none()));
            // The callback passes the raw property definition to `_get_tool_parameter_type`, going
            // through the class if that method was patched.
            out.append(mirovex_models::tool_parameter(
                ToolParameter, a, [&] { return call_get_tool_parameter_type(p, property_def); }));
        }
    }
}

py::object parse_request_body(Parser& p, py::handle interface, py::handle openapi) {
    const Keys& k = p.k;
    py::list parameters;
    // Expects `requestBody` to be present, since `parse_openapi` calls this only after checking
    // for it. A request body without `content` gives a new empty list.
    py::object request_body = item(item(interface, k.operation), k.requestBody);
    if (!mx::contains(request_body, k.content)) return py::list();
    py::object content_map = item(request_body, k.content);
    parse_media_types(p, content_map, openapi, true, parameters, [&](py::handle content_type) {
        // Walks down again from `interface`, so a resolved schema lands in the caller's operation
        // object.
        return item(item(item(item(interface, k.operation), k.requestBody), k.content), content_type);
    });
    return parameters;
}

py::object parse_responses(Parser& p, py::handle interface, py::handle openapi) {
    const Keys& k = p.k;
    py::list returns;
    py::object operation = item(interface, k.operation);
    // Each missing level (responses, the "200" entry or its content) gives an empty list. Only the
    // string key "200" is looked up; other status codes are never read.
    if (!mx::contains(operation, k.responses)) return py::list();
    py::object responses = item(operation, k.responses);
    if (!mx::contains(responses, k.ok)) return py::list();
    py::object ok = item(responses, k.ok);
    if (!mx::contains(ok, k.content)) return py::list();
    py::object content_map = item(ok, k.content);
    parse_media_types(p, content_map, openapi, false, returns, [&](py::handle content_type) {
        // Same in-place write as for request bodies, but under responses["200"]["content"].
        return item(item(item(item(item(interface, k.operation), k.responses), k.ok), k.content), content_type);
    });
    return returns;
}

py::object call_parse_request_body(Parser& p, py::handle interface, py::handle openapi) {
    // Same dispatch as the other callers: the patched class attribute if there is one, else the
    // C++ body.
    if (py::object fn = p.sibling(M_PARSE_REQUEST_BODY)) return fn(interface, openapi);
    return parse_request_body(p, interface, openapi);
}

py::object call_parse_responses(Parser& p, py::handle interface, py::handle openapi) {
    if (py::object fn = p.sibling(M_PARSE_RESPONSES)) return fn(interface, openapi);
    return parse_responses(p, interface, openapi);
}

// One ToolParameter for one object of an operation's `parameters` list, its
// type taken from the object once it is built.
py::object operation_parameter(Parser& p, py::handle parameter, py::handle MultilingualText,
                               py::handle ToolParameter, py::handle string_type, py::handle llm_form) {
    const Keys& k = p.k;
    mirovex_models::ToolParameterArgs a;
    // `name` is required here, so an operation parameter without one raises.
    a.name = item(parameter, k.name);
    {
        py::object en = item(parameter, k.name);
        py::object zh = item(parameter, k.name);
        a.label = multilingual_text(MultilingualText, en, zh);
    }
    {
        py::object en = get(parameter, k.description, k.empty);
        py::object zh = get(parameter, k.description, k.empty);
        a.human_description = multilingual_text(MultilingualText, en, zh);
    }
    a.type = borrow(string_type.ptr());
    // Missing `required` means False. The LLM description defaults to None, unlike body
    // properties, which default to "".
    a.required = get(parameter, k.required, Py_False);
    a.form = borrow(llm_form.ptr());
    a.llm_description = get(parameter, k.description, py::none());
    a.default_ = py::none();
    // Only `schema.default` is used as the default; a `default` at the parameter's top level is
    // ignored.
    if (mx::contains(parameter, k.schema) && mx::contains(item(parameter, k.schema), k.default_))
        a.default_ = model_default(p, item(item(parameter, k.schema), k.default_));
    return mirovex_models::tool_parameter(ToolParameter, a,
                                          [&] { return call_get_tool_parameter_type(p, parameter); });
}

// ---------------------------------------------------------------- operations

py::object parse_openapi(Parser& p, py::object openapi, py::object extra_info, py::object warning) {
    const Keys& k = p.k;
    // The collector stays paused for the whole walk and is re-enabled when `pause` leaves scope,
    // even on an exception.
    CollectorPause pause;
    // Any falsy value, an empty dict included, is replaced by a new dict, so writes then do not
    // reach a caller's empty dict.
    warning = or_new_dict(warning);
    extra_info = or_new_dict(extra_info);

    set_item(extra_info, k.description, get(item(openapi, k.info), k.description, k.empty));
    // A negative length means the length call failed, so that error is raised. An empty server
    // list raises ValueError, and only the first server's `url` is used.
    Py_ssize_t n_servers = PyObject_Length(item(openapi, k.servers).ptr());
    if (n_servers < 0) fail();
    if (n_servers == 0) mx::raise(PyExc_ValueError, "No server found in the OpenAPI specification.");
    py::object server_url = item(item(item(openapi, k.servers), py::int_(0)), k.url);

    // Every operation record first, then the bundles.
    py::list interfaces;
    // Path-level keys that are not one of the eight HTTP methods are skipped. Records are ordered
    // by path, then by method in the fixed get-to-trace order.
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
    for (py::handle interface : mx::each(interfaces)) {
        py::object operation = item(interface, k.operation);
        py::list parameters;
        if (mx::contains(operation, k.parameters)) {
            // The model types are looked up only for operations that have a parameter list.
            py::object MultilingualText = p.global("MultilingualText");
            py::object ToolParameter = p.global("ToolParameter");
            py::object string_type = ToolParameter.attr("ToolParameterType").attr("STRING");
            py::object llm_form = ToolParameter.attr("ToolParameterForm").attr("LLM");
            py::object plist = item(operation, k.parameters);
            py::object it = iterate(plist);
            // `index` lets a resolved reference replace its `$ref` entry in place. This happens
            // only when the list is a real Python list and the position still exists.
            Py_ssize_t index = 0;
            while (py::object parameter = next(it)) {
                // A reference object stands for the parameter it points at; the
                // target replaces it in the document, as resolved body schemas do.
                if (mx::contains(parameter, k.ref)) {
                    parameter = call_resolve_reference(p, item(parameter, k.ref), openapi);
                    if (PyList_Check(plist.ptr()) && index < PyList_GET_SIZE(plist.ptr()))
                        set_item(plist, py::int_(index), parameter);
                }
                parameters.append(
                    operation_parameter(p, parameter, MultilingualText, ToolParameter, string_type, llm_form));
                ++index;
            }
        }
        // Request-body parameters come after the operation parameters, so duplicate counting sees
        // both together.
        if (mx::contains(operation, k.requestBody)) {
            py::object body = call_parse_request_body(p, interface, openapi);
            parameters.attr("extend")(body);
        }
        py::object returns = call_parse_responses(p, interface, openapi);

        // Counts names through dict lookups: names ["id", "id", "q"] give {"id": 2, "q": 1}.
        py::dict counts;
        for (py::handle tp : mx::each(parameters)) {
            py::object name = tp.attr(k.name);
            PyObject* c = PyDict_GetItemWithError(counts.ptr(), name.ptr());
            if (!c && PyErr_Occurred()) fail();
            py::object current = c ? borrow(c) : py::object(py::int_(0));
            set_item(counts, name, steal(PyNumber_Add(current.ptr(), py::int_(1).ptr())));
        }
        // Every duplicate writes the same "duplicated_parameter" key, so only the last duplicated
        // name's message remains.
        for (auto [name, count] : mx::items(counts)) {
            if (truth(steal(PyObject_RichCompare(count.ptr(), py::int_(1).ptr(), Py_GT))))
                set_item(warning, py::str("duplicated_parameter"), mx::compose({"Parameter ", name, " is duplicated."}));
        }

        // A generated id is written into the caller's operation, which is also the bundle's
        // `openapi` value.
        if (!mx::contains(operation, k.operationId))
            set_item(operation, k.operationId,
                     call_generate_operation_id(p, item(interface, k.path), item(interface, k.method)));

        // `description` wins; `summary` is used only when the description is missing or falsy, and
        // the result may still be None.
        py::object summary = get(operation, k.description, py::none());
        if (!truth(summary)) summary = get(operation, k.summary, py::none());
        mirovex_models::BundleArgs a;
        // Plain string concatenation with no slash handling: a server url ending in "/v1" plus
        // "/pets" gives ".../v1/pets".
        a.server_url = steal(PyNumber_Add(server_url.ptr(), item(interface, k.path).ptr()));
        a.method = item(interface, k.method);
        a.summary = summary;
        a.operation_id = item(operation, k.operationId);
        a.parameters = parameters;
        a.returns = returns;
        a.author = k.empty;
        a.icon = py::none();
        a.openapi = operation;
        bundles.append(mirovex_models::api_tool_bundle(p.global("ApiToolBundle"), a));
    }
    return bundles;
}

// Keyword arguments for a patched `parse_openapi_to_tool_bundle`, which receives the document
// positionally.
py::dict named(const Keys& k, py::handle extra_info, py::handle warning) {
    py::dict kw;
    kw[k.extra_info] = extra_info;
    kw[k.warning] = warning;
    return kw;
}

py::object call_parse_openapi(Parser& p, py::handle openapi, py::handle extra_info, py::handle warning) {
    if (py::object fn = p.sibling(M_PARSE_OPENAPI))
        return call(fn, py::make_tuple(openapi), named(p.k, extra_info, warning));
    // New references, because `parse_openapi` rebinds `extra_info` and `warning` when they are
    // falsy.
    return parse_openapi(p, borrow(openapi.ptr()), borrow(extra_info.ptr()), borrow(warning.ptr()));
}

}  // namespace mirovex_parser
