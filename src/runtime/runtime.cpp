#include "runtime/runtime.hpp"

#include "runtime/logs.hpp"
#include "runtime/report.hpp"
#include "runtime/stop_bound.hpp"
#include "runtime/text.hpp"

#include <cstdlib>
#include <map>

#ifndef _WIN32
#include <signal.h>
#endif

namespace mx {

[[noreturn]] void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void raise(py::handle type, py::handle value) {
    PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

py::object import(const char* module) { return py::module_::import(module); }

namespace {
// The interpreter's builtins module.
PyObject* builtins_module() {
    return process_value([] { return py::object(py::module_::import("builtins")); }).ptr();
}
}  // namespace

py::object builtin(const char* name) { return steal(PyObject_GetAttrString(builtins_module(), name)); }
py::object builtin(py::handle name) { return steal(PyObject_GetAttr(builtins_module(), name.ptr())); }

py::object runtime_scope() {
    // A module object outside sys.modules that owns the runtime's own types.
    return process_value([] { return steal(PyModule_New("mirovex")); });
}

void unpack2(py::handle pair, py::object& a, py::object& b) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
        a = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0));
        b = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1));
        return;
    }
    PyObject* it = PyObject_GetIter(pair.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(pair.ptr())->tp_name + " object");
        }
        fail();
    }
    py::object iter = steal(it);
    auto next = [&]() -> py::object {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v && PyErr_Occurred()) fail();
        return py::reinterpret_steal<py::object>(v);
    };
    py::object values[2];
    for (int i = 0; i < 2; ++i) {
        values[i] = next();
        if (!values[i])
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
    }
    if (next()) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    a = std::move(values[0]);
    b = std::move(values[1]);
}

ItemsRange::ItemsRange(py::handle mapping) : items_(steal(PyObject_CallMethod(mapping.ptr(), "items", nullptr))) {}

void ItemsRange::iterator::load() {
    py::handle pair = *it_;
    if (!pair) {
        current_ = {};
        return;
    }
    unpack2(pair, current_.first, current_.second);
}

// ---------------------------------------------------------------- coroutines

namespace detail {

Task Promise::get_return_object() {
    return Task(std::coroutine_handle<Promise>::from_promise(*this));
}

PyAwaiter Promise::await_transform(py::handle awaitable) {
    PyAwaiter a;
    a.promise = this;
    // Like the interpreter's GET_AWAITABLE: native coroutines and generator-based
    // ones are their own iterators, everything else goes through __await__.
    if (PyCoro_CheckExact(awaitable.ptr())) {
        a.iterator = py::reinterpret_borrow<py::object>(awaitable);
    } else {
        a.iterator = awaitable.attr("__await__")();
    }
    return a;
}

}  // namespace detail

void PyAwaiter::await_suspend(std::coroutine_handle<detail::Promise>) noexcept {
    promise->delegate = std::move(iterator);
}

py::object PyAwaiter::await_resume() {
    if (promise->resume_error) {
        py::error_already_set e = std::move(*promise->resume_error);
        promise->resume_error.reset();
        throw e;
    }
    return std::exchange(promise->resume_value, py::none());
}

namespace {

// The Python face of a Task: awaitable, iterator and coroutine protocol.
class CoroutineObject {
public:
    CoroutineObject(Task::handle_type h, py::object keepalive)
        : h_(h), keepalive_(std::move(keepalive)) {}
    CoroutineObject(const CoroutineObject&) = delete;
    CoroutineObject& operator=(const CoroutineObject&) = delete;
    ~CoroutineObject() { destroy(); }

    py::object send(py::object value) { return step(false, std::move(value)); }

    py::object throw_(py::object type, py::object value, py::object tb) {
        py::object exc;
        if (PyExceptionInstance_Check(type.ptr())) {
            exc = type;
        } else if (PyExceptionClass_Check(type.ptr())) {
            exc = value.is_none() ? type() : (PyExceptionInstance_Check(value.ptr()) ? value : type(value));
        } else {
            raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        }
        if (!tb.is_none()) exc.attr("__traceback__") = tb;
        return step(true, exc);
    }

    void close() {
        if (!h_ || h_.done()) {
            destroy();
            return;
        }
        py::object delegate = std::exchange(h_.promise().delegate, py::object());
        destroy();
        if (delegate && py::hasattr(delegate, "close")) delegate.attr("close")();
    }

