// A small extension that exposes objects made by the runtime layer, so the
// tests can look at them the way the outside libraries do.
#include "runtime/classes.hpp"
#include "runtime/logs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_bound.hpp"
#include "runtime/toolkit_private.hpp"

namespace py = pybind11;
using mx::Param;
using mx::Task;

namespace {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// The namespace of the functions made here (the module they say they are in).
py::dict probe_globals() {
    py::dict g;
    g["__name__"] = "probe_mod";
    g["__builtins__"] = py::module_::import("builtins");
    return g;
}

// def add(x: int, y: int = 2) -> int: "Add two numbers."  (as Calc.add)
py::object make_add(py::dict globals) {
    return mx::Builder(globals, "Calc").function(
        mx::Def("add", {{"x", builtin("int"), {}}, {"y", builtin("int"), py::int_(2)}}, builtin("int"),
                py::str("Add two numbers.")),
        [](mx::Bound& a) -> py::object { return a[0] + a[1]; });
}

// async def wait_then(awaitable, n: int = 0): awaits, returns result + n;
// a result of "raise" raises ValueError("asked to raise").
py::object make_wait_then() {
    return mx::Builder(probe_globals()).coroutine(
        mx::Def("wait_then", {{"awaitable", {}, {}}, {"n", builtin("int"), py::int_(0)}}, {},
                py::str("Await, then add.")),
        [](mx::Bound a) -> Task {
            py::object aw = a[0];
            py::object n = a[1];
            py::object r = co_await aw;
            if (py::isinstance<py::str>(r) && py::cast<std::string>(r) == "raise")
                mx::raise(PyExc_ValueError, "asked to raise");
            co_return r + n;
        });
}

// async def guarded(awaitable, log: list): awaits; on any exception appends
// its type name to log and re-raises; appends "done" on success.
py::object make_guarded() {
    return mx::Builder(probe_globals()).coroutine(
        mx::Def("guarded", {{"awaitable", {}, {}}, {"log", {}, {}}}), [](mx::Bound a) -> Task {
            py::object aw = a[0];
            py::list log = a[1];
            py::object r;
            try {
                r = co_await aw;
            } catch (py::error_already_set& e) {
                log.append(py::str(e.type().attr("__name__")));
                throw;
            }
            log.append("done");
            co_return r;
        });
}

// async def wait_on(factory): return await factory() -- what it awaits is
// made inside the frame and held only while awaited.
py::object make_wait_on() {
    return mx::Builder(probe_globals()).coroutine(mx::Def("wait_on", {{"factory", {}, {}}}),
                                                  [](mx::Bound a) -> Task {
                                                      py::object r = co_await a[0]();
                                                      co_return r;
                                                  });
}

// async def chain(count: int): awaits asyncio.sleep(0) count times, then a
// nested C++ coroutine; returns count.
py::object make_chain(py::object wait_then) {
    return mx::Builder(probe_globals()).coroutine(
        mx::Def("chain", {{"count", {}, {}}}).keep(wait_then), [](mx::Bound a) -> Task {
            py::object asyncio = py::module_::import("asyncio");
            long count = py::cast<long>(a[0]);
            for (long i = 0; i < count; ++i) co_await asyncio.attr("sleep")(0);
            py::object fut = asyncio.attr("get_running_loop")().attr("create_future")();
            fut.attr("set_result")(py::int_(count));
            py::object r = co_await a.kept(fut, 0);
            co_return r;
        });
}

// An async context manager that records enter/exit in `log`.
py::object make_acm(py::list log) {
    return mx::make_async_context_manager(
        [log]() mutable -> Task {
            co_await py::module_::import("asyncio").attr("sleep")(0);
            log.append("enter");
            co_return py::str("resource");
        },
        [log](py::object t, py::object, py::object) mutable -> Task {
            log.append(py::make_tuple("exit", t.is_none() ? py::object(py::none()) : t.attr("__name__")));
            co_return py::bool_(false);
        });
}

// class Item(BaseModel): name: str = Field(description="the name"); count: int = 0
// with a field validator that strips the name.
py::object make_model() {
    py::object pydantic = py::module_::import("pydantic");
    return mx::make_class("Item", py::make_tuple(pydantic.attr("BaseModel")), py::dict(),
                          [&](py::object ns) {
                              py::dict ann;
                              ann["name"] = builtin("str");
                              ann["count"] = builtin("int");
                              ns["__annotations__"] = ann;
                              ns["name"] = pydantic.attr("Field")(py::arg("description") = "the name");
                              ns["count"] = py::int_(0);
                              py::object fn = mx::Builder(probe_globals(), "Item").function(
                                  mx::Def("strip_name", {{"cls", {}, {}}, {"value", {}, {}}}),
                                  [](mx::Bound& a) -> py::object { return a[1].attr("strip")(); });
                              ns["strip_name"] = pydantic.attr("field_validator")("name")(
                                  builtin("classmethod")(fn));
                          },
                          "probe_mod");
}

// class Colour(str, Enum): RED = "red"; GREEN = "green"
py::object make_enum() {
    py::object Enum = py::module_::import("enum").attr("Enum");
    return mx::make_class("Colour", py::make_tuple(builtin("str"), Enum), py::dict(),
                          [](py::object ns) {
                              ns["RED"] = "red";
                              ns["GREEN"] = "green";
                          },
                          "probe_mod");
}

// A function made by the builder with the parameters (names, kinds, defaults)
// and the qualified name of the Python function `like`; it returns what a
// call binds, as {name: value}.
py::object make_like(py::object like) {
    py::object inspect = py::module_::import("inspect");
    py::object empty = inspect.attr("Parameter").attr("empty");
    std::vector<Param> params;
    std::vector<std::string> names;
    for (py::handle p : inspect.attr("signature")(like).attr("parameters").attr("values")()) {
        py::object default_ = p.attr("default");
        names.push_back(py::str(p.attr("name")));
        params.push_back({names.back(), {}, default_.is(empty) ? py::object() : default_,
                          static_cast<mx::ParamKind>(p.attr("kind").cast<int>())});
    }
    std::string qualname = py::str(like.attr("__qualname__"));
    std::size_t dot = qualname.rfind('.');
    std::string owner = dot == std::string::npos ? "" : qualname.substr(0, dot);
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    return mx::Builder(probe_globals(), owner).function(mx::Def(name, params), [names](mx::Bound& a) -> py::object {
        py::dict bound;
        for (std::size_t i = 0; i < names.size(); ++i) bound[py::str(names[i])] = a[i];
        return bound;
    });
}

}  // namespace

PYBIND11_MODULE(mirovex_runtime_probe, m) {
    m.def("make_add", &make_add);
    m.def("make_wait_then", &make_wait_then);
    m.def("make_guarded", &make_guarded);
    m.def("make_wait_on", &make_wait_on);
    m.def("make_chain", [] { return make_chain(make_wait_then()); });
    m.def("make_acm", &make_acm);
    m.def("make_model", &make_model);
    m.def("make_enum", &make_enum);
    m.def("make_like", &make_like);
    m.def("run_sync", &mx::run_sync);
    m.def("bound_log_record", [](py::handle record) { mx::bound_log_record(record); });
    m.def("bound_stop", &mx::bound_stop);
    m.def("stop_seen", &mx::stop_seen);
    m.def("stop_notice_fd", &mx::stop_notice_fd);
    m.def("pause_watch_before_wait", &mx::pause_watch_before_wait_for_tests);
    // (owner class, attribute, on instances) of every private attribute of
    // fastmcp and mcp that the package touches.
    m.def("toolkit_private_attributes", [] {
        py::list table;
        for (const auto& a : mx::toolkit::private_attributes()) table.append(py::make_tuple(a.owner, a.name, a.on_instances));
        return table;
    });
}
