// mirovex.utils.file_db: AgentFileDB, the file database over the blobtide store.
#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "runtime/yaml_read.hpp"

namespace {

namespace py = pybind11;

// The folders create_folder ensures exist, created in this order.
const char* kFolders[] = {"/data/flows", "/data/flows_simple", "/data/tools", "/data/tools_simple"};

// write_json and write_yml store the same JSON text.
py::object write(mx::Bound& a) {
    py::dict ns = a.kept;
    // a[1] is json_obj and a[2] is file_path; an object that json cannot serialize raises in dumps
    // before anything is stored.
    py::object text = ns["json"].attr("dumps")(a[1]);
    py::dict kw;
    kw["content"] = text;
    // The text is passed to the store's add_file as the content keyword, after the path.
    a[0].attr("file_db").attr("add_file")(a[2], **kw);
    return py::none();
}

void body(py::dict ns) {
    ns["json"] = mx::import("json");
    ns["yaml"] = mx::import("yaml");
    mx::import_from(ns, "blobtide.FileSQLite", {"FileSQLite"});

    const std::string module = py::str(ns["__name__"]).cast<std::string>();
    py::object str_t = mx::builtin("str");
    py::object bool_t = mx::builtin("bool");
    mx::Builder b(ns, "AgentFileDB");
    // Each method keeps the module namespace, where the collector sees it.
    auto def = [&](const char* name, std::vector<mx::Param> params) {
        params.insert(params.begin(), mx::Param{"self", {}, {}});
        return mx::Def(name, std::move(params)).keep(ns);
    };

    ns["AgentFileDB"] = mx::make_class(
        "AgentFileDB", py::tuple(), py::dict(),
        [&](py::object cls_ns) {
            cls_ns["__doc__"] = py::none();
            cls_ns["__init__"] = b.method(def("__init__", {{"db_path", {}, py::str("tmp/test.db")}}),
                                          [](mx::Bound& a) -> py::object {
                                              py::dict g = a.kept;
                                              // One FileSQLite store is opened per instance, and
                                              // every method reaches it through self.file_db.
                                              a[0].attr("file_db") = g["FileSQLite"](a[1]);
                                              return py::none();
                                          });
            cls_ns["create_folder"] = b.method(def("create_folder", {}), [](mx::Bound& a) -> py::object {
                py::object db = a[0].attr("file_db");
                // force_add_folder is called once for each of the four paths, whether or not they
                // already exist.
                for (const char* folder : kFolders) db.attr("force_add_folder")(folder);
                return py::none();
            });
            cls_ns["delete_file"] = b.method(def("delete_file", {{"path", {}, {}}}), [](mx::Bound& a) -> py::object {
                a[0].attr("file_db").attr("delete_file")(a[1]);
                return py::none();
            });
            cls_ns["list_file"] = b.method(def("list_file", {{"path", {}, {}}}), [](mx::Bound& a) -> py::object {
                // The method is named list_file, but the store method it calls is list_files.
                return a[0].attr("file_db").attr("list_files")(a[1]);
            });
            cls_ns["write_json"] = b.method(def("write_json", {{"json_obj", {}, {}}, {"file_path", {}, {}}}), write);
            cls_ns["read_json"] = b.method(def("read_json", {{"path", {}, {}}}), [](mx::Bound& a) -> py::object {
                py::dict g = a.kept;
                try {
                    py::object file = a[0].attr("file_db").attr("read_file")(a[1]);
                    return g["json"].attr("loads")(file);
                } catch (py::error_already_set& e) {
                    // A FileNotFoundError from read_file or text that is not JSON gives an empty
                    // dict; every other error propagates.
                    if (e.matches(PyExc_FileNotFoundError) || e.matches(g["json"].attr("JSONDecodeError")))
                        return py::dict();
                    throw;
                }
            });
            // The same write body as write_json, so YAML paths hold JSON text.
            cls_ns["write_yml"] = b.method(def("write_yml", {{"json_obj", {}, {}}, {"file_path", {}, {}}}), write);
            cls_ns["load_yaml_file"] = b.method(
                def("load_yaml_file", {{"file_path", str_t, {}}, {"ignore_error", bool_t, py::bool_(true)}}),
                [](mx::Bound& a) -> py::object {
                    py::dict g = a.kept;
                    py::object file_path = a[1];
                    // read_file runs outside the try, so its errors propagate without being
                    // wrapped.
                    py::object file = a[0].attr("file_db").attr("read_file")(file_path);
                    try {
                        py::object content = mx::load_yaml(file);
                        // An empty result such as None, {} or [] is refused; the handler below
                        // then wraps it, giving "Failed to load YAML file p: YAML file p is
                        // empty".
                        if (!mx::truth(content))
                            mx::raise(PyExc_ValueError, mx::compose({"YAML file ", file_path, " is empty"}));
                        return content;
                    } catch (py::error_already_set& e) {
                        // Only Exception subclasses are wrapped in a ValueError; KeyboardInterrupt
                        // and other BaseException errors pass through unchanged.
                        if (!e.matches(PyExc_Exception)) throw;
                        mx::raise_in_handler(PyExc_ValueError,
                                             mx::compose({"Failed to load YAML file ", file_path, ": ", e.value()}),
                                             e);
                    }
                });
        },
        module);

    // This runs only when the module is executed as the main program, not when it is imported.
    if (mx::is_main(ns)) {
        py::object db = ns["AgentFileDB"]();
        db.attr("create_folder")();
        py::object print = mx::builtin("print");
        // Prints the parsed JSON, or {} when the file is missing or not JSON.
        print(db.attr("read_json")(py::arg("path") = "/data/tools/out.json"));
    }
}

}  // namespace

MX_MODULE_BODY("mirovex.utils.file_db", body);