    bool running() const { return running_; }
    bool done() const { return !h_ || h_.done(); }

    // The collector's view: what this object holds that can lead back to it.
    // The C++ frame itself is opaque; while suspended, what it awaits is held
    // by the promise (co_await of a temporary moves it there), so a dropped
    // coroutine in the cycle coroutine -> awaited future -> callbacks ->
    // coroutine is found and collected.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(keepalive_.ptr());
        if (h_) {
            auto& p = h_.promise();
            Py_VISIT(p.delegate.ptr());
            Py_VISIT(p.resume_value.ptr());
            Py_VISIT(p.result.ptr());
        }
        return 0;
    }

    // Breaks the cycle: the frame is destroyed as by close(), without
    // throwing into it or calling into what it awaits.
    void clear() {
        if (running_) return;
        destroy();
    }

private:
    void destroy() {
        if (h_) {
            auto h = std::exchange(h_, {});
            h.destroy();
        }
        keepalive_ = py::object();
    }

    [[noreturn]] void finish() {
        auto& p = h_.promise();
        std::exception_ptr err = p.error;
        py::object result = p.result ? p.result : py::none();
        destroy();
        if (err) std::rethrow_exception(err);
        // StopIteration carrying the result, wrapped so tuples and exceptions
        // arrive unchanged as its value.
        py::object stop = py::reinterpret_steal<py::object>(
            PyObject_CallOneArg(PyExc_StopIteration, result.ptr()));
        if (!stop) throw py::error_already_set();
        raise(PyExc_StopIteration, stop);
    }

    // Resumes the C++ body once, then keeps driving while it awaits new
    // delegates; returns the first value a delegate yields to the event loop.
    py::object resume_body() {
        h_.resume();
        if (h_.done()) finish();
        return drive(false, py::none());
    }

    // One `yield from` step into the current delegate.
    py::object drive(bool throwing, py::object value) {
        auto& p = h_.promise();
        for (;;) {
            py::object it = p.delegate;
            PyObject* out = nullptr;
            PySendResult r;
            if (throwing) {
                throwing = false;
                if (!py::hasattr(it, "throw")) {
                    // The awaitable cannot take it: raise it at the co_await.
                    p.delegate = py::object();
                    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
                    p.resume_error.emplace();
                    h_.resume();
                    if (h_.done()) finish();
                    value = py::none();
                    continue;
                }
                PyObject* res = PyObject_CallMethod(it.ptr(), "throw", "O", value.ptr());
                if (res) {
                    return py::reinterpret_steal<py::object>(res);
                }
                out = nullptr;
                r = PYGEN_ERROR;
            } else {
                r = PyIter_Send(it.ptr(), value.ptr(), &out);
                if (r == PYGEN_NEXT) return py::reinterpret_steal<py::object>(out);
            }
            value = py::none();
            p.delegate = py::object();
            if (r == PYGEN_RETURN) {
                p.resume_value = py::reinterpret_steal<py::object>(out);
            } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyObject *type, *val, *tb;
                PyErr_Fetch(&type, &val, &tb);
                PyErr_NormalizeException(&type, &val, &tb);
                py::object exc = py::reinterpret_steal<py::object>(val);
                Py_XDECREF(type);
                Py_XDECREF(tb);
                p.resume_value = exc ? py::object(exc.attr("value")) : py::none();
            } else {
                p.resume_error.emplace();  // takes the current Python error
            }
            h_.resume();
            if (h_.done()) finish();
        }
    }

    py::object step(bool throwing, py::object value) {
        if (!h_ || h_.done()) {
            if (throwing) raise(py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(value.ptr())), value);
            raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        if (running_) raise(PyExc_ValueError, "coroutine already executing");
        struct Running {
            bool& flag;
            explicit Running(bool& f) : flag(f) { flag = true; }
            ~Running() { flag = false; }
        } guard(running_);
        auto& p = h_.promise();
        if (!p.delegate) {
            if (!started_) {
                started_ = true;
                if (throwing) {
                    // Thrown into a coroutine that never ran: it ends with that error.
                    destroy();
                    raise(py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(value.ptr())), value);
                }
                if (!value.is_none())
                    raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return resume_body();
            }
        }
        return drive(throwing, std::move(value));
    }

    Task::handle_type h_;
    py::object keepalive_;
    bool started_ = false;
    bool running_ = false;
};

