// mirovex.core.tools.http_tool.parser: API documents (OpenAPI 3 mappings, JSON
// or YAML text, Swagger-style documents, plugin manifests) to ApiToolBundles.
//
// This file builds the module: the class ApiBasedToolSchemaParser with its
// eleven static methods, the two module functions and the script block. The
// bodies of the methods live beside it (see parser_state.hpp).
#include "mirovex/core/tools/http_tool/parser_state.hpp"

namespace mirovex_parser {
namespace {

// Docstring texts for the methods that take a document plus extra_info and warning. Each is passed
// as the doc argument of mx::Def, so its indentation and trailing spaces are part of the text the
// method carries.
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
// This text is indented one level less than the method docstrings above because it belongs to the
// module function parser_tool_from_path, not to a class method.
const char* kFromPathDoc =
    "Parse tool from file path.\n\n"
    "    Args:\n"
    "        tool_path: Path to the tool file\n"
    "        file_reader: Object with a read_json(path) method; the file database when None\n\n"
    "    Returns:\n"
    "        Tuple of (tool bundles, schema type)\n"
    "    ";

// Each parser function is built through the builder b, recorded in the shared Parser state and in
// kept, and then placed on a new class ApiBasedToolSchemaParser wrapped in staticmethod. Every
// lambda captures the shared ParserPtr, so all the C++ bodies work on the same Parser that body
// created.
py::object make_parser_class(const mx::Builder& b, const ParserPtr& state, py::list kept) {
    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object dict_t = builtins.attr("dict");
    py::object staticmethod = builtins.attr("staticmethod");
    py::dict ns = b.globals();
    // These names are read from the module namespace, so body must have imported the typing names,
    // ToolParameter and ApiToolBundle before it calls this function.
    py::object List = ns["List"], Optional = ns["Optional"], Tuple = ns["Tuple"];
    py::object ToolParameter = ns["ToolParameter"];
    py::object ApiToolBundle = ns["ApiToolBundle"];
    py::object ParamType = ToolParameter.attr("ToolParameterType");
    py::object opt_dict = Optional[dict_t];
    py::object bundles_t = List[ApiToolBundle];
    py::object params_t = List[ToolParameter];
    ParserPtr s = state;

    // Builds the signature shared by the document-taking methods: the document first (no default),
    // then extra_info and warning, each annotated Optional[dict] and defaulting to None.
    auto entry = [&](const char* first, py::object first_ann) -> std::vector<Param> {
        return {{first, first_ann, {}}, {"extra_info", opt_dict, py::none()}, {"warning", opt_dict, py::none()}};
    };

    // Each method keeps the module namespace and its siblings.
    auto def = [&](Method m, const char* doc, std::vector<Param> params, py::object ret) {
        // kept is a handle to one Python list that is captured by reference. What body appends
        // before this call and what the loop below appends land in that same list, so each
        // function sees the full list once the loop has run.
        return mx::Def(kMethodNames[m], std::move(params), std::move(ret), py::str(doc)).keep(kept);
    };
    // The array is indexed by the Method enum. Every index below M_COUNT must be assigned here,
    // because the loop further down reads each of them.
    std::array<py::object, M_COUNT> fns;
    // The bound arguments arrive in signature order: v[0] is the document, v[1] is extra_info and
    // v[2] is warning, as listed by entry.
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
    // The type_str parameter is annotated Optional[str], so None is an accepted argument for this
    // method.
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
    // The return annotation is Tuple[List[ApiToolBundle], str], which matches the (bundles, schema
    // type) pairs that auto_parse returns.
    fns[M_AUTO_PARSE] = b.function(def(M_AUTO_PARSE, kAutoParseDoc,
                                   entry("content", str_t), Tuple[py::make_tuple(bundles_t, str_t)]),
                                   [s](mx::Bound& v) { return auto_parse(*s, v[0], v[1], v[2]); });
    // For each method index, the function object as built and its name as a Python string are
    // stored in the shared state, and the function is appended to kept after the module namespace.
    for (size_t i = 0; i < M_COUNT; ++i) {
        kept.append(fns[i]);
        state->originals[i] = fns[i];
        state->method_names[i] = py::str(kMethodNames[i]);
    }

    // The class is made with no bases and an empty starting dict. The callback fills its namespace
    // with a docstring and one staticmethod per method, and b.module() is passed as the module the
    // class belongs to.
    return mx::make_class(
        "ApiBasedToolSchemaParser", py::tuple(), py::dict(),
        [&](py::object cls_ns) {
            cls_ns["__doc__"] = "Parser for API-based tool schemas";
            for (size_t i = 0; i < M_COUNT; ++i) cls_ns[kMethodNames[i]] = staticmethod(fns[i]);
        },
        b.module());
}

// Fills the module namespace in this order: imports, the shared Parser, parser_tool, the parser
// class, parser_tool_from_path, and finally a sample run when the module is main. The imports must
// come first because make_parser_class and the C++ bodies read names such as List, ApiToolBundle,
// json and safe_load from ns.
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
    // A single Parser is shared through shared_ptr by every function built here. It holds the
    // namespace so that the C++ bodies can reach module globals.
    auto state = std::make_shared<Parser>();
    state->ns = ns;
    // The safe_load object is read from the namespace once, here, when the module body runs.
    state->safe_load = ns["safe_load"];
    // What the functions keep: the namespace, then the class's methods.
    py::list kept;
    // The namespace goes into kept first, so that it comes before the class's methods, which are
    // appended in make_parser_class.
    kept.append(ns);

