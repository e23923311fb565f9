// The extension's entry point and the finder-loader that serves every module
// of the package from this one file.
#include <optional>

#include "loader/module_table.hpp"
#include "loader/platform.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"

namespace py = pybind11;

extern "C" void* mirovex_extension_anchor() { return nullptr; }

namespace mx::loader {
namespace {

// Owned reference with RAII for the few raw C-API calls of this file.
struct Ref {
    PyObject* p = nullptr;
    explicit Ref(PyObject* o = nullptr) : p(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
};

std::string& package_name() {
    static auto* name = new std::string("mirovex");
    return *name;
}

bool first_execution_done = false;

// Extension files found beside a served package: dotted name -> file path
// (both Python text, whatever they hold).
const py::dict& remembered_extensions() {
    return mx::process_value([] { return py::dict(); });
}

struct TableLoader {
    int entry = -1;
};

py::object loader_type();

py::object bound_loader(int entry) {
    TableLoader l;
    l.entry = entry;
    loader_type();  // registers the type
    return py::cast(l);
}

py::object bootstrap() { return py::module_::import("importlib._bootstrap"); }

// The UTF-8 form of a module name; nothing when the name is no str or has no
// UTF-8 form (a lone surrogate), since no entry of the table has such a name.
std::optional<std::string> name_of(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return std::nullopt;
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!data) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(n));
}

int entry_of(py::handle name) {
    auto text = name_of(name);
    return text ? find_entry(*text) : -1;
}

// A file-system path of this process as the interpreter spells it (os.fsdecode):
// the extension may sit in a directory whose name is no UTF-8.
py::object fs_text(const std::string& path) {
    return mx::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// ------------------------------------------------------------------ find_spec

py::object find_spec(py::str fullname, py::object /*path*/, py::object /*target*/) {
    int idx = entry_of(fullname);
    if (idx >= 0) {
        const Entry& e = module_table()[idx];
        return bootstrap().attr("ModuleSpec")(fullname, loader_type(), py::arg("origin") = fs_text(location(e)),
                                              py::arg("is_package") = e.package);
    }
    py::tuple parts = fullname.attr("rpartition")(".");
    if (!mx::truth(parts[1])) return py::none();
    py::object parent_name = parts[0];
    int parent = entry_of(parent_name);
    if (parent < 0 || !module_table()[parent].package) return py::none();
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!mx::contains(modules, parent_name)) return py::none();
    py::object path = py::getattr(modules[parent_name], "__path__", py::none());
    if (!PyList_Check(path.ptr())) return py::none();
    py::object os_path = py::module_::import("os.path");
    py::list suffixes = py::module_::import("importlib.machinery").attr("EXTENSION_SUFFIXES");
    py::object last = parts[2];
    for (auto dir : path) {
        for (auto suffix : mx::each(suffixes)) {
            py::object candidate = os_path.attr("join")(dir, last + suffix);
            if (mx::truth(os_path.attr("isfile")(candidate))) {
                remembered_extensions()[fullname] = candidate;
                return bootstrap().attr("ModuleSpec")(fullname, loader_type());
            }
        }
    }
    return py::none();
}

// ------------------------------------------------------------------ module bodies

// The import attributes every served module gets before its own statements.
py::object run_body(py::object module, int idx) {
    const Entry* e = idx >= 0 ? &module_table()[idx] : nullptr;
    const Entry& loc_entry = e ? *e : module_table()[0];
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    py::object name_obj = module.attr("__name__");
    auto name_text = name_of(name_obj);
    if (!name_text)
        mx::raise(PyExc_ImportError, mx::compose({"module_table_loader cannot execute module '", name_obj, "'"}));
    const std::string& name = *name_text;
    bool is_pkg = e ? e->package : true;

    // The package the module's relative imports start from: a package is its
    // own, a module's is its name without the last part.
    if (is_pkg) {
        ns["__package__"] = name;
    } else {
        auto dot = name.rfind('.');
        ns["__package__"] = dot == std::string::npos ? std::string() : name.substr(0, dot);
    }
    // The builtins its statements see, unless it has its own already.
    if (!mx::contains(ns, "__builtins__")) ns["__builtins__"] = py::module_::import("builtins");
    // The loader bound to its entry of the table.
    py::object loader = bound_loader(idx);
    ns["__loader__"] = loader;
    // The ModuleSpec the import system made, marked as initialising while the
    // body runs; the package's own ModuleSpec (and that of a module served by
    // file) gets the bound loader.
    py::object spec = bootstrap().attr("_spec_from_module")(module);
    ns["__spec__"] = spec;
    if (!spec.is_none()) {
        spec.attr("_initializing") = true;
        if (idx == 0 || !e) spec.attr("loader") = loader;
    }
    // A package without code: its directory as a namespace path, and nothing
    // more.
    if (e && !e->has_code) {
        py::list first;
        first.append(fs_text(package_directory(*e)));
        py::object namespace_path = py::module_::import("importlib._bootstrap_external").attr("_NamespacePath");
        // A finder that never answers keeps the entries unchanged.
        py::object never = py::cpp_function([](py::args, py::kwargs) { return py::none(); });
        ns["__path__"] = namespace_path(name, first, never);
        return module;
    }
    // A module or package with code: no docstring until its statements set
    // one, the file of its location, for a package its directory as __path__,
    // the ModuleSpec completed with that location, no cached bytecode.
    BodyFn body = find_body(location_name(loc_entry));
    ns["__doc__"] = py::none();
    std::string file_bytes = location(loc_entry);
    py::object file = fs_text(file_bytes);
    ns["__file__"] = file;
    py::list pkg_path;
    if (is_pkg) {
        pkg_path.append(fs_text(file_bytes.substr(0, file_bytes.rfind(kPathSeparator))));
        ns["__path__"] = pkg_path;
    }
    if (!spec.is_none()) {
        spec.attr("origin") = file;
        spec.attr("has_location") = true;
        if (is_pkg) spec.attr("submodule_search_locations") = pkg_path;
    }
    ns["__cached__"] = py::none();
    // Then the module's own statements.
    if (!body) {
        mx::raise(PyExc_ImportError, "module '" + name + "' is not available in this build of mirovex");
    }
    body(ns);
    return module;
}

// ------------------------------------------------------------------ loader operations

py::object create_module(py::object spec) {
    py::object name = spec.attr("name");
    if (entry_of(name) >= 0) return mx::steal(PyModule_NewObject(name.ptr()));
    if (!mx::contains(remembered_extensions(), name))
        mx::raise(PyExc_ImportError, mx::compose({"module_table_loader cannot create module '", name, "'"}));
    py::object file = remembered_extensions()[name];
    py::object file_spec = bootstrap().attr("ModuleSpec")(
        name, py::module_::import("importlib.machinery").attr("ExtensionFileLoader")(name, file),
        py::arg("origin") = file);
    return py::module_::import("_imp").attr("create_dynamic")(file_spec);
}

py::object exec_module(py::object module) {
    py::object name = module.attr("__name__");
    int idx = entry_of(name);
    py::dict modules = py::module_::import("sys").attr("modules");
    if (idx < 0) {
        if (mx::contains(remembered_extensions(), name)) {
            py::module_::import("_imp").attr("exec_dynamic")(module);
            return module;
        }
        mx::raise(PyExc_ImportError, mx::compose({"module_table_loader cannot execute module '", name, "'"}));
    }
    modules[name] = module;
    run_body(module, idx);
    py::object spec = py::getattr(module, "__spec__", py::none());
    if (!spec.is_none() && mx::truth(py::getattr(spec, "_initializing", py::bool_(false))))
        spec.attr("_initializing") = false;
    return modules[name];
}

py::object is_package(py::str name) {
    int idx = entry_of(name);
    if (idx < 0) return py::none();
    return py::bool_(module_table()[idx].package);
}

py::list iter_modules(const TableLoader& self, py::str prefix) {
    py::list out;
    if (self.entry < 0) return out;
    const std::string parent = module_table()[self.entry].name + ".";
    for (const auto& e : module_table()) {
        if (e.name.rfind(parent, 0) != 0) continue;
        std::string rest = e.name.substr(parent.size());
        if (rest.find('.') != std::string::npos || rest == "__main__") continue;
        out.append(py::make_tuple(prefix + py::str(rest), e.package));
    }
    return out;
}

py::object sys_path_hook(py::object path) {
    py::object abspath = py::module_::import("os.path").attr("abspath");
    py::object wanted = abspath(path);
    const auto& t = module_table();
    for (size_t i = 0; i < t.size(); ++i) {
        if (!t[i].package) continue;
        if (abspath(fs_text(package_directory(t[i]))).equal(wanted)) return bound_loader(static_cast<int>(i));
    }
    mx::raise(PyExc_ImportError, "module_table_loader serves no package at this path");
}

py::object get_code(py::str name) {
    int idx = entry_of(name);
    if (idx < 0) mx::raise(PyExc_ImportError, mx::compose({"module_table_loader has no module ", name}));
    // Run as a program (runpy): the loader executes the module's body in the
    // namespace runpy prepared.
    py::object compile = py::module_::import("builtins").attr("compile");
    return compile("__loader__.exec_main(globals())", fs_text(location(module_table()[idx])), "exec");
}

void exec_main(py::dict ns) {
    py::object spec = mx::contains(ns, "__spec__") ? py::object(ns["__spec__"]) : py::object(py::none());
    py::object name = spec.is_none() ? py::object(py::str("")) : py::object(spec.attr("name"));
    int idx = entry_of(name);
    if (idx < 0) mx::raise(PyExc_ImportError, mx::compose({"module_table_loader has no module ", name}));
    if (!mx::contains(ns, "__builtins__")) ns["__builtins__"] = py::module_::import("builtins");
    BodyFn body = find_body(location_name(module_table()[idx]));
    if (!body)
        mx::raise(PyExc_ImportError, mx::compose({"module '", name, "' is not available in this build of mirovex"}));
    body(ns);
}

py::bytes get_data(py::object path) {
    py::object f = py::module_::import("io").attr("open_code")(path);
    py::object data = f.attr("read")();
    f.attr("close")();
    return data;
}

py::object get_resource_reader(py::str name) {
    int idx = entry_of(name);
    if (idx < 0 || !module_table()[idx].package) return py::none();
    py::object holder = py::module_::import("types").attr("SimpleNamespace")(
        py::arg("path") = fs_text(location(module_table()[idx])));
    return py::module_::import("importlib.readers").attr("FileReader")(holder);
}

py::object find_module(py::str name, py::object path) {
    py::object spec = find_spec(name, path, py::none());
    return spec.is_none() ? py::none() : py::object(spec.attr("loader"));
}

py::object load_module(py::str name) {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (mx::contains(modules, name)) return modules[name];
    py::object spec = find_spec(name, py::none(), py::none());
    if (spec.is_none()) mx::raise(PyExc_ImportError, mx::compose({"module_table_loader has no module ", name}));
    return bootstrap().attr("_load")(spec);
}

py::object loader_type() {
    return mx::process_value([] {
        auto cls = py::class_<TableLoader>(runtime_scope(), "module_table_loader")
            .def(py::init<>())
            .def_static("find_spec", &find_spec, py::arg("fullname"), py::arg("path") = py::none(),
                        py::arg("target") = py::none())
            .def_static("create_module", &create_module)
            .def_static("exec_module", &exec_module)
            .def_static("is_package", &is_package)
            .def("iter_modules", &iter_modules, py::arg("prefix") = "")
            .def_static("sys_path_hook", &sys_path_hook)
            .def_static("get_code", &get_code)
            .def_static("exec_main", &exec_main)
            .def_static("get_data", &get_data)
            .def_static("get_resource_reader", &get_resource_reader)
            .def_static("find_distributions", [](py::args, py::kwargs) { return py::list(); })
            .def_static("find_module", &find_module, py::arg("fullname"), py::arg("path") = py::none())
            .def_static("load_module", &load_module)
            .def("__repr__", [](const TableLoader& l) {
                return "<module_table_loader " +
                       (l.entry < 0 ? std::string("unbound") : module_table()[l.entry].name) + ">";
            });
        return py::object(cls);
    });
}

// ------------------------------------------------------------------ first execution

void first_execution(py::object module) {
    if (first_execution_done) return;
    first_execution_done = true;
    py::object name_obj = module.attr("__name__");
    auto text = name_of(name_obj);
    if (!text) mx::raise(PyExc_ImportError, mx::compose({"mirovex cannot be imported as ", py::repr(name_obj)}));
    const std::string& name = *text;
    package_name() = name;
    py::module_ sys = py::module_::import("sys");
    py::list meta_path = sys.attr("meta_path");
    py::object finder = bound_loader(-1);
    if (py::len(meta_path) < 2) {
        meta_path.append(finder);
    } else {
        meta_path.insert(2, finder);
    }
    py::list(sys.attr("path_hooks")).append(loader_type().attr("sys_path_hook"));
    auto dot = name.rfind('.');
    if (dot != std::string::npos) reroot(name.substr(0, dot), name.substr(dot + 1));
}

// ------------------------------------------------------------------ the __file__ guard

setattrofunc original_setattro = nullptr;
PyObject* guarded_namespace = nullptr;  // owned while armed
PyObject* guarded_file = nullptr;       // owned while armed

int guard_setattro(PyObject* obj, PyObject* name, PyObject* value) {
    PyModule_Type.tp_setattro = original_setattro;
    PyObject* ns = guarded_namespace;
    PyObject* file = guarded_file;
    guarded_namespace = guarded_file = nullptr;
    if (ns && file && PyDict_SetItemString(ns, "__file__", file) < 0) PyErr_Clear();
    Py_XDECREF(ns);
    Py_XDECREF(file);
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__spec__") == 0) return 0;
    return original_setattro(obj, name, value);
}

void arm_guard(py::object module) {
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    if (!mx::contains(ns, "__file__")) return;
    if (PyModule_Type.tp_setattro == guard_setattro) {
        Py_XDECREF(guarded_namespace);
        Py_XDECREF(guarded_file);
    } else {
        original_setattro = PyModule_Type.tp_setattro;
    }
    guarded_namespace = ns.inc_ref().ptr();
    guarded_file = py::object(ns["__file__"]).inc_ref().ptr();
    PyModule_Type.tp_setattro = guard_setattro;
}

// ------------------------------------------------------------------ the package

int exec_slot(PyObject* raw_module) noexcept {
    py::object module = py::reinterpret_borrow<py::object>(raw_module);
    py::object name;
    try {
        int idx = find_entry("mirovex");
        name = module.attr("__name__");
        first_execution(module);
        mx::quiet_ctrl_c_while_starting(fs_text(package_directory(module_table()[idx])));
        run_body(module, idx);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "unknown C++ exception while importing mirovex");
    }
    if (PyErr_Occurred()) {
        // The package leaves sys.modules; the body's own exception stays set.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* modules = PySys_GetObject("modules");
        if (modules && name) {
            if (PyDict_DelItem(modules, name.ptr()) < 0) PyErr_Clear();
        }
        PyErr_Restore(type, value, tb);
        return 1;
    }
    try {
        arm_guard(module);
    } catch (py::error_already_set& e) {
        e.restore();
        return 1;
    }
    return 0;
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_slot)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT,
    "mirovex",
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace mx::loader

extern "C" PYBIND11_EXPORT PyObject* PyInit_mirovex() {
    using namespace mx::loader;
    // The module table, the finder on sys.meta_path and the objects the
    // runtime keeps are the process's, made for the main interpreter; another
    // interpreter would share Python objects across interpreters, or find the
    // package's modules through a finder it does not have. The interpreter
    // refuses isolated sub-interpreters through the slot above; this refuses
    // every other kind, before anything of the process is touched.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "mirovex does not support sub-interpreters: import it in the main interpreter only");
        return nullptr;
    }
    std::string& name = package_name();
#if PY_VERSION_HEX < 0x030C0000
    if (_Py_PackageContext && name != _Py_PackageContext) name = _Py_PackageContext;
#endif
    // The definition keeps its own copy: the name may be taken again later.
    package_def.m_name = (new std::string(name))->c_str();
    package_def.m_slots = package_slots;
    return PyModuleDef_Init(&package_def);
}