const py::object& coroutine_type() {
    return process_value([] {
        auto cls = collected_class<CoroutineObject>(runtime_scope(), "cpp_coroutine")
                       .def("__await__", [](py::object self) { return self; })
                       .def("__iter__", [](py::object self) { return self; })
                       .def("__next__", [](CoroutineObject& c) { return c.send(py::none()); })
                       .def("send", &CoroutineObject::send)
                       .def("throw", &CoroutineObject::throw_, py::arg("typ"),
                            py::arg("val") = py::none(), py::arg("tb") = py::none())
                       .def("close", &CoroutineObject::close)
                       .def_property_readonly("cr_running", &CoroutineObject::running);
        py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
        return py::object(cls);
    });
}

}  // namespace

py::object to_awaitable(Task task, py::object keepalive) {
    coroutine_type();  // registers the type
    auto holder = std::make_unique<CoroutineObject>(task.release(), std::move(keepalive));
    return py::cast(std::move(holder));
}

py::object run_sync(py::object awaitable) {
    py::object asyncio = import("asyncio");
    if (!PyCoro_CheckExact(awaitable.ptr())) {
        // asyncio.run wants a coroutine: wrap any other awaitable in one.
        const py::object& adapter = process_value([] {
            FnMeta m;
            m.name = "_await";
            m.module = "mirovex";
            return make_coroutine_function(m, [](py::args a, py::kwargs) -> Task {
                py::object r = co_await a[0];
                co_return r;
            });
        });
        awaitable = adapter(awaitable);
    }
    return asyncio.attr("run")(awaitable);
}

