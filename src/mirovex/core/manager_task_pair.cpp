// Shared pieces of the manager/task pair applications (no module body here).
#include "mirovex/core/manager_task_pair.hpp"
#include "mirovex/core/proxy/remote_proxy.hpp"
#include "runtime/classes.hpp"

namespace manager_task {

using mx::Task;

const char* const kInitDoc =
    "初始化MCP组合服务器\n\n        Args:\n            manager_name: 管理员MCP实例名称\n"
    "            task_name: 任务MCP实例名称\n            manager_path: 管理端点路径前缀\n"
    "            task_path: 任务端点路径前缀\n        ";

void init_application(py::handle cls, py::handle self) {
    mx::builtin("super")(cls, self)
        .attr("__init__")(py::arg("title") = "Unified Multi-MCP Server",
                          py::arg("lifespan") = self.attr("_combined_lifespan"));
}

std::vector<mx::Param> init_params(py::dict ns, const char* manager_name, const char* manager_path) {
    py::object str_t = mx::builtin("str");
    return {{"self", {}, {}},
            {"manager_name", str_t, py::str(manager_name)},
            {"task_name", str_t, py::str("Task-MCP")},
            {"manager_path", str_t, py::str(manager_path)},
            {"task_path", str_t, py::str("/mcp_task")},
            {"task_mcp", ns["FastMCP"], py::none()}};
}

void mount_pair(py::handle self, py::object manager_path, py::object task_path, const char* manager_route) {
    self.attr("manager_path") = manager_path;
    self.attr("task_path") = task_path;
    self.attr("manager_app") = self.attr("manager_mcp").attr("http_app")(py::arg("path") = manager_route);
    self.attr("task_app") = self.attr("task_mcp").attr("http_app")(py::arg("path") = "/task");
    self.attr("mount")(self.attr("manager_path"), self.attr("manager_app"));
    self.attr("mount")(self.attr("task_path"), self.attr("task_app"));
}

py::object weak_self(py::handle self) { return mx::steal(PyWeakref_NewRef(self.ptr(), nullptr)); }

py::object strong_self(py::handle ref) {
    PyObject* self = PyWeakref_GetObject(ref.ptr());
    if (!self) mx::fail();
    if (self == Py_None) mx::raise(PyExc_ReferenceError, "weakly-referenced object no longer exists");
    return py::reinterpret_borrow<py::object>(self);
}

namespace {

constexpr const char* kClassDoc = "MCP组合服务器类，继承FastAPI，用于管理多个MCP实例及其交互";
// Where a proxy points when its caller gives no URL.
constexpr const char* kPlaceholderUrl = "http://example.com/mcp/sse";

struct LifespanState {
    py::object self;
    py::object app;
    py::object manager_exit;  // bound __aexit__ of the entered manager lifespan
    py::object task_exit;     // bound __aexit__ of the entered task lifespan
};

// Enters the task application's lifespan; returns its bound __aexit__.
Task enter_task(std::shared_ptr<LifespanState> st) {
    py::object task_cm = st->self.attr("task_app").attr("lifespan")(st->app);
    py::object task_exit = task_cm.attr("__aexit__");
    co_await task_cm.attr("__aenter__")();
    co_return task_exit;
}

// Enters the manager application's lifespan, then the task application's, the
// way one `async with manager_cm, task_cm:` statement does.
Task enter_pair(std::shared_ptr<LifespanState> st) {
    py::object manager_cm = st->self.attr("manager_app").attr("lifespan")(st->app);
    py::object manager_exit = manager_cm.attr("__aexit__");
    co_await manager_cm.attr("__aenter__")();
    mx::Outcome entered = co_await mx::hold(enter_task(st));
    if (entered.ok()) {
        st->manager_exit = manager_exit;
        st->task_exit = std::move(entered).get();
        co_return py::none();
    }
    // The task lifespan did not start: the manager lifespan is left with that error.
    const py::error_already_set& failure = *entered.failure();
    py::object suppressed = co_await manager_exit(failure.type(), failure.value(), failure.trace());
    if (mx::truth(suppressed)) mx::raise(PyExc_RuntimeError, "generator didn't yield");
    entered.raise_again();
}

// Leaves the task lifespan, then the manager lifespan, handing each the error
// that is current at that point. The result tells whether an error that ended
// the run was suppressed.
Task exit_pair(std::shared_ptr<LifespanState> st, py::object type, py::object value, py::object tb) {
    if (!st->task_exit || !st->manager_exit) co_return py::bool_(false);
    py::object task_exit = std::exchange(st->task_exit, py::object());
    py::object manager_exit = std::exchange(st->manager_exit, py::object());

    bool pending = !type.is_none();  // the run's own error still propagates
    mx::Outcome task_left = co_await mx::hold(task_exit(type, value, tb));
    if (task_left.ok() && pending && mx::truth(std::move(task_left).get())) pending = false;

    py::object mt = py::none(), mv = py::none(), mtb = py::none();
    if (const py::error_already_set* raised = task_left.failure()) {
        mt = raised->type();
        mv = raised->value();
        mtb = raised->trace();
    } else if (pending) {
        mt = type;
        mv = value;
        mtb = tb;
    }
    mx::Outcome manager_left = co_await mx::hold(manager_exit(mt, mv, mtb));
    if (!manager_left.ok()) manager_left.raise_again();
    if (!mt.is_none() && mx::truth(std::move(manager_left).get())) pending = false;
    else if (!task_left.ok()) task_left.raise_again();
    // With an error: False lets it propagate, True reports it suppressed.
    co_return py::bool_(!type.is_none() && !pending);
}

// def _combined_lifespan(self, app: FastAPI) -> async context manager
py::object make_combined_lifespan(const mx::Builder& b, py::dict ns) {
    mx::Def def("_combined_lifespan", {{"self", {}, {}}, {"app", ns["FastAPI"], {}}}, {},
                py::str("组合 MCP lifespan\n\n        Args:\n            app: FastAPI应用实例\n        "));
    return b.method(def, [](mx::Bound& a) -> py::object {
        auto st = std::make_shared<LifespanState>();
        st->self = a["self"];
        st->app = a["app"];
        return mx::make_async_context_manager(
            [st]() -> Task { return enter_pair(st); },
            [st](py::object t, py::object v, py::object tb) -> Task { return exit_pair(st, t, v, tb); });
    });
}

py::object make_register_tools(const mx::Builder& b, py::dict ns, RegisterTools register_tools) {
    mx::Def def("_register_manager_tools", {{"self", {}, {}}}, {}, py::str("注册管理员工具到Manager-MCP"));
    return b.method(def.keep(ns), [register_tools](mx::Bound& a) -> py::object {
        register_tools(py::reinterpret_borrow<py::dict>(a.kept), a["self"]);
        return py::none();
    });
}

// def _get_mcp_server_proxy(self, url: str = ..., name: str = "Remote-to-Local Bridge")
py::object make_get_proxy(const mx::Builder& b, py::dict ns) {
    py::object str_t = mx::builtin("str");
    mx::Def def("_get_mcp_server_proxy",
                {{"self", {}, {}},
                 {"url", str_t, py::str(kPlaceholderUrl)},
                 {"name", str_t, py::str("Remote-to-Local Bridge")}},
                {},
                py::str("工具函数：创建远程代理\n\n        Args:\n            url: 远程MCP服务器URL\n"
                        "            name: 代理名称\n\n        Returns:\n            FastMCP代理实例\n        "));
    // Module-level names are looked up when the method runs, like globals.
    return b.method(def.keep({{"ns", ns}, {"proxies", remote_proxy::proxy_names(ns)}}), [](mx::Bound& a) -> py::object {
        // Mounted on the task server, an unreachable remote must not stop it.
        return remote_proxy::mounted_proxy(a.kept["ns"], a.kept["proxies"], a["url"], a["name"]);
    });
}

}  // namespace

py::object make_pair_class(py::dict ns, const char* class_name, MakeInit make_init, RegisterTools register_tools) {
    mx::Builder methods(ns, class_name);
    // What __init__ keeps; "cls" is filled once the class exists (what
    // `super()` needs).
    py::dict init_state;
    init_state["ns"] = ns;
    init_state["cls"] = py::none();
    py::object cls = mx::make_class(
        class_name, py::make_tuple(ns["FastAPI"]), py::dict(),
        [&](py::object cns) {
            cns["__doc__"] = py::str(kClassDoc);
            cns["__init__"] = make_init(methods, init_state);
            cns["_get_mcp_server_proxy"] = make_get_proxy(methods, ns);
            cns["_register_manager_tools"] = make_register_tools(methods, ns, register_tools);
            cns["_combined_lifespan"] = make_combined_lifespan(methods, ns);
        },
        methods.module());
    init_state["cls"] = cls;
    return cls;
}

}  // namespace manager_task
