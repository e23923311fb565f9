// mirovex.core.base.integration_mcp2fastapi: several MCP servers served from one
// web application, each under a path made from its name.
#include "runtime/runtime.hpp"

namespace {

using mx::builtin;

namespace py = pybind11;
using mx::Param;
using mx::Task;

constexpr const char* kClassName = "ASGIIntegrationMCP";

struct LifespanState {
    py::dict ns;
    py::object self;
    py::object app;
    py::object stack_exit;  // bound __aexit__ of the entered exit stack
};

// Enters one exit stack, then every sub-application's lifespan on it, in
// mounting order; the main application is handed to each.
Task enter_all(std::shared_ptr<LifespanState> st) {
    py::object stack = st->ns["AsyncExitStack"]();
    py::object stack_exit = stack.attr("__aexit__");
    co_await stack.attr("__aenter__")();
    std::optional<py::error_already_set> failure;
    try {
        py::list sub_apps(st->self.attr("mounted_paths").attr("values")());
        for (py::handle sub_app : sub_apps) {
            co_await stack.attr("enter_async_context")(sub_app.attr("lifespan")(st->app));
        }
        st->stack_exit = stack_exit;
        co_return py::none();
    } catch (py::error_already_set& e) {
        failure.emplace(std::move(e));
    }
    // A lifespan failed to start: the ones already entered are left in reverse order.
    py::object suppressed = co_await stack_exit(failure->type(), failure->value(), failure->trace());
    if (mx::truth(suppressed)) mx::raise(PyExc_RuntimeError, "generator didn't yield");
    throw *failure;
}

Task exit_all(std::shared_ptr<LifespanState> st, py::object type, py::object value, py::object tb) {
    if (!st->stack_exit) co_return py::bool_(false);
    py::object stack_exit = std::exchange(st->stack_exit, py::object());
    py::object suppressed = co_await stack_exit(type, value, tb);
    co_return py::bool_(!type.is_none() && mx::truth(suppressed));
}

py::object make_init(py::dict ns, const std::string& module) {
    mx::FnMeta m;
    m.name = "__init__";
    m.qualname = std::string(kClassName) + ".__init__";
    m.module = module;
    m.globals = ns;
    m.doc = py::str(
        "初始化ASGIIntegrationMCP实例\n\n        Args:\n"
        "            mcps: 要整合的FastMCP实例列表，每个实例按其名称的小写形式挂载到独立路径\n        ");
    m.signature = mx::make_signature({{"self", {}, {}}, {"mcps", ns["List"][ns["FastMCP"]], {}}});
    py::object sig = m.signature;
    return mx::make_function(m, [sig](py::args a, py::kwargs k) -> py::object {
        py::dict b = mx::bind_arguments(sig, a, k);
        py::object self = b["self"];
        self.attr("mcps") = b["mcps"];
        self.attr("mounted_paths") = py::dict();
        for (py::handle server : self.attr("mcps")) {
            py::object sub_app = server.attr("http_app")(py::arg("path") = "/");
            py::object mount_path = py::str("/") + server.attr("name").attr("lower")();
            self.attr("mounted_paths")[mount_path] = sub_app;
        }
        return py::none();
    });
}

py::object make_combined_lifespan(py::dict ns, const std::string& module, py::object self) {
    mx::FnMeta m;
    m.name = "combined_lifespan";
    m.qualname = std::string(kClassName) + ".create_app.<locals>.combined_lifespan";
    m.module = module;
    m.globals = ns;
    m.doc = py::str(
        "合并的生命周期管理器，用于同时管理所有子应用的生命周期\n\n            Args:\n"
        "                app: 主FastAPI应用实例，传给每个子应用的生命周期\n            ");
    m.signature = mx::make_signature({{"app", ns["FastAPI"], {}}});
    py::object sig = m.signature;
    return mx::make_function(m, [ns, sig, self](py::args a, py::kwargs k) -> py::object {
        py::dict b = mx::bind_arguments(sig, a, k);
        auto st = std::make_shared<LifespanState>();
        st->ns = ns;
        st->self = self;
        st->app = b["app"];
        return mx::make_async_context_manager(
            [st]() -> Task { return enter_all(st); },
            [st](py::object t, py::object v, py::object tb) -> Task { return exit_all(st, t, v, tb); });
    });
}

Task normalize_path(py::list mounted_paths_list, py::object request, py::object call_next) {
    py::object path = request.attr("url").attr("path");
    int found = PySequence_Contains(mounted_paths_list.ptr(), path.ptr());
    if (found < 0) throw py::error_already_set();
    if (found) request.attr("scope")["path"] = path + py::str("/");
    py::object response = co_await call_next(request);
    co_return response;
}

py::object make_middleware(py::dict ns, const std::string& module, py::list mounted_paths_list) {
    mx::FnMeta m;
    m.name = "normalize_path_middleware";
    m.qualname = std::string(kClassName) + ".create_app.<locals>.normalize_path_middleware";
    m.module = module;
    m.globals = ns;
    m.doc = py::str(
        "路径规范化中间件\n\n            请求路径恰好是某个挂载路径（末尾没有\"/\"）时，在路径末尾补上\"/\"，"
        "使请求到达该子应用的端点；其余请求保持不变。\n\n"
        "            Args:\n                request: 当前HTTP请求\n                call_next: 调用下一个处理程序的函数\n\n"
        "            Returns:\n                下一个处理程序返回的响应\n            ");
    m.signature = mx::make_signature({{"request", ns["Request"], {}}, {"call_next", {}, {}}});
    py::object sig = m.signature;
    return mx::make_coroutine_function(m, [sig, mounted_paths_list](py::args a, py::kwargs k) -> Task {
        py::dict b = mx::bind_arguments(sig, a, k);
        return normalize_path(mounted_paths_list, b["request"], b["call_next"]);
    });
}

py::object make_create_app(py::dict ns, const std::string& module) {
    mx::FnMeta m;
    m.name = "create_app";
    m.qualname = std::string(kClassName) + ".create_app";
    m.module = module;
    m.globals = ns;
    m.doc = py::str(
        "创建整合后的FastAPI应用\n\n        新建一个不做尾部斜杠重定向的FastAPI应用，把每个子应用挂载到各自的路径，"
        "以合并的生命周期管理所有子应用，并注册路径规范化中间件。\n\n"
        "        Returns:\n            FastAPI: 整合了所有MCP实例的FastAPI应用\n        ");
    m.signature = mx::make_signature({{"self", {}, {}}}, ns["FastAPI"]);
    py::object sig = m.signature;
    return mx::make_function(m, [ns, module, sig](py::args a, py::kwargs k) -> py::object {
        py::dict b = mx::bind_arguments(sig, a, k);
        py::object self = b["self"];
        py::object combined_lifespan = make_combined_lifespan(ns, module, self);
        py::object app = ns["FastAPI"](py::arg("lifespan") = combined_lifespan, py::arg("redirect_slashes") = false);
        for (auto item : py::dict(self.attr("mounted_paths"))) app.attr("mount")(item.first, item.second);
        py::list mounted_paths_list(self.attr("mounted_paths").attr("keys")());
        app.attr("middleware")("http")(make_middleware(ns, module, mounted_paths_list));
        return app;
    });
}

// Script mode: three demo servers with one arithmetic tool each.
void serve_demo(py::dict ns, const std::string& module) {
    py::object uvicorn = mx::import_module(ns, "uvicorn");
    struct Demo {
        const char* server;
        const char* tool;
    };
    const Demo demos[] = {{"MCP1", "add"}, {"MCP2", "sub"}, {"MCP3", "mul"}};
    py::list servers;
    py::object int_t = builtin("int");
    for (const Demo& d : demos) {
        py::object server = ns["FastMCP"](py::arg("name") = d.server);
        mx::FnMeta m;
        m.name = d.tool;
        m.module = module;
        m.globals = ns;
        m.signature = mx::make_signature({{"a", int_t, {}}, {"b", int_t, {}}}, int_t);
        py::object sig = m.signature;
        std::string op = d.tool;
        server.attr("tool")(mx::make_coroutine_function(m, [sig, op](py::args a, py::kwargs k) -> Task {
            py::dict b = mx::bind_arguments(sig, a, k);
            py::object x = b["a"], y = b["b"];
            if (op == "add") co_return x + y;
            if (op == "sub") co_return x - y;
            co_return x * y;
        }));
        servers.append(server);
    }
    py::object app = ns[kClassName](servers).attr("create_app")();
    uvicorn.attr("run")(app, py::arg("host") = "0.0.0.0", py::arg("port") = 8080);
}

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastapi", {"FastAPI", "Request"});
    mx::import_from(ns, "contextlib", {"asynccontextmanager", "AsyncExitStack"});
    mx::import_from(ns, "typing", {"List"});

    const std::string module = py::str(ns["__name__"]);
    ns[kClassName] = mx::make_class(
        kClassName, py::make_tuple(), py::dict(),
        [&](py::object cns) {
            cns["__doc__"] = py::str(
                "ASGI集成器，用于将多个FastMCP实例整合到一个FastAPI应用中\n\n"
                "    每个FastMCP实例的HTTP应用作为子应用挂载到以实例名称小写形式命名的路径下，"
                "主应用的生命周期同时管理所有子应用的生命周期，路径规范化中间件使不带末尾斜杠的挂载路径也能到达对应端点。\n    ");
            cns["__init__"] = make_init(ns, module);
            cns["create_app"] = make_create_app(ns, module);
        },
        module);

    if (mx::is_main(ns)) serve_demo(ns, module);
}

}  // namespace

MX_MODULE_BODY("mirovex.core.base.integration_mcp2fastapi", body);
