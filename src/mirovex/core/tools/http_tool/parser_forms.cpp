// The other document forms of the parser: OpenAPI as YAML text, Swagger-style
// documents (converted to OpenAPI 3), plugin manifests (their document is
// fetched), and the detection of a text's form.
#include "mirovex/core/tools/http_tool/parser_state.hpp"

namespace mirovex_parser {

// Loads the text through load_yaml. A refusal from the loader becomes a ValueError with "Invalid
// OpenAPI YAML. " prefixed to it and the refusal set as its cause. A document that loads as None
// raises a ValueError without a cause. Any other result goes on to call_parse_openapi with the
// same extra_info and warning dicts.
py::object parse_yaml(Parser& p, py::object yaml_text, py::object extra_info, py::object warning) {
    warning = or_new_dict(warning);
    extra_info = or_new_dict(extra_info);
    YamlLoad loaded = load_yaml(p, yaml_text);
    if (loaded.refused) {
        py::object error = steal(PyObject_CallOneArg(
            PyExc_ValueError, mx::compose({"Invalid OpenAPI YAML. ", loaded.refused}).ptr()));
        // PyException_SetCause steals a reference, so release() hands over the reference that
        // loaded.refused owned.
        PyException_SetCause(error.ptr(), loaded.refused.release().ptr());
        mx::raise(PyExc_ValueError, error);
    }
    py::object openapi = loaded.value;
    if (is_none(openapi)) mx::raise(PyExc_ValueError, "Invalid OpenAPI YAML.");
    return call_parse_openapi(p, openapi, extra_info, warning);
}

// Uses the function that sibling returns when there is one, passing the text positionally and
// extra_info and warning as keywords built by named. Otherwise it calls the C++ body with new
// references to the handles.
py::object call_parse_yaml(Parser& p, py::handle text, py::handle extra_info, py::handle warning) {
    if (py::object fn = p.sibling(M_PARSE_YAML))
        return call(fn, py::make_tuple(text), named(p.k, extra_info, warning));
    return parse_yaml(p, borrow(text.ptr()), borrow(extra_info.ptr()), borrow(warning.ptr()));
}

// Converts a Swagger-style dict into an OpenAPI 3.0.0 dict. It fills in default info fields,
// copies servers, reduces each operation to operationId, summary, description, parameters and
// responses (plus requestBody when present), and moves definitions under components.schemas. A
// document with no servers or no paths is refused.
py::object parse_swagger(Parser& p, py::object swagger, py::object extra_info, py::object warning) {
    const Keys& k = p.k;
    warning = or_new_dict(warning);
    extra_info = or_new_dict(extra_info);

    py::dict default_info;
    default_info[k.title] = "Swagger";
    default_info[k.description] = "Swagger";
    default_info[k.version] = "1.0.0";
    py::object info = get(swagger, k.info, default_info);
    // A missing servers entry counts as zero through the empty-list default and raises "No server
    // found". An object without a length makes PyObject_Length return -1 with an exception set,
    // which fail() propagates.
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
    // out_paths and schemas are placed in out before they are filled. Because dict values are
    // references, the filling below shows up in out.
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

    // Every key under a path is treated as a method. A path-level key such as parameters therefore
    // also needs an operationId, or the conversion raises.
    py::object paths_it = iterate(steal(PyObject_CallMethod(item(swagger, k.paths).ptr(), "items", nullptr)));
    while (py::object pair = next(paths_it)) {
        py::object path, path_item;
        unpack2(pair, path, path_item);
        py::dict path_ops;
        set_item(out_paths, path, path_ops);
        py::object ops_it = iterate(steal(PyObject_CallMethod(path_item.ptr(), "items", nullptr)));
        while (py::object op_pair = next(ops_it)) {
            py::object method, operation;
            unpack2(op_pair, method, operation);
            if (!mx::contains(operation, k.operationId))
                mx::raise(PyExc_ValueError,
                          mx::compose({"No operationId found in operation ", method, " ", path, "."}));
            // The warning is always stored under the single key "missing_summary". With two such
            // operations, only the message for the later one remains.
            if (!truth(get(operation, k.summary, py::none())) && !truth(get(operation, k.description, py::none())))
                set_item(warning, py::str("missing_summary"),
                         mx::compose({"No summary or description found in operation ", method, " ", path, "."}));
            py::dict op;
            op[k.operationId] = item(operation, k.operationId);
            op[k.summary] = get(operation, k.summary, k.empty);
            op[k.description] = get(operation, k.description, k.empty);
            op[k.parameters] = get(operation, k.parameters, py::list());
            op[k.responses] = get(operation, k.responses, py::dict());
            set_item(path_ops, method, op);
            // requestBody is added after op is already stored in path_ops. Since path_ops holds
            // that same dict, the addition still shows up in the output.
            if (mx::contains(operation, k.requestBody)) op[k.requestBody] = item(operation, k.requestBody);
        }
    }

    // When definitions is missing it defaults to an empty dict, which leaves components.schemas
    // empty.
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

// Reads api.url and api.type from the plugin JSON text and refuses any type that is not equal to
// k.openapi. It then fetches the URL with a 5-second timeout and parses the response text through
// call_parse_yaml.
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
        // A missing key or undecodable JSON becomes a ValueError raised from the original error.
        // Any other exception propagates unchanged.
        if (e.matches(PyExc_KeyError) || e.matches(p.global("JSONDecodeError")))
            mx::raise_in_handler(PyExc_ValueError, py::str("Invalid OpenAI plugin JSON."), e);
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
    // Only exactly 200 is accepted. A 204 or a redirect status left unresolved also raises "Cannot
    // get OpenAPI YAML from URL."
    if (truth(steal(PyObject_RichCompare(response.attr("status_code").ptr(), py::int_(200).ptr(), Py_NE))))
        mx::raise(PyExc_ValueError, "Cannot get OpenAPI YAML from URL.");
    return call_parse_yaml(p, response.attr("text"), extra_info, warning);
}

py::object call_parse_plugin(Parser& p, py::handle text, py::handle extra_info, py::handle warning) {
    if (py::object fn = p.sibling(M_PARSE_PLUGIN))
        return call(fn, py::make_tuple(text), named(p.k, extra_info, warning));
    return parse_plugin(p, borrow(text.ptr()), borrow(extra_info.ptr()), borrow(warning.ptr()));
}

// Strips the text and reads it as JSON, falling back to YAML. The loaded value is then tried as
// OpenAPI, as Swagger converted to OpenAPI, and as a plugin manifest, in that order, returning the
// bundles tagged "openapi", "swagger" or "openai_plugin". Only Exception subclasses are caught at
// each stage, so exceptions outside that family, such as KeyboardInterrupt, still propagate.
py::object auto_parse(Parser& p, py::object content, py::object extra_info, py::object warning) {
    warning = or_new_dict(warning);
    extra_info = or_new_dict(extra_info);
    content = steal(PyObject_CallMethod(content.ptr(), "strip", nullptr));
    py::object loaded = py::none(), json_error = py::none(), yaml_error = py::none();
    try {
        loaded = p.global("json_loads")(content);
    } catch (py::error_already_set& e) {
        // Nesting deeper than the reader's recursion allows makes the text unreadable too.
        if (!e.matches(p.global("JSONDecodeError")) && !e.matches(PyExc_RecursionError)) throw;
        json_error = e.value();
    }
    // JSON text that decodes to null also leaves loaded as None and is tried as YAML. For the
    // content "null", both readings give None, so the ValueError below reports None for both
    // errors.
    if (is_none(loaded)) {
        try {
            YamlLoad yaml = load_yaml(p, content);
            loaded = yaml.value;
            if (yaml.refused) yaml_error = yaml.refused;
        } catch (py::error_already_set& e) {
            if (!e.matches(p.global("YAMLError")) && !e.matches(PyExc_RecursionError)) throw;
            yaml_error = e.value();
        }
    }
    if (is_none(loaded))
        mx::raise(PyExc_ValueError, mx::compose({"Invalid API schema, schema is neither JSON nor YAML. JSON error: ",
                                                 json_error, ", YAML error: ", yaml_error}));

    py::object openapi_error, swagger_error, plugin_error;
    try {
        // All three stages share the same extra_info and warning dicts, so warnings written by a
        // stage that later failed stay in warning.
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
        // The loaded value is dumped back to JSON because the plugin form takes text. A YAML
        // document holding values that json cannot dump, such as dates, fails here, and that error
        // becomes plugin_error.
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

}  // namespace mirovex_parser
