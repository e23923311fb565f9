// mirovex.mcp_instance: the package's default declarative server, built from
// the descriptions file named by YAML_MCP_PATH, and suppress_stdout.
#include "runtime/report.hpp"
#include "runtime/runtime.hpp"

namespace py = pybind11;

namespace {

// The steps of one `with suppress_stdout():` as the iterator its generator
// delegates to: the first step swaps in the null device, the second (or a
// throw or close while suspended) closes whatever sys.stdout is and puts the
// saved stream back.
struct SuppressSteps {
    // The module namespace: sys and os are read from it on each step, so the stream that gets
    // swapped is whatever ns["sys"] names at that moment.
    py::dict globals;
    py::object old_stdout;
    // The state is fresh before the first step, suspended while the with-block runs with stdout
    // replaced, and finished afterwards.
    enum { fresh, suspended, finished } state = fresh;

    // Closes the current sys.stdout, which is the null device unless the block replaced it again,
    // then puts the saved stream back and drops the reference to it.
    void restore() {
        py::object sys = globals["sys"];
        sys.attr("stdout").attr("close")();
        sys.attr("stdout") = old_stdout;
        old_stdout = py::none();
    }

    py::object send(py::object) {
        if (state == fresh) {
            // The state is marked finished first, so that if open or the swap raises, a later
            // close or throw does not try to restore a stream that was never saved.
            state = finished;
            py::object sys = globals["sys"];
            old_stdout = sys.attr("stdout");
            py::object null = py::module_::import("builtins").attr("open")(globals["os"].attr("devnull"), "w");
            sys.attr("stdout") = null;
            // The state becomes suspended only after the swap succeeds; the None returned is the
            // value yielded, so `with suppress_stdout() as x` binds x to None.
            state = suspended;
            return py::none();
        }
        if (state == suspended) {
            state = finished;
            restore();
        }
        // Any later send, including the one contextmanager makes on a normal exit from the block,
        // ends the iteration.
        throw py::stop_iteration();
    }

    // Accepts both throw(exc) and throw(type, value, traceback) and builds one exception instance
    // from them.
    py::object throw_(py::args a) {
        if (a.empty()) mx::raise(PyExc_TypeError, "throw expected at least 1 argument, got 0");
        py::object typ = a[0];
        py::object val = a.size() > 1 ? py::object(a[1]) : py::object(py::none());
        py::object tb = a.size() > 2 ? py::object(a[2]) : py::object(py::none());
        py::object exc;
        if (PyExceptionInstance_Check(typ.ptr()))
            exc = typ;
        else if (PyExceptionClass_Check(typ.ptr()))
            exc = py::isinstance(val, typ) ? val
                  : val.is_none()          ? typ()
                                           : typ(val);
        else
            mx::raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        if (!tb.is_none()) exc.attr("__traceback__") = tb;
        // stdout is restored before the exception is raised back to contextmanager, so the block's
        // exception propagates with the real stream in place.
        if (state == suspended) {
            state = finished;
            try {
                restore();
            } catch (py::error_already_set& e) {
                // If restoring fails, that error is raised instead, with the thrown exception as
                // its __context__.
                e.value().attr("__context__") = exc;
                throw;
            }
        }
        // When fresh or finished, the exception is raised without touching stdout.
        state = finished;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }

    // Restores only while the block is still suspended; calling it again does nothing.
    void close() {
        if (state == suspended) {
            state = finished;
            restore();
        }
        state = finished;
    }
};

py::object steps_type() {
    // process_value builds the type once per process, and later calls return the same class.
    return mx::process_value([] {
        // module_local keeps this type out of the type registry that pybind11 shares across
        // extension modules.
        auto cls = py::class_<SuppressSteps, std::shared_ptr<SuppressSteps>>(mx::runtime_scope(),
                                                                            "suppress_stdout_steps",
                                                                            py::module_local())
                       .def("__iter__", [](py::object self) { return self; })
                       .def("__next__", [](SuppressSteps& s) { return s.send(py::none()); })
                       .def("send", &SuppressSteps::send)
                       .def("throw", &SuppressSteps::throw_)
                       .def("close", &SuppressSteps::close);
        return py::object(cls);
    });
}

void body(py::dict ns) {
    ns["os"] = mx::import_module(ns, "os");
    ns["sys"] = mx::import_module(ns, "sys");
    mx::import_from(ns, "contextlib", {"contextmanager"});
    mx::import_from(ns, "pydantic", {"BaseModel", "Field"});
    mx::import_from(ns, "mirovex", {"YAMLMCP"});

    // getenv gives None when the variable is unset, and that None is what reaches YAMLMCP.
    ns["YAML_ENV_PATH"] = ns["os"].attr("getenv")("YAML_MCP_PATH");
    ns["yaml_path"] = ns["YAML_ENV_PATH"];
    try {
        // The server is built at import time, so importing this module reads the file.
        ns["mcp"] = ns["YAMLMCP"](py::arg("yaml_path") = ns["yaml_path"]);
    } catch (py::error_already_set& e) {
        // Every program that imports the package meets this file, whatever
        // file it was started with: the setting that names it is told.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_UnicodeDecodeError))
            mx::add_note(e.value(), py::str("the file named by YAML_MCP_PATH, the descriptions file of the "
                                            "package's default server mirovex.mcp"));
        throw;
    }

    // The steps type is registered before any generator call needs to cast a SuppressSteps.
    steps_type();
    mx::FnMeta m;
    m.name = "suppress_stdout";
    m.module = py::str(ns["__name__"]).cast<std::string>();
    m.globals = ns;
    m.doc = py::str("上下文管理器：临时抑制stdout输出");
    m.signature = mx::make_signature({});
    py::dict g = ns;
    // Each call of suppress_stdout() creates a new SuppressSteps, so repeated or nested uses each
    // keep their own saved stream.
    py::object generator = mx::make_generator_function(m, [g](py::args, py::kwargs) -> py::object {
        auto steps = std::make_shared<SuppressSteps>();
        steps->globals = g;
        return py::cast(steps);
    });
    ns["suppress_stdout"] = ns["contextmanager"](generator);
}

}  // namespace

MX_MODULE_BODY("mirovex.mcp_instance", body);
