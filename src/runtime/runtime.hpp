// The runtime layer shared by every served module.
//
//  * Function factory: genuine Python function objects (so inspect, typing,
//    pydantic and fastmcp can read them) that forward to C++ callables.
//  * Coroutines: `Task` is a C++20 coroutine whose `co_await` delegates to any
//    Python awaitable exactly like `yield from`; wrapped as a Python awaitable.
//  * Classes: classes derived from Python classes are made through their
//    metaclass, so the library's own class machinery runs.
//  * Module bodies: one body function per served module, registered by name.
//  * Import helpers with the interpreter's own import semantics.
#pragma once

#include "runtime/pch.hpp"

namespace mx {
namespace py = pybind11;

// ---------------------------------------------------------------- errors

// Raises `type(message)` as a Python exception from C++ (throws).
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type, py::handle value);

// ---------------------------------------------------------------- object helpers

// Throws the Python error that is set.
[[noreturn]] inline void fail() { throw py::error_already_set(); }
// A new reference from the C API, or the error it set.
inline py::object steal(PyObject* o) {
    if (!o) fail();
    return py::reinterpret_steal<py::object>(o);
}
// A name of the builtins module (`builtin("dict")`), looked up at each call.
py::object builtin(const char* name);
py::object builtin(py::handle name);
// `bool(o)` with the interpreter's truth rules.
inline bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) fail();
    return r != 0;
}
// `x in container`.
inline bool contains(py::handle container, py::handle x) {
    int r = PySequence_Contains(container.ptr(), x.ptr());
    if (r < 0) fail();
    return r != 0;
}
// `"key" in container` for a key that the program names.
inline bool contains(py::handle container, const char* x) { return contains(container, py::str(x)); }

// The version of a type's attributes: it changes with any assignment to the
// type or to one of its bases. 0 when the type has none at the moment.
inline unsigned int type_version(PyTypeObject* t) {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return t->tp_version_tag;
}

// ---------------------------------------------------------------- process-wide values

// A value made once for the whole process, on its first use, and never
// destroyed (the interpreter may be gone when static destructors run, and a
// finaliser may still ask for it during the interpreter's last collection).
// Making it may run Python code, which lets other threads run; one that asks
// for the value meanwhile waits for it without holding the interpreter lock (a
// function-local `static` would make it wait holding the lock, and the first
// thread could never finish). One value per call site: each `make` is a lambda
// of its own type.
//     const py::object& partial = mx::process_value([] { return mx::import("functools").attr("partial"); });
// This is pybind11's gil_safe_call_once_and_store for one interpreter: from
// 3.12 on, pybind11's own keeps the value in the interpreter's state dict and
// frees it when the interpreter clears that dict, before its last collection.
namespace detail {
template <class T>
struct ProcessValue {
    alignas(T) unsigned char bytes[sizeof(T)] = {};
    std::once_flag once;
    std::atomic<bool> made{false};
};
}  // namespace detail

template <class Make>
auto& process_value(Make make) {
    using T = std::invoke_result_t<Make>;
    PYBIND11_CONSTINIT static detail::ProcessValue<T> value;
    if (!value.made.load(std::memory_order_acquire)) {
        py::gil_scoped_release unlocked;
        std::call_once(value.once, [&] {
            py::gil_scoped_acquire locked;
            ::new (static_cast<void*>(value.bytes)) T(make());
            value.made.store(true, std::memory_order_release);
        });
    }
    return *std::launder(reinterpret_cast<T*>(value.bytes));
}

// ---------------------------------------------------------------- walking containers

// A C++ loop over a Python container whose body may run Python code (a
// callback, an operator, a patched method) walks it as a `for` statement
// does, so that code may change the container without the loop reading what
// it no longer holds:
//     for (py::handle x : mx::each(list))          for x in list
//     for (auto [k, v] : mx::items(mapping))       for k, v in mapping.items()
// The length and the item are read again at every step (a list that shrinks
// ends the loop), each item is held while the body runs, and a dict whose size
// changes raises the interpreter's RuntimeError. pybind11's own range-for over
// a py::list or py::dict keeps what it read first: use it only where no
// Python code can run in the body.
inline py::iterator each(py::handle iterable) { return py::iter(iterable); }

class ItemsRange {
public:
    class iterator {
    public:
        explicit iterator(py::iterator it) : it_(std::move(it)) { load(); }
        std::pair<py::object, py::object> operator*() const { return current_; }
        iterator& operator++() {
            ++it_;
            load();
            return *this;
        }
        bool operator!=(const iterator& end) const { return it_ != end.it_; }