Task quietly(py::object awaitable) {
    try {
        co_await awaitable;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    co_return py::none();
}

Hold hold(Task task) { return Hold{to_awaitable(std::move(task))}; }

py::object spawn(py::object awaitable) {
    const py::object& names = process_value([] {
        py::dict d;
        d["Context"] = import("contextvars").attr("Context");
        d["ensure_future"] = import("asyncio").attr("ensure_future");
        return py::object(d);
    });
    py::object task = names["Context"]().attr("run")(names["ensure_future"], awaitable);
    task.attr("add_done_callback")(retrieve_failure());
    return task;
}

const py::object& retrieve_failure() {
    return process_value([] {
        return py::object(py::cpp_function([](py::object task) {
            if (!truth(task.attr("cancelled")())) task.attr("exception")();
        }));
    });
}

// ---------------------------------------------------------------- functions

namespace {

struct Trampolines {
    py::object sync_code;
    py::object async_code;
    py::object generator_code;
};

const Trampolines& trampolines() {
    return process_value([] {
        // The only Python source in the package: the two one-line forwarders.
        const char* src =
            "def _outer(impl):\n"
            "    def f(*args, **kwargs): return impl(*args, **kwargs)\n"
            "    async def f_async(*args, **kwargs): return await impl(*args, **kwargs)\n"
            "    def f_gen(*args, **kwargs): return (yield from impl(*args, **kwargs))\n"
            "    return f, f_async, f_gen\n";
        py::dict g;
        g["__builtins__"] = py::module_::import("builtins");
        py::exec(src, g);
        py::tuple fs = g["_outer"](py::none());
        return Trampolines{fs[0].attr("__code__"), fs[1].attr("__code__"), fs[2].attr("__code__")};
    });
}

// The trampoline's code under the function's own names, with a file name that
// tells its module ("<mirovex.cli.main>"), so that a traceback through the
// function reads `File "<mirovex.cli.main>", line 2, in run_command`.
py::object named_code(py::handle code, py::handle module, const std::string& name,
                      const std::string& qualname) {
    py::object filename = py::str("<{}>").format(module);
    py::dict kw;
    kw["co_filename"] = filename;
    kw["co_name"] = py::str(name);
#if PY_VERSION_HEX >= 0x030B0000
    kw["co_qualname"] = py::str(qualname);
#else
    (void)qualname;
#endif
    return code.attr("replace")(**kw);
}

py::object build_function(const FnMeta& meta, py::object code, py::object impl) {
    py::object types = import("types");
    py::object globals = meta.globals;
    if (!globals || globals.is_none()) {
        py::dict g;
        g["__name__"] = meta.module.empty() ? std::string("mirovex") : meta.module;
        g["__builtins__"] = py::module_::import("builtins");
        globals = g;
    }
    // The module the function belongs to; a module run as the main program
    // (its __name__ is "__main__") is named by its spec.
    py::object module = py::str(meta.module.empty() ? std::string("mirovex") : meta.module);
    if (py::isinstance<py::dict>(globals)) {
        py::dict ns = py::reinterpret_borrow<py::dict>(globals);
        if (meta.module.empty() && contains(ns, "__name__")) module = ns["__name__"];
        if (py::str(module).equal(py::str("__main__")) && contains(ns, "__spec__")) {
            py::object spec = ns["__spec__"];
            if (!spec.is_none() && py::hasattr(spec, "name")) module = spec.attr("name");
        }
    }
    code = named_code(code, module, meta.name, meta.qualname.empty() ? meta.name : meta.qualname);
    py::object cell = types.attr("CellType")(impl);
    py::object fn = types.attr("FunctionType")(code, globals, meta.name, py::none(), py::make_tuple(cell));
    fn.attr("__qualname__") = meta.qualname.empty() ? meta.name : meta.qualname;
    if (!meta.module.empty()) fn.attr("__module__") = meta.module;
    fn.attr("__doc__") = meta.doc ? meta.doc : py::none();
    if (meta.signature && !meta.signature.is_none()) {
        fn.attr("__signature__") = meta.signature;
        if (meta.annotations && !meta.annotations.is_none()) {
            fn.attr("__annotations__") = meta.annotations;
        } else {
            py::object empty = import("inspect").attr("Parameter").attr("empty");
            py::dict ann;
            for (auto item : meta.signature.attr("parameters").attr("values")()) {
                py::object a = item.attr("annotation");
                if (!a.is(empty)) ann[item.attr("name")] = a;
            }
            py::object ret = meta.signature.attr("return_annotation");
            if (!ret.is(empty)) ann["return"] = ret;
            fn.attr("__annotations__") = ann;
        }
    } else if (meta.annotations && !meta.annotations.is_none()) {
        fn.attr("__annotations__") = meta.annotations;
    }
    return fn;
}

}  // namespace

py::object make_signature(const std::vector<Param>& params, py::object return_annotation) {
    py::object inspect = import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::list ps;
    for (const auto& p : params) {
        py::dict kw;
        if (p.annotation) kw["annotation"] = p.annotation;
        if (p.default_) kw["default"] = p.default_;
        ps.append(Parameter(p.name, static_cast<int>(p.kind), **kw));
    }
    py::dict kw;
    if (return_annotation) kw["return_annotation"] = return_annotation;
    return inspect.attr("Signature")(ps, **kw);
}

py::object make_function_from(const FnMeta& meta, py::object callable) {
    return build_function(meta, trampolines().sync_code, std::move(callable));
}

py::object make_coroutine_function_from(const FnMeta& meta, py::object callable) {
    return build_function(meta, trampolines().async_code, std::move(callable));
}

py::object make_coroutine_function(const FnMeta& meta, AsyncImpl impl) {
    auto shared = std::make_shared<AsyncImpl>(std::move(impl));
    // The callable returns the C++ coroutine as an awaitable, which holds the
    // callable (and so its captures) alive until the coroutine ends.
    py::object callable = py::cpp_function([shared](py::args a, py::kwargs k) {
        Task t = (*shared)(std::move(a), std::move(k));
        // The capture block lives in `shared`; keep it with the coroutine.
        py::capsule keep(new std::shared_ptr<AsyncImpl>(shared), [](void* p) {
            delete static_cast<std::shared_ptr<AsyncImpl>*>(p);
        });
        return to_awaitable(std::move(t), keep);
    });
    return build_function(meta, trampolines().async_code, callable);
}

py::object make_generator_function(const FnMeta& meta, SyncImpl impl) {
    py::object callable = py::cpp_function(
        [impl = std::move(impl)](py::args a, py::kwargs k) { return impl(std::move(a), std::move(k)); });
    return build_function(meta, trampolines().generator_code, callable);
}

// ---------------------------------------------------------------- async context managers

namespace {
struct AsyncCM {
    EnterImpl enter;
    ExitImpl exit;
};
}  // namespace

py::object make_async_context_manager(EnterImpl enter, ExitImpl exit) {
    process_value([] {
        auto cls = py::class_<AsyncCM, std::shared_ptr<AsyncCM>>(runtime_scope(), "async_context_manager",
                                                                 py::module_local())
                       .def("__aenter__",
                            [](std::shared_ptr<AsyncCM> self) {
                                py::capsule keep(new std::shared_ptr<AsyncCM>(self), [](void* p) {
                                    delete static_cast<std::shared_ptr<AsyncCM>*>(p);
                                });
                                return to_awaitable(self->enter(), keep);
                            })
                       .def("__aexit__", [](std::shared_ptr<AsyncCM> self, py::object t, py::object v,
                                            py::object tb) {
                           py::capsule keep(new std::shared_ptr<AsyncCM>(self), [](void* p) {
                               delete static_cast<std::shared_ptr<AsyncCM>*>(p);
                           });
                           return to_awaitable(self->exit(t, v, tb), keep);
                       });
        return py::object(cls);
    });
    return py::cast(std::make_shared<AsyncCM>(AsyncCM{std::move(enter), std::move(exit)}));
}

// ---------------------------------------------------------------- classes

py::object make_class(const std::string& name, py::tuple bases, py::dict kwds,
                      const std::function<void(py::object ns)>& fill, const std::string& module,
                      const std::string& qualname) {
    py::object exec_body = py::cpp_function([&](py::object ns) {
        ns["__module__"] = module;
        ns["__qualname__"] = qualname.empty() ? name : qualname;
        fill(ns);
    });
    return import("types").attr("new_class")(name, bases, kwds, exec_body);
}

// ---------------------------------------------------------------- modules and imports

namespace {
std::map<std::string, BodyFn, std::less<>>& body_registry() {
    static auto* r = new std::map<std::string, BodyFn, std::less<>>();
    return *r;
}
}  // namespace

BodyRegistrar::BodyRegistrar(const char* dotted_name, BodyFn fn) { body_registry()[dotted_name] = fn; }

BodyFn find_body(std::string_view dotted_name) {
    auto& r = body_registry();
    auto it = r.find(dotted_name);
    return it == r.end() ? nullptr : it->second;
}

py::object import_module(py::dict ns, const std::string& module, int level) {
    py::object importlib = import("importlib");
    if (level == 0) return importlib.attr("import_module")(module);
    return importlib.attr("import_module")(std::string(level, '.') + module, ns["__package__"]);
}

void import_from(py::dict ns, const std::string& module, std::initializer_list<const char*> names,
                 int level) {
    py::list fromlist;
    for (const char* n : names) fromlist.append(n);
    py::object m = py::module_::import("builtins")
                       .attr("__import__")(module, ns, py::none(), py::tuple(fromlist), level);
    for (const char* n : names) {
        PyObject* v = PyObject_GetAttrString(m.ptr(), n);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object modname = py::getattr(m, "__name__", py::none());
            PyObject* modules = PySys_GetObject("modules");
            PyObject* found = nullptr;
            if (!modname.is_none() && modules) {
                py::object full = str_of(modname) + py::str(".") + py::str(n);
                found = PyDict_GetItemWithError(modules, full.ptr());
                if (!found && PyErr_Occurred()) fail();
            }
            if (!found) {
                py::object modtext = modname.is_none() ? py::str("<unknown module name>") : str_of(modname);
                py::object err = py::module_::import("builtins").attr("ImportError")(
                    compose({"cannot import name '", n, "' from '", modtext, "'"}));
                err.attr("name") = modname;
                raise(PyExc_ImportError, err);
            }
            Py_INCREF(found);
            v = found;
        }
        ns[n] = py::reinterpret_steal<py::object>(v);
    }
}

