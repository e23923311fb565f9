// mirovex.utils.file_db: AgentFileDB, the file database over the blobtide store.
#include "runtime/runtime.hpp"

namespace {

using mx::fail;

namespace py = pybind11;
using mx::Param;

// Raises `type(message)` while `cause` is being handled, so that `cause`
// becomes its context.
[[noreturn]] void raise_in_handler(py::handle type, py::handle message, py::error_already_set& cause) {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_GetExcInfo(&t, &v, &tb);
    py::object ct = cause.type(), cv = cause.value(), ctb = cause.trace();
    PyErr_SetExcInfo(ct.release().ptr(), cv.release().ptr(), ctb.release().ptr());
    PyErr_SetObject(type.ptr(), message.ptr());
    PyErr_SetExcInfo(t, v, tb);
    fail();
}

// `format(value)`, the text an f-string field gives.
py::object text_of(py::handle value) { return mx::steal(PyObject_Format(value.ptr(), nullptr)); }

const char* kFolders[] = {"/data/flows", "/data/flows_simple", "/data/tools", "/data/tools_simple"};

void body(py::dict ns) {
    ns["json"] = mx::import("json");
    ns["yaml"] = mx::import("yaml");
    mx::import_from(ns, "blobtide.FileSQLite", {"FileSQLite"});

    const std::string module = py::str(ns["__name__"]).cast<std::string>();
    py::object str_t = py::module_::import("builtins").attr("str");
    py::object bool_t = py::module_::import("builtins").attr("bool");

    auto method = [&](const char* name, std::vector<Param> params, mx::SyncImpl impl) {
        mx::FnMeta m;
        m.name = name;
        m.qualname = std::string("AgentFileDB.") + name;
        m.module = module;
        m.signature = mx::make_signature(params);
        m.globals = ns;
        return mx::make_function(m, std::move(impl));
    };
    py::object init_sig = mx::make_signature({{"self", {}, {}}, {"db_path", {}, py::str("tmp/test.db")}});
    py::object self_sig = mx::make_signature({{"self", {}, {}}});
    py::object path_sig = mx::make_signature({{"self", {}, {}}, {"path", {}, {}}});
    py::object write_sig = mx::make_signature({{"self", {}, {}}, {"json_obj", {}, {}}, {"file_path", {}, {}}});
    py::object yaml_sig = mx::make_signature(
        {{"self", {}, {}}, {"file_path", str_t, {}}, {"ignore_error", bool_t, py::bool_(true)}});

    // write_json and write_yml store the same JSON text.
    auto write = [ns, write_sig](py::args a, py::kwargs k) -> py::object {
        py::dict b = mx::bind_arguments(write_sig, a, k);
        py::object text = ns["json"].attr("dumps")(b["json_obj"]);
        py::dict kw;
        kw["content"] = text;
        b["self"].attr("file_db").attr("add_file")(b["file_path"], **kw);
        return py::none();
    };

    ns["AgentFileDB"] = mx::make_class(
        "AgentFileDB", py::tuple(), py::dict(),
        [&](py::object cls_ns) {
            cls_ns["__doc__"] = py::none();
            cls_ns["__init__"] = method("__init__", {{"self", {}, {}}, {"db_path", {}, py::str("tmp/test.db")}},
                                        [ns, init_sig](py::args a, py::kwargs k) -> py::object {
                                            py::dict b = mx::bind_arguments(init_sig, a, k);
                                            b["self"].attr("file_db") = ns["FileSQLite"](b["db_path"]);
                                            return py::none();
                                        });
            cls_ns["create_folder"] = method("create_folder", {{"self", {}, {}}},
                                             [self_sig](py::args a, py::kwargs k) -> py::object {
                                                 py::dict b = mx::bind_arguments(self_sig, a, k);
                                                 py::object db = b["self"].attr("file_db");
                                                 for (const char* folder : kFolders) db.attr("force_add_folder")(folder);
                                                 return py::none();
                                             });
            cls_ns["delete_file"] = method("delete_file", {{"self", {}, {}}, {"path", {}, {}}},
                                           [path_sig](py::args a, py::kwargs k) -> py::object {
                                               py::dict b = mx::bind_arguments(path_sig, a, k);
                                               b["self"].attr("file_db").attr("delete_file")(b["path"]);
                                               return py::none();
                                           });
            cls_ns["list_file"] = method("list_file", {{"self", {}, {}}, {"path", {}, {}}},
                                         [path_sig](py::args a, py::kwargs k) -> py::object {
                                             py::dict b = mx::bind_arguments(path_sig, a, k);
                                             return b["self"].attr("file_db").attr("list_files")(b["path"]);
                                         });
            cls_ns["write_json"] = method("write_json", {{"self", {}, {}}, {"json_obj", {}, {}}, {"file_path", {}, {}}},
                                          write);
            cls_ns["read_json"] = method(
                "read_json", {{"self", {}, {}}, {"path", {}, {}}},
                [ns, path_sig](py::args a, py::kwargs k) -> py::object {
                    py::dict b = mx::bind_arguments(path_sig, a, k);
                    try {
                        py::object file = b["self"].attr("file_db").attr("read_file")(b["path"]);
                        return ns["json"].attr("loads")(file);
                    } catch (py::error_already_set& e) {
                        if (e.matches(PyExc_FileNotFoundError) || e.matches(ns["json"].attr("JSONDecodeError")))
                            return py::dict();
                        throw;
                    }
                });
            cls_ns["write_yml"] = method("write_yml", {{"self", {}, {}}, {"json_obj", {}, {}}, {"file_path", {}, {}}},
                                         write);
            cls_ns["load_yaml_file"] = method(
                "load_yaml_file",
                {{"self", {}, {}}, {"file_path", str_t, {}}, {"ignore_error", bool_t, py::bool_(true)}},
                [ns, yaml_sig](py::args a, py::kwargs k) -> py::object {
                    py::dict b = mx::bind_arguments(yaml_sig, a, k);
                    py::object file_path = b["file_path"];
                    py::object file = b["self"].attr("file_db").attr("read_file")(file_path);
                    try {
                        py::object content = ns["yaml"].attr("safe_load")(file);
                        if (!mx::truth(content))
                            mx::raise(PyExc_ValueError,
                                      py::str("YAML file ") + text_of(file_path) + py::str(" is empty"));
                        return content;
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        raise_in_handler(PyExc_ValueError,
                                         py::str("Failed to load YAML file ") + text_of(file_path) + py::str(": ") +
                                             text_of(e.value()),
                                         e);
                    }
                });
        },
        module);

    if (mx::is_main(ns)) {
        py::object db = ns["AgentFileDB"]();
        db.attr("create_folder")();
        py::object print = py::module_::import("builtins").attr("print");
        print(db.attr("read_json")(py::arg("path") = "/data/tools/out.json"));
    }
}

}  // namespace

MX_MODULE_BODY("mirovex.utils.file_db", body);
