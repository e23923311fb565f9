// mirovex.core.split_define.yaml_mcp: YAMLMCP, an MCP server whose names and
// descriptions come from a descriptions YAML file.
#include "mirovex/core/split_define/descriptions.hpp"
#include "runtime/classes.hpp"
#include "runtime/report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "runtime/yaml_read.hpp"

namespace py = pybind11;
using mx::Param;
using mx::ParamKind;

namespace {

using mx::builtin;

// Reads the descriptions file as a `with` block would: the file is closed on
// every path, and an error of the reader propagates after the close.
py::object load_descriptions(py::object yaml_path) {
    py::object file = builtin("open")(yaml_path, "r", py::arg("encoding") = "utf-8");
    // The reader is given what `__enter__` returns.
    py::object entered = file.attr("__enter__")();
    py::object loaded;
    try {
        loaded = mx::load_yaml(entered);
    } catch (py::error_already_set& e) {
        // As in a `with` block, `__exit__` gets the active exception's type, value and traceback,
        // with None when there is no traceback.
        file.attr("__exit__")(e.type(), e.value(), e.trace() ? py::handle(e.trace()) : py::handle(Py_None));
        // The decoder's message names a byte, not the file: a note names it.
        if (e.matches(PyExc_UnicodeDecodeError))
            mx::add_note(e.value(), mx::compose({"while reading the descriptions file ", yaml_path}));
        // Rethrown whatever `__exit__` returned.
        throw;
    }
    file.attr("__exit__")(py::none(), py::none(), py::none());
    return loaded;
}

// The server's name and instructions are the descriptions file's: a caller
// who gives them too is told where they come from.
[[noreturn]] void refuse_keyword(py::handle self, py::handle key, py::handle yaml_path) {
    // Picks the verb: "name comes" but "instructions come". For example, `YAMLMCP(name="x")` with
    // descriptions.yaml raises "YAMLMCP() takes no keyword argument 'name': the server's name
    // comes from 'server.name' in the descriptions file descriptions.yaml".
    bool name = py::str("name").equal(key);
    // Taken from the type of self, so a subclass is named by its own name.
    py::object class_name = py::type::handle_of(self).attr("__name__");
    py::str file = yaml_path.is_none() ? py::str("") : mx::compose({" ", yaml_path});
    mx::raise(PyExc_TypeError,
              mx::compose({class_name, "() takes no keyword argument '", key, "': the server's ", key,
                           name ? " comes" : " come", " from 'server.", key, "' in the descriptions file", file}));
}

py::object init(mx::Bound& b) {
    py::dict g = b.kept["ns"];
    py::object defining_class = b.kept["cls"];  // the class, for the zero-argument super()
    py::object self = b["self"];
    py::object yaml_path = b["yaml_path"];
    // The arguments are checked before any file is looked for.
    py::dict extra = b["kwargs"];
    // Refused before any file work, so a bad keyword fails even when the file is missing.
    for (auto [key, value] : mx::items(extra))
        if (py::str("name").equal(key) || py::str("instructions").equal(key)) refuse_keyword(self, key, yaml_path);
    if (yaml_path.is_none()) {
        // With no path the description set is empty, so every value takes its default.
        self.attr("desc") = py::dict();
    } else {
        if (!mx::truth(g["os"].attr("path").attr("exists")(yaml_path)))
            mx::raise(PyExc_FileNotFoundError, mx::compose({"YAML 配置文件未找到: ", yaml_path}));
        py::object loaded = load_descriptions(yaml_path);
        // A falsy load, such as None from an empty YAML file, is replaced by an empty dict. A
        // non-empty value that is not a mapping stays and fails at the first read below.
        self.attr("desc") = mx::truth(loaded) ? loaded : py::dict();
    }
    py::str top(""), server_place("server");
    // A missing `server` gives {}, so name and instructions take their defaults, "YAMLMCP Server"
    // and "".
    py::object server = descriptions::get(self.attr("desc"), server_place, py::dict(), top, yaml_path);
    py::object base_init = mx::builtin("super")(defining_class, self).attr("__init__");
    py::dict keywords;
    keywords["name"] = descriptions::get(server, py::str("name"), py::str("YAMLMCP Server"), server_place, yaml_path);
    keywords["instructions"] = descriptions::get(server, py::str("instructions"), py::str(""), server_place, yaml_path);
    // The server hands both to every client session as text: anything else
    // would start a server whose every session fails.
    descriptions::require_text(keywords["name"], py::str("server.name"), yaml_path);
    descriptions::require_text(keywords["instructions"], py::str("server.instructions"), yaml_path);
    // The remaining keyword arguments go on unchanged; name and instructions were refused above,
    // so none of them overrides the file's values.
    for (auto [key, value] : mx::items(extra)) keywords[key] = value;
    // Calls the base `__init__` with the positional arguments and the merged keywords.
    mx::steal(PyObject_Call(base_init.ptr(), b["args"].ptr(), keywords.ptr()));

    // Kept on the server before any decorator exists, since each decorator asks file_of for it
    // when it runs.
    descriptions::keep_file(self, yaml_path);
    descriptions::warn_unread_keys(self.attr("desc"), yaml_path);

    // These instance attributes shadow the inherited `tool`, `resource` and `prompt`; the
    // decorators reach the inherited ones through the class. Each gets its section, or {} when the
    // file has none.
    self.attr("tool") = g["create_tool_decorator"](self, self.attr("desc").attr("get")("tools", py::dict()));
    self.attr("resource") =
        g["create_resource_decorator"](self, self.attr("desc").attr("get")("resources", py::dict()));
    self.attr("prompt") = g["create_prompt_decorator"](self, self.attr("desc").attr("get")("prompts", py::dict()));
    // `model` is an alias of the bound `model_field_description`.
    self.attr("model") = self.attr("model_field_description");
    return py::none();
}

py::object get_field_description(mx::Bound& b) {
    py::str responses_place("responses");
    py::object file = descriptions::file_of(b["self"]);
    // Each level defaults to a mapping, so a missing model or field gives "". A level of another
    // kind raises AttributeError naming its place.
    py::object responses = descriptions::get(b["self"].attr("desc"), responses_place, py::dict(), py::str(""), file);
    py::object model = descriptions::get(responses, b["model_name"], py::dict(), responses_place, file);
    return descriptions::get(model, b["field_name"], py::str(""), descriptions::place(responses_place, b["model_name"]),
                             file);
}

// The fields that the `responses` entry of a model describes and the model
// does not have are told once per decoration.
void warn_unknown_fields(py::handle self, py::handle model_name, py::handle model_fields) {
    py::object desc = self.attr("desc");
    // Levels that are not mappings are skipped without a warning.
    py::object responses = PyDict_Check(desc.ptr()) ? desc.attr("get")("responses") : py::none();
    py::object entry = PyDict_Check(responses.ptr()) ? responses.attr("get")(model_name) : py::none();
    if (!PyDict_Check(entry.ptr())) return;
    py::str where = descriptions::place(py::str("responses"), model_name);
    // Each described field is looked up among `model_fields`, which are keyed by field name.
    for (auto [field, text] : mx::items(entry))
        if (!mx::contains(model_fields, field))
            descriptions::warn_unread(descriptions::place(where, field),
                                      mx::compose({"is not read; ", model_name, " has no field ", mx::format(field)}),
                                      descriptions::file_of(self));
}

py::object model_field_description(mx::Bound& b) {
    // This method keeps the module namespace itself as its state, so Field and BaseModel are read
    // from it.
    py::dict g = b.kept;
    py::object self = b["self"];
    py::object model_class = b["model_class"];
    py::object model_name = model_class.attr("__name__");
    py::dict fields;
    py::object model_fields = model_class.attr("model_fields");
    warn_unknown_fields(self, model_name, model_fields);
    for (auto item : model_fields.attr("items")()) {
        py::object field_name = item[py::int_(0)];
        py::object info = item[py::int_(1)];
        // Reads the field's annotation from the class's own `__annotations__`, by name.
        py::object field_type = model_class.attr("__annotations__")[field_name];
        py::object text = self.attr("get_field_description")(model_name, field_name);
        // The description lands in the schema of every tool that returns the
        // model, where anything but text makes each call of it fail.
        if (mx::truth(text))
            descriptions::require_text(
                text, descriptions::place(descriptions::place(py::str("responses"), model_name), field_name),
                descriptions::file_of(self));
        // Text from the file wins; an empty or missing one leaves the field's declared
        // description.
        py::object description = mx::truth(text) ? text : py::object(info.attr("description"));
        py::object field;
        // A required field stays required through Ellipsis; an optional one keeps the default from
        // get_default().
        if (mx::truth(info.attr("is_required")()))
            field = g["Field"](py::ellipsis(), py::arg("description") = description);
        else
            field = g["Field"](info.attr("get_default")(), py::arg("description") = description);
        fields[field_name] = py::make_tuple(field_type, field);
    }
    py::dict namespace_;
    py::dict annotations;
    // Annotations and field values are written in the order of model_fields, so the new model
    // keeps that field order.
    for (auto [name, field] : mx::items(fields)) annotations[name] = field[py::int_(0)];
    namespace_["__annotations__"] = annotations;
    for (auto [name, field] : mx::items(fields)) namespace_[name] = field[py::int_(1)];
    // Makes a new class with the same name that derives only from BaseModel. Only the fields, with
    // their types, defaults and descriptions, carry over from `model_class`.
    py::object created = mx::builtin("type")(model_name, py::make_tuple(g["BaseModel"]), namespace_);
    // Named after this module only when type() gave the class no __module__.
    if (!py::hasattr(created, "__module__")) created.attr("__module__") = "mirovex.core.split_define.yaml_mcp";
    return created;
}

py::object make_yamlmcp_class(py::dict ns) {
    std::string module = py::str(ns["__name__"]).cast<std::string>();
    py::object str_t = builtin("str");
    py::object type_t = builtin("type");
    mx::Builder methods(ns, "YAMLMCP");
    // What __init__ keeps: the namespace, and the class once it exists.
    py::dict init_state;
    init_state["ns"] = ns;
    // None until the class is made; it is filled in after make_class so that __init__ can call
    // super() with it.
    init_state["cls"] = py::none();
    auto def = [](const char* name, std::vector<Param> params, py::object ret = {}) {
        // Every method gets an unannotated `self` as its first parameter.
        params.insert(params.begin(), Param{"self", {}, {}});
        return mx::Def(name, std::move(params), std::move(ret));
    };

    py::object doc = py::str(std::string("\n    完全基于 descriptions.yaml 配置的 MCP 服务器实现。\n    提供简洁的 @mcp.tool / @mcp.resource / @mcp.prompt / @mcp.model 装饰器。\n    "));
    py::object cls = mx::make_class(
        "YAMLMCP", py::make_tuple(ns["FastMCP"]), py::dict(),
        [&](py::object cls_ns) {
            cls_ns["__doc__"] = doc;
            // The path defaults to "descriptions.yaml"; other positional and keyword arguments go
            // on to the FastMCP initializer.
            cls_ns["__init__"] = methods.method(
                def("__init__", {{"yaml_path", str_t, py::str("descriptions.yaml")},
                                 {"args", {}, {}, ParamKind::var_positional},
                                 {"kwargs", {}, {}, ParamKind::var_keyword}})
                    .keep(init_state),
                init);
            cls_ns["get_field_description"] = methods.method(
                def("get_field_description", {{"model_name", str_t, {}}, {"field_name", str_t, {}}}, str_t),
                get_field_description);
            // Keeps the namespace itself, which the method reads as `b.kept`.
            cls_ns["model_field_description"] = methods.method(
                def("model_field_description", {{"model_class", type_t, {}}}, type_t).keep(ns),
                model_field_description);
        },
        module);
    init_state["cls"] = cls;
    return cls;
}

void body(py::dict ns) {
    ns["os"] = mx::import_module(ns, "os");
    ns["yaml"] = mx::import_module(ns, "yaml");
    mx::import_from(ns, "pydantic", {"BaseModel", "Field"});
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    // Level 1 makes this a relative import from this module's package. It brings in the three
    // factories that __init__ calls through the namespace.
    mx::import_from(ns, "decorators",
                    {"create_tool_decorator", "create_resource_decorator", "create_prompt_decorator"}, 1);
    ns["YAMLMCP"] = make_yamlmcp_class(ns);
}

}  // namespace

MX_MODULE_BODY("mirovex.core.split_define.yaml_mcp", body);
