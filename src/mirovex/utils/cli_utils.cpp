// mirovex.utils.cli_utils: helpers for command-line programs built on the
// package: key=value words to a dict, and template modules loaded by name.
#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"

namespace {

using mx::fail;
using mx::steal;
using mx::truth;

namespace py = pybind11;

// parse_key_value_args(args): kept is ast.literal_eval.
py::object parse_key_value_args(mx::Bound& a) {
    // Values are read as Python literals: a word on a command line never runs code.
    py::object literal_eval = a.kept;
    py::dict result;
    py::str equals("=");
    // args can be any iterable; each item must support `in` with "=" and have a split method.
    py::object it = steal(PyObject_GetIter(a[0].ptr()));
    while (true) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) fail();
            break;
        }
        py::object arg = steal(next);
        // Items without "=" are skipped without any error.
        if (!mx::contains(arg, equals)) continue;
        // maxsplit 1 means only the first "=" separates the parts: "a=b=c" gives key "a" and value
        // "b=c".
        py::object parts = arg.attr("split")(equals, 1);
        py::object key, value;
        {
            py::object pit = steal(PyObject_GetIter(parts.ptr()));
            PyObject* k0 = PyIter_Next(pit.ptr());
            PyObject* v0 = k0 ? PyIter_Next(pit.ptr()) : nullptr;
            // Splitting a str that contains "=" always gives two parts, so this error is reached
            // only if split returns fewer.
            if (!v0) {
                Py_XDECREF(k0);
                if (PyErr_Occurred()) fail();
                mx::raise(PyExc_ValueError, "not enough values to unpack (expected 2)");
            }
            key = steal(k0);
            value = steal(v0);
        }
        try {
            // For example, "n=3" stores the int 3, "flag=True" stores True, and "name=bob" keeps
            // the string "bob"; when a key repeats, the last value wins.
            py::object evaluated = literal_eval(value);
            result[key] = evaluated;
        } catch (py::error_already_set&) {
            // Not a literal (or any failure at all): the raw text stays.
            result[key] = value;
        }
    }
    return result;
}

// load_template_module(template_name): kept is the module namespace.
py::object load_template_module(mx::Bound& a) {
    py::dict ns = a.kept;
    py::object template_name = a[0];
    py::object os = ns["os"];
    py::object sys = ns["sys"];
    py::object importlib = ns["importlib"];
    py::object os_path = os.attr("path");

    py::object sys_path = sys.attr("path");
    // The working directory is put at the front of sys.path only if it is not already there, and
    // the change stays after the call.
    if (!mx::contains(sys_path, os.attr("getcwd")())) sys_path.attr("insert")(0, os.attr("getcwd")());
    // SOURCE_SUFFIXES[0] is ".py" in CPython, so "report" becomes "report.py" and "report.py" is
    // left unchanged.
    py::object suffix = mx::import("importlib.machinery").attr("SOURCE_SUFFIXES")[py::int_(0)];
    py::object template_file = template_name;
    if (!truth(template_name.attr("endswith")(suffix))) template_file = mx::compose({template_name, suffix});

    py::list possible_paths;
    // The working directory is searched first, then the parent of this module's directory; the
    // first path that exists wins.
    possible_paths.append(os_path.attr("join")(os.attr("getcwd")(), template_file));
    possible_paths.append(os_path.attr("join")(os_path.attr("dirname")(ns["__file__"]), "..", template_file));
    py::object template_path = py::none();
    for (py::handle candidate : mx::each(possible_paths)) {
        if (truth(os_path.attr("exists")(candidate))) {
            template_path = os_path.attr("abspath")(candidate);
            break;
        }
    }
    if (!truth(template_path))
        mx::raise(PyExc_FileNotFoundError, mx::compose({"Template ", template_name, " not found in plover_templates"}));

    // The module is named after the file's base name without its suffix, and it replaces any entry
    // in sys.modules under that name.
    py::object module_name = os_path.attr("splitext")(os_path.attr("basename")(template_path))[py::int_(0)];
    py::object util = importlib.attr("util");
    py::object spec = util.attr("spec_from_file_location")(module_name, template_path);
    if (spec.is_none() || spec.attr("loader").is_none())
        mx::raise(PyExc_ImportError, mx::compose({"Could not load module from ", template_path}));
    py::object mod = util.attr("module_from_spec")(spec);
    // The module is registered before its code runs, so an import of its own name during execution
    // finds the module being loaded.
    sys.attr("modules")[module_name] = mod;
    spec.attr("loader").attr("exec_module")(mod);
    return mod;
}

void body(py::dict ns) {
    ns["typer"] = mx::import("typer");
    ns["os"] = mx::import("os");
    ns["sys"] = mx::import("sys");
    // `import importlib.util` binds the package `importlib`.
    mx::import("importlib.util");
    ns["importlib"] = mx::import("importlib");
    mx::import_from(ns, "typing", {"Optional", "List"});

    py::object str_t = mx::builtin("str");
    mx::Builder b(ns);
    // The only state kept is ast.literal_eval, which the body reads as a.kept.
    ns["parse_key_value_args"] =
        b.function(mx::Def("parse_key_value_args", {{"args", ns["List"][str_t], {}}}, mx::builtin("dict"),
                           py::str("Parse key=value arguments from command line."))
                       .keep(mx::import("ast").attr("literal_eval")),
                   parse_key_value_args);
    ns["load_template_module"] =
        b.function(mx::Def("load_template_module", {{"template_name", str_t, {}}}, {},
                           py::str("Load a template module from plover_templates directory."))
                       .keep(ns),
                   load_template_module);
}

}  // namespace

MX_MODULE_BODY("mirovex.utils.cli_utils", body);
