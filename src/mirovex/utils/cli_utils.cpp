// mirovex.utils.cli_utils: helpers for command-line programs built on the
// package: key=value words to a dict, and template modules loaded by name.
#include "runtime/runtime.hpp"

namespace {

using mx::truth;
using mx::steal;
using mx::fail;

namespace py = pybind11;
using mx::Param;

// `format(value)`, the text an f-string field gives.
py::object text_of(py::handle value) { return steal(PyObject_Format(value.ptr(), nullptr)); }

void body(py::dict ns) {
    ns["typer"] = mx::import("typer");
    ns["os"] = mx::import("os");
    ns["sys"] = mx::import("sys");
    // `import importlib.util` binds the package `importlib`.
    mx::import("importlib.util");
    ns["importlib"] = mx::import("importlib");
    mx::import_from(ns, "typing", {"Optional", "List"});

    const std::string module = py::str(ns["__name__"]).cast<std::string>();
    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");

    // parse_key_value_args(args: List[str]) -> dict
    {
        mx::FnMeta m;
        m.name = "parse_key_value_args";
        m.module = module;
        m.doc = py::str("Parse key=value arguments from command line.");
        m.globals = ns;
        m.signature = mx::make_signature({{"args", ns["List"][str_t], {}}}, builtins.attr("dict"));
        py::object sig = m.signature;
        // Values are read as Python literals: a word on a command line never runs code.
        py::object literal_eval = mx::import("ast").attr("literal_eval");
        ns["parse_key_value_args"] = mx::make_function(m, [sig, literal_eval](py::args a, py::kwargs k) -> py::object {
            py::dict b = mx::bind_arguments(sig, a, k);
            py::dict result;
            py::str equals("=");
            py::object it = steal(PyObject_GetIter(py::object(b["args"]).ptr()));
            while (true) {
                PyObject* next = PyIter_Next(it.ptr());
                if (!next) {
                    if (PyErr_Occurred()) fail();
                    break;
                }
                py::object arg = steal(next);
                if (!mx::contains(arg, equals)) continue;
                py::object parts = arg.attr("split")(equals, 1);
                py::object key, value;
                {
                    py::object pit = steal(PyObject_GetIter(parts.ptr()));
                    PyObject* k0 = PyIter_Next(pit.ptr());
                    PyObject* v0 = k0 ? PyIter_Next(pit.ptr()) : nullptr;
                    if (!v0) {
                        Py_XDECREF(k0);
                        if (PyErr_Occurred()) fail();
                        mx::raise(PyExc_ValueError, "not enough values to unpack (expected 2)");
                    }
                    key = steal(k0);
                    value = steal(v0);
                }
                try {
                    py::object evaluated = literal_eval(value);
                    result[key] = evaluated;
                } catch (py::error_already_set&) {
                    // Not a literal (or any failure at all): the raw text stays.
                    result[key] = value;
                }
            }
            return result;
        });
    }

    // load_template_module(template_name: str)
    {
        mx::FnMeta m;
        m.name = "load_template_module";
        m.module = module;
        m.doc = py::str("Load a template module from plover_templates directory.");
        m.globals = ns;
        m.signature = mx::make_signature({{"template_name", str_t, {}}});
        py::object sig = m.signature;
        ns["load_template_module"] = mx::make_function(m, [sig, ns](py::args a, py::kwargs k) -> py::object {
            py::dict b = mx::bind_arguments(sig, a, k);
            py::object template_name = b["template_name"];
            py::object os = ns["os"];
            py::object sys = ns["sys"];
            py::object importlib = ns["importlib"];
            py::object os_path = os.attr("path");

            py::object sys_path = sys.attr("path");
            if (!mx::contains(sys_path, os.attr("getcwd")())) sys_path.attr("insert")(0, os.attr("getcwd")());
            py::object suffix = mx::import("importlib.machinery").attr("SOURCE_SUFFIXES")[py::int_(0)];
            py::object template_file = template_name;
            if (!truth(template_name.attr("endswith")(suffix)))
                template_file = text_of(template_name) + text_of(suffix);

            py::list possible_paths;
            possible_paths.append(os_path.attr("join")(os.attr("getcwd")(), template_file));
            possible_paths.append(
                os_path.attr("join")(os_path.attr("dirname")(ns["__file__"]), "..", template_file));
            py::object template_path = py::none();
            for (py::handle candidate : possible_paths) {
                if (truth(os_path.attr("exists")(candidate))) {
                    template_path = os_path.attr("abspath")(candidate);
                    break;
                }
            }
            if (!truth(template_path))
                mx::raise(PyExc_FileNotFoundError,
                          py::str("Template ") + text_of(template_name) + py::str(" not found in plover_templates"));

            py::object module_name = os_path.attr("splitext")(os_path.attr("basename")(template_path))[py::int_(0)];
            py::object util = importlib.attr("util");
            py::object spec = util.attr("spec_from_file_location")(module_name, template_path);
            if (spec.is_none() || spec.attr("loader").is_none())
                mx::raise(PyExc_ImportError, py::str("Could not load module from ") + text_of(template_path));
            py::object mod = util.attr("module_from_spec")(spec);
            sys.attr("modules")[module_name] = mod;
            spec.attr("loader").attr("exec_module")(mod);
            return mod;
        });
    }
}

}  // namespace

MX_MODULE_BODY("mirovex.utils.cli_utils", body);