    private:
        void load();
        py::iterator it_;
        std::pair<py::object, py::object> current_;
    };
    explicit ItemsRange(py::handle mapping);
    iterator begin() const { return iterator(py::iter(items_)); }
    iterator end() const { return iterator(py::iterator::sentinel()); }

private:
    py::object items_;
};
inline ItemsRange items(py::handle mapping) { return ItemsRange(mapping); }

// `a, b = pair`, with the interpreter's errors for what does not unpack to two.
void unpack2(py::handle pair, py::object& a, py::object& b);

// ---------------------------------------------------------------- coroutines

class Task;

namespace detail {
struct Promise;
}

// How an awaited step ended: its value, or the Python error it raised, held
// so that clean-up (which may itself await, and cannot inside a `catch`)
// runs before the error goes on:
//     mx::Outcome done = co_await mx::hold(client.attr("call_tool")(name));
//     co_await client.attr("__aexit__")(py::none(), py::none(), py::none());
//     co_return std::move(done).get();        // the value, or the error again
// `mx::attempt(f)` holds how a plain call of `f` ended the same way.
class Outcome {
public:
    explicit Outcome(py::object value) : value_(std::move(value)) {}
    explicit Outcome(py::error_already_set error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    // The exception instance (None while ok).
    py::object error() const { return error_ ? py::object(error_->value()) : py::object(py::none()); }
    // The held error (nullptr while ok).
    const py::error_already_set* failure() const { return error_ ? &*error_ : nullptr; }
    // True when it failed with an instance of `type`.
    bool failed_with(py::handle type) const { return error_ && error_->matches(type); }
    // A failure that is no Exception (a cancellation, KeyboardInterrupt)
    // goes on at once: nothing is to be held for it.
    void pass_base_exceptions() {
        if (error_ && !error_->matches(PyExc_Exception)) raise_again();
    }
    // The value, or the held error raised again.
    py::object get() && {
        if (error_) raise_again();
        return std::move(value_);
    }
    [[noreturn]] void raise_again() {
        py::error_already_set e = std::move(*error_);
        error_.reset();
        throw e;
    }

private:
    py::object value_;
    std::optional<py::error_already_set> error_;
};

// `co_await mx::hold(awaitable)` gives the Outcome instead of throwing.
struct Hold {
    py::object awaitable;
};
inline Hold hold(py::object awaitable) { return Hold{std::move(awaitable)}; }
Hold hold(Task task);

template <class F>
Outcome attempt(F&& f) {
    try {
        return Outcome(py::object(std::forward<F>(f)()));
    } catch (py::error_already_set& e) {
        return Outcome(std::move(e));
    }
}

// Awaiting a Python object inside a Task: `py::object r = co_await obj;`.
struct PyAwaiter {
    detail::Promise* promise = nullptr;
    py::object iterator;  // obj.__await__()
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<detail::Promise> h) noexcept;
    py::object await_resume();
};

struct HoldAwaiter : PyAwaiter {
    Outcome await_resume() {
        try {
            return Outcome(PyAwaiter::await_resume());
        } catch (py::error_already_set& e) {
            return Outcome(std::move(e));
        }
    }
};

namespace detail {
struct Promise {
    // Declared so the promise is no aggregate: otherwise a coroutine whose own
    // parameters fit the first members (say `Task f(py::dict, py::object)`)
    // would have its promise built from them.
    Promise() = default;

    py::object delegate;                  // the awaitable's iterator while suspended
    py::object resume_value;              // StopIteration value to resume with
    std::optional<py::error_already_set> resume_error;
    py::object result;                    // co_return value
    std::exception_ptr error;             // exception leaving the body

    Task get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object v) { result = std::move(v); }
    void unhandled_exception() { error = std::current_exception(); }

    PyAwaiter await_transform(py::handle awaitable);
    // `co_await f()`: the temporary is given up once its iterator is taken,
    // so while suspended only the promise holds what is awaited, where the
    // coroutine object shows it to the collector.
    PyAwaiter await_transform(py::object&& awaitable) {
        py::object held = std::move(awaitable);
        return await_transform(py::handle(held));
    }
    template <class T>
    PyAwaiter await_transform(const T& awaitable) {
        return await_transform(py::handle(awaitable));
    }
    HoldAwaiter await_transform(Hold&& held) {
        py::object awaitable = std::move(held.awaitable);
        return HoldAwaiter{await_transform(py::handle(awaitable))};
    }
};
}  // namespace detail

// A C++ coroutine returning a Python object. Convert it to a Python awaitable
// with `to_awaitable` (the function factory does this for coroutine functions).
class Task {
public:
    using promise_type = detail::Promise;
    using handle_type = std::coroutine_handle<promise_type>;