bool is_main(py::dict ns) {
    return contains(ns, "__name__") && py::str(ns["__name__"]).equal(py::str("__main__"));
}

void put_script_dir_first(py::handle path) {
    py::object sys = import("sys");
    if (truth(py::getattr(sys.attr("flags"), "safe_path", py::bool_(false)))) return;
    py::object os = import("os");
    py::object os_path = os.attr("path");
    py::object dir = os_path.attr("dirname")(os_path.attr("realpath")(os.attr("fspath")(path)));
    sys.attr("path").attr("insert")(0, dir);
}

bool is_interrupt(const py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) return true;
#if PY_VERSION_HEX < 0x030B0000
    // Before 3.11 the event loop runner that a Ctrl-C stops cancels its main
    // task and lets the CancelledError out in place of a KeyboardInterrupt.
    // One that comes without a Ctrl-C is the program's own error.
    return e.matches(import("asyncio").attr("CancelledError")) && interrupt_seen();
#else
    return false;
#endif
}

namespace {

// The SIGINT handler of a command that is starting: the program ends at once
// with status 130, quietly. An exception would not do: a KeyboardInterrupt is
// shown with the traceback of the import or the argument parsing it cut, and
// any exception raised where the interpreter cannot pass it on (a callback of
// a library's compiled code during an import) is printed as "ignored" and
// the program goes on. Nothing of the command runs yet that would need an
// orderly end (no child, no server): what was written is flushed.
const py::object& starting_handler() {
    return process_value([] {
        return py::object(py::cpp_function([](py::object, py::object) {
            py::object sys = import("sys");
            for (const char* name : {"stdout", "stderr"}) {
                try {
                    py::object stream = py::getattr(sys, name, py::none());
                    if (!stream.is_none()) stream.attr("flush")();
                } catch (py::error_already_set&) {
                }
            }
            std::_Exit(130);
        }));
    });
}

bool on_main_thread() {
    py::object threading = import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace

#ifndef _WIN32
namespace {

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

// A SIGINT that a parent of the package held back while this program
// started (InterruptHeldForChild) comes now, to the handler in place.
void release_held_interrupt() {
    sigset_t set = interrupt_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

InterruptHeldForChild::InterruptHeldForChild() {
    sigset_t set = interrupt_set(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    held_ = !sigismember(&old, SIGINT);
}

InterruptHeldForChild::~InterruptHeldForChild() {
    if (held_) release_held_interrupt();
}

void hold_interrupt_for_start() {
    sigset_t set = interrupt_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}
#else
namespace {
void release_held_interrupt() {}
}  // namespace
InterruptHeldForChild::InterruptHeldForChild() {}
InterruptHeldForChild::~InterruptHeldForChild() {}
void hold_interrupt_for_start() {}
#endif

void quiet_ctrl_c_while_starting(py::handle package_dir) {
    // The interpreter's own module, which costs no import: this runs before
    // anything else of the package.
    py::object signal = import("_signal");
    py::object sigint = signal.attr("SIGINT");
    // The program is a command of the package: the `mirovex` command's
    // script, a script file of the package (a launcher, a stdio script), or
    // `python -m` with a module of the package.
    if (!is_command_process(package_dir)) return;
    if (signal.attr("getsignal")(sigint).is(signal.attr("default_int_handler"))) {
        try {
            signal.attr("signal")(sigint, starting_handler());
        } catch (py::error_already_set& e) {
            // Not the main thread: its handlers are not this thread's to set.
            if (!e.matches(PyExc_ValueError)) throw;
            return;
        }
    }
    release_held_interrupt();
}

void take_ctrl_c() {
    if (!on_main_thread()) return;
    py::object signal = import("signal");
    py::object sigint = signal.attr("SIGINT");
    py::object handler = signal.attr("getsignal")(sigint);
    if (handler.is(signal.attr("SIG_IGN")) || handler.is(starting_handler()))
        signal.attr("signal")(sigint, signal.attr("default_int_handler"));
    release_held_interrupt();
}

void run_main(py::dict ns, const std::function<void()>& main) {
    if (!is_main(ns)) return;
    // A program that was not told to stop has nothing left to bound once its
    // main is over: the watch ends, so a script run inside another program
    // leaves no thread or descriptor of it behind. One that was told keeps it
    // while the interpreter ends (it joins the worker threads still running).
    struct EndWatch {
        ~EndWatch() {
            try {
                if (!stop_seen()) end_stop_bound();
            } catch (py::error_already_set&) {
            }
        }
    } end_watch;
    try {
        take_ctrl_c();
        take_hangup_and_quit();
        bound_stop(kStopSeconds);
        // A command's log lines show text from its clients within a bound.
        bound_log_records();
        main();
    } catch (py::error_already_set& e) {
        if (is_interrupt(e)) raise(PyExc_SystemExit, py::int_(130));
        if (!report_failure(e)) throw;
        raise(PyExc_SystemExit, py::int_(1));
    }
}

}  // namespace mx