    ns["parser_tool"] = module_functions.function(
        mx::Def("parser_tool", {{"json_data", mx::builtin("dict"), {}}}, py::none(),
                py::str("Simple tool parser example")),
        [](mx::Bound& v) -> py::object {
            const py::object& data = v[0];
            py::object url = item(item(item(data, py::str("servers")), py::int_(0)), py::str("url"));
            // PySequence_List over the paths mapping yields its keys in insertion order, so path
            // is the first path key in the document.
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

    // The lambda below captures its own copy of the shared pointer, which keeps the Parser alive
    // for as long as the function exists.
    ParserPtr s = state;
    ns["parser_tool_from_path"] = module_functions.function(
        mx::Def("parser_tool_from_path", {{"tool_path", mx::builtin("str"), {}}, {"file_reader", {}, py::none()}},
                ns["Tuple"][py::make_tuple(ns["List"][ns["ApiToolBundle"]], mx::builtin("str"))], py::str(kFromPathDoc))
            .keep(kept),
        [s](mx::Bound& v) -> py::object {
            py::object reader = v[1];
            // When no reader is given, AgentFileDB is imported at call time rather than at module
            // import. It is then built with db_path "tmp/test.db", and its read_json supplies the
            // data.
            if (is_none(reader)) {
                py::dict scope;
                mx::import_from(scope, "mirovex.utils.file_db", {"AgentFileDB"});
                py::dict kw;
                kw["db_path"] = "tmp/test.db";
                reader = call(scope["AgentFileDB"], py::tuple(), kw);
            }
            py::object data = reader.attr("read_json")(v[0]);
            // The data is read as JSON and dumped back to text because auto_parse takes text and
            // tries the JSON and YAML readings itself.
            py::object text = s->global("json").attr("dumps")(data);
            // When sibling yields a callable, that callable receives the text. Otherwise the C++
            // auto_parse runs directly, with extra_info and warning set to None.
            if (py::object fn = s->sibling(M_AUTO_PARSE)) return fn(text);
            return auto_parse(*s, text, py::none(), py::none());
        });

    // This block runs only when the namespace belongs to the main module. It parses the sample
    // file, exposes fields of the first bundle as module globals, and records str or list
    // annotations for every field except operation_id.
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
}  // namespace mirovex_parser

// Registers body as the code that fills the module with this dotted name.
MX_MODULE_BODY("mirovex.core.tools.http_tool.parser", mirovex_parser::body);