    explicit Task(handle_type h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { destroy(); }

    handle_type release() { return std::exchange(h_, {}); }

private:
    void destroy() {
        if (h_) h_.destroy();
        h_ = {};
    }
    handle_type h_;
};

// Wraps a Task as a Python awaitable (also a collections.abc.Coroutine);
// `keepalive` is held until the coroutine ends (the callable owning captures).
py::object to_awaitable(Task task, py::object keepalive = py::none());

// Runs an awaitable to completion on a fresh event loop (asyncio.run semantics
// for any awaitable).
py::object run_sync(py::object awaitable);

// Awaits `awaitable` and drops its failure, if an Exception (a cancel still
// leaves): for ends whose own failures are of no interest, such as closing a
// session whose peer may be gone.
Task quietly(py::object awaitable);

// A done-callback for an asyncio task that nobody may wait for any more: it
// retrieves the task's failure, so that asyncio does not log it as never
// retrieved.
const py::object& retrieve_failure();

// Starts `awaitable` as an asyncio task of its own in an empty context, so it
// neither dies with the request that needed it nor keeps that request's
// objects; its failure is retrieved (retrieve_failure). Returns the task.
py::object spawn(py::object awaitable);

// ---------------------------------------------------------------- functions

enum class ParamKind { positional_only = 0, positional_or_keyword = 1, var_positional = 2,
                       keyword_only = 3, var_keyword = 4 };

struct Param {
    std::string name;
    py::object annotation;  // empty handle: no annotation
    py::object default_;    // empty handle: required
    ParamKind kind = ParamKind::positional_or_keyword;
};

// An `inspect.Signature` from the parameter list (empty return annotation: none).
py::object make_signature(const std::vector<Param>& params, py::object return_annotation = {});

struct FnMeta {
    std::string name;
    std::string qualname;       // defaults to name
    std::string module;         // defaults to the globals' __name__
    py::object doc;             // empty handle: None
    py::object signature;       // empty handle: no __signature__ (the trampoline's own)
    py::object annotations;     // empty handle: derived from the signature
    py::object globals;         // the module namespace the function belongs to
};

using SyncImpl = std::function<py::object(py::args, py::kwargs)>;
using AsyncImpl = std::function<Task(py::args, py::kwargs)>;

// A genuine Python function (`def f(*args, **kwargs)`) forwarding to a Python
// callable: state that the function keeps can live in a Python object the
// collector sees (say a functools.partial), so that cycles through it (a server
// whose decorator holds the server) are collected. The modules make their
// functions with mx::Builder (classes.hpp), which is built on this.
py::object make_function_from(const FnMeta& meta, py::object callable);
// A genuine coroutine function (`async def f(*args, **kwargs)`) whose body is `impl`.
py::object make_coroutine_function(const FnMeta& meta, AsyncImpl impl);
// The same, awaiting what a Python callable returns (state kept as for
// make_function_from).
py::object make_coroutine_function_from(const FnMeta& meta, py::object callable);

// A genuine generator function (`def f(*args, **kwargs): return (yield from
// impl(...))`): `impl` returns the iterator that the generator delegates to
// (send, throw and close are passed on to it as `yield from` does).
py::object make_generator_function(const FnMeta& meta, SyncImpl impl);

// ---------------------------------------------------------------- async context managers

using EnterImpl = std::function<Task()>;
using ExitImpl = std::function<Task(py::object, py::object, py::object)>;
// An object with coroutine methods __aenter__ and __aexit__ backed by C++.
py::object make_async_context_manager(EnterImpl enter, ExitImpl exit);

// ---------------------------------------------------------------- classes

// Makes `class name(*bases, **kwds)` through `types.new_class`, so the metaclass's
// __prepare__ and __new__ run. `fill` populates the class namespace in order.
py::object make_class(const std::string& name, py::tuple bases, py::dict kwds,
                      const std::function<void(py::object ns)>& fill,
                      const std::string& module, const std::string& qualname = {});

// A pybind11 class whose instances the collector sees: `T` gives
// `int traverse(visitproc, void*) const` (visits every Python object it
// holds) and `void clear()` (drops them), for objects that may sit in cycles.
template <class T>
py::class_<T> collected_class(py::handle scope, const char* name) {
    return py::class_<T>(scope, name, py::module_local(), py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                             auto* type = &heap_type->ht_type;
                             type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                             type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
                                 Py_VISIT(Py_TYPE(self));
                                 if (!py::detail::is_holder_constructed(self)) return 0;
                                 return py::cast<T&>(py::handle(self)).traverse(visit, arg);
                             };
                             type->tp_clear = [](PyObject* self) -> int {
                                 if (py::detail::is_holder_constructed(self)) py::cast<T&>(py::handle(self)).clear();
                                 return 0;
                             };
                         }));
}

// ---------------------------------------------------------------- modules and imports

// Body of one served module: fills the module namespace `ns` in order.
using BodyFn = void (*)(py::dict ns);

struct BodyRegistrar {
    BodyRegistrar(const char* dotted_name, BodyFn fn);
};
// Looks up the body registered for the module's original dotted name.
BodyFn find_body(std::string_view dotted_name);

#define MX_CONCAT_(a, b) a##b
#define MX_CONCAT(a, b) MX_CONCAT_(a, b)
#define MX_MODULE_BODY(dotted_name, fn) \
    static ::mx::BodyRegistrar MX_CONCAT(mx_body_registrar_, __LINE__)(dotted_name, fn)

// `from <module> import a, b` into `ns` (level > 0: relative to ns["__package__"]),
// with the interpreter's from-import fallback to sys.modules and ImportError.
void import_from(py::dict ns, const std::string& module, std::initializer_list<const char*> names,
                 int level = 0);
// The module named by an absolute or relative name (like importlib.import_module
// with ns's package as anchor).
py::object import_module(py::dict ns, const std::string& module, int level = 0);
// Absolute import of a module (sys.modules answers after the first time).
py::object import(const char* module);
// The scope that owns the runtime's own pybind11 types (a module named "mirovex"
// that is not in sys.modules).
py::object runtime_scope();

// True when the namespace runs as the main program.
bool is_main(py::dict ns);

// Puts the directory of the user's script `path` first on sys.path, as the
// interpreter does for `python SCRIPT` (symbolic links resolved; not in safe
// path mode, -P), so that the script imports the modules beside it.
void put_script_dir_first(py::handle path);

// Script mode: calls `main` when the namespace runs as the main program. A
// Ctrl-C (KeyboardInterrupt) that ends `main` ends the program quietly with
// status 130, as a shell reports a program stopped by SIGINT, however SIGINT
// was disposed of when the program started (see take_ctrl_c). Any other error
// is reported as a command reports it (report.hpp) and ends the program with
// status 1; SystemExit passes unchanged. A stop takes at most kStopSeconds
// (stop_bound.hpp), and the program's log records are bounded (logs.hpp).
void run_main(py::dict ns, const std::function<void()>& main);

// Script mode of a server that serves MCP over standard input and output: as
// run_main, and a Ctrl-C ends the server's input, so that it stops as it does
// when its client closes the input, and the program ends with status 130. The
// program ends (SIGKILL) when the process that started it ends.
void run_stdio_main(py::dict ns, const std::function<void()>& main);

// Gives SIGINT Python's own handler (KeyboardInterrupt) when the program
// started with SIGINT ignored (a job that a shell without job control put in
// the background, nohup-style supervisors) and the caller is the main thread.
// The servers stop on SIGINT whatever its disposition (uvicorn installs its own
// handler), so a SIGINT that ends the program ends it as a Ctrl-C does. The
// handler of a command that starts (quiet_ctrl_c_while_starting) is replaced
// so too.
void take_ctrl_c();

// While a command of the package starts (its interpreter imports the package,
// the launcher its modules, the command line parses its words), a Ctrl-C ends
// it quietly with status 130, as it does once the command runs: called as the
// package is first imported, it gives SIGINT a handler that ends the program
// at once with 130 when the program is the `mirovex` command, a script file
// in the package directory `package_dir` or `python -m` with a module of the
// package, and SIGINT has Python's own handler. take_ctrl_c gives Python's
// handler back.
void quiet_ctrl_c_while_starting(py::handle package_dir);

// While it lives, SIGINT is blocked in this thread, so that a command of the
// package started meanwhile as a child starts with it blocked. The child
// unblocks it as soon as a Ctrl-C ends it quietly (quiet_ctrl_c_while_starting,
// take_ctrl_c): a Ctrl-C that comes while its interpreter starts, before the
// package is loaded, waits until then instead of ending it with a traceback.
// A SIGINT meant for this process meanwhile is taken by another of its
// threads, or waits until this one ends. Nothing on Windows.
class InterruptHeldForChild {
public:
    InterruptHeldForChild();
    ~InterruptHeldForChild();
    InterruptHeldForChild(const InterruptHeldForChild&) = delete;
    InterruptHeldForChild& operator=(const InterruptHeldForChild&) = delete;

private:
    bool held_ = false;
};

// Blocks SIGINT in the calling thread; for a child made by fork, before it
// runs a command of the package (see InterruptHeldForChild).
void hold_interrupt_for_start();

// True when the Python error is how a Ctrl-C ends the program: a
// KeyboardInterrupt (before Python 3.11, also the event loop's CancelledError
// when a SIGINT came: see stop_bound.hpp).
bool is_interrupt(const py::error_already_set& e);

}  // namespace mx
