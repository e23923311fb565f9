// mirovex.core.base.integration_mcp2fastapi: several MCP servers served from one
// web application, each under a path made from its name.
#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"

namespace {

using mx::builtin;

namespace py = pybind11;
using mx::Task;

// The class's name, used for the class itself, as the qualified-name prefix of its methods and
// nested functions, and as the namespace key under which the demo finds the class.
constexpr const char* kClassName = "ASGIIntegrationMCP";

// Shared by the enter and exit callbacks of one combined_lifespan call; stack_exit is set only
// after every sub-application's lifespan has been entered, so an exit after a failed start does
// nothing.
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
    // Bound before entering so the failure path below can unwind whatever was already entered.
    py::object stack_exit = stack.attr("__aexit__");
    co_await stack.attr("__aenter__")();
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block.
    std::optional<py::error_already_set> failure;
    try {
        // The values of mounted_paths in insertion order, which follows the order of the mcps
        // given to __init__.
        py::list sub_apps(st->self.attr("mounted_paths").attr("values")());
        for (py::handle sub_app : mx::each(sub_apps)) {
            co_await stack.attr("enter_async_context")(sub_app.attr("lifespan")(st->app));
        }
        st->stack_exit = stack_exit;
        co_return py::none();
    } catch (py::error_already_set& e) {
        failure.emplace(std::move(e));
    }
    // A lifespan failed to start: the ones already entered are left in reverse order.
    py::object suppressed = co_await stack_exit(failure->type(), failure->value(), failure->trace());
    // If the stack suppressed the start-up error, entering would return with nothing running; this
    // raises the same RuntimeError that contextlib's generator-based managers raise when nothing
    // was yielded.
    if (mx::truth(suppressed)) mx::raise(PyExc_RuntimeError, "generator didn't yield");
    throw *failure;
}

Task exit_all(std::shared_ptr<LifespanState> st, py::object type, py::object value, py::object tb) {
    // Returns False without awaiting anything when entering never finished, and on every call
    // after the first, because the next line clears stack_exit.
    if (!st->stack_exit) co_return py::bool_(false);
    py::object stack_exit = std::exchange(st->stack_exit, py::object());
    py::object suppressed = co_await stack_exit(type, value, tb);
    // Suppression is reported only for a real error: with type None the result is False whatever
    // the stack returned.
    co_return py::bool_(!type.is_none() && mx::truth(suppressed));
}

py::object make_init(const mx::Builder& methods, py::dict ns) {
    mx::Def def("__init__", {{"self", {}, {}}, {"mcps", ns["List"][ns["FastMCP"]], {}}}, {},
                py::str("初始化ASGIIntegrationMCP实例\n\n        Args:\n"
                        "            mcps: 要整合的FastMCP实例列表，每个实例按其名称的小写形式挂载到独立路径\n        "));
    return methods.method(def, [](mx::Bound& a) -> py::object {
        const py::object& self = a["self"];
        self.attr("mcps") = a["mcps"];
        self.attr("mounted_paths") = py::dict();
        // Each server's HTTP app serves at its own root and is mounted at '/' plus its lowercased
        // name, e.g. 'MCP1' gives '/mcp1'; two names equal after lowercasing share one key, so
        // only the later server's app stays mounted.
        for (py::handle server : self.attr("mcps")) {
            py::object sub_app = server.attr("http_app")(py::arg("path") = "/");
            py::object mount_path = py::str("/") + server.attr("name").attr("lower")();
            self.attr("mounted_paths")[mount_path] = sub_app;
        }
        return py::none();
    });
}

// The nested functions of create_app keep what they use (the namespace,
// `self`, the mounted paths) where the collector sees it: an application
// stored on its integrator forms a cycle that is then freed.
py::object make_combined_lifespan(const mx::Builder& nested, py::dict ns, py::object self) {
    mx::Def def("combined_lifespan", {{"app", ns["FastAPI"], {}}}, {},
                py::str("合并的生命周期管理器，用于同时管理所有子应用的生命周期\n\n            Args:\n"
                        "                app: 主FastAPI应用实例，传给每个子应用的生命周期\n            "));
    return nested.function(def.keep({{"ns", ns}, {"self", self}}), [](mx::Bound& a) -> py::object {
        // A fresh state per call, so each application's lifespan owns its own exit stack.
        auto st = std::make_shared<LifespanState>();
        st->ns = a.kept["ns"];
        st->self = a.kept["self"];
        st->app = a["app"];
        return mx::make_async_context_manager(
            [st]() -> Task { return enter_all(st); },
            [st](py::object t, py::object v, py::object tb) -> Task { return exit_all(st, t, v, tb); });
    });
}

Task normalize_path(py::object mounted_paths_list, py::object request, py::object call_next) {
    py::object path = request.attr("url").attr("path");
    // Only an exact match is rewritten, and only in the ASGI scope: '/mcp1' becomes '/mcp1/' and
    // reaches the sub-application's root endpoint, while '/mcp1/', deeper paths and unmounted
    // paths pass unchanged.
    if (mx::contains(mounted_paths_list, path)) request.attr("scope")["path"] = path + py::str("/");
    py::object response = co_await call_next(request);
    co_return response;
}

py::object make_middleware(const mx::Builder& nested, py::dict ns, py::list mounted_paths_list) {
    mx::Def def("normalize_path_middleware", {{"request", ns["Request"], {}}, {"call_next", {}, {}}}, {},
                py::str("路径规范化中间件\n\n            请求路径恰好是某个挂载路径（末尾没有\"/\"）时，在路径末尾补上\"/\"，"
                        "使请求到达该子应用的端点；其余请求保持不变。\n\n"
                        "            Args:\n                request: 当前HTTP请求\n                call_next: 调用下一个处理程序的函数\n\n"
                        "            Returns:\n                下一个处理程序返回的响应\n            "));
    // The kept list is the snapshot create_app takes, so paths added to mounted_paths afterwards
    // are not normalized by this middleware.
    return nested.coroutine(def.keep(mounted_paths_list), [](mx::Bound a) -> Task {
        return normalize_path(a.kept, a["request"], a["call_next"]);
    });
}

py::object make_create_app(const mx::Builder& methods, py::dict ns) {
    mx::Def def("create_app", {{"self", {}, {}}}, ns["FastAPI"],
                py::str("创建整合后的FastAPI应用\n\n        新建一个不做尾部斜杠重定向的FastAPI应用，把每个子应用挂载到各自的路径，"
                        "以合并的生命周期管理所有子应用，并注册路径规范化中间件。\n\n"
                        "        Returns:\n            FastAPI: 整合了所有MCP实例的FastAPI应用\n        "));
    return methods.method(def.keep(ns), [](mx::Bound& a) -> py::object {
        py::dict ns = py::reinterpret_borrow<py::dict>(a.kept);
        const py::object& self = a["self"];
        mx::Builder nested(ns, std::string(kClassName) + ".create_app.<locals>");
        py::object combined_lifespan = make_combined_lifespan(nested, ns, self);
        // Slash redirects are off, so a bare mount path is handled by the middleware registered
        // below rather than by a redirect.
        py::object app = ns["FastAPI"](py::arg("lifespan") = combined_lifespan, py::arg("redirect_slashes") = false);
        // Mounted in mounted_paths' insertion order, the same order combined_lifespan later enters
        // their lifespans in.
        for (auto [path, sub_app] : mx::items(self.attr("mounted_paths"))) app.attr("mount")(path, sub_app);
        py::list mounted_paths_list(self.attr("mounted_paths").attr("keys")());
        app.attr("middleware")("http")(make_middleware(nested, ns, mounted_paths_list));
        return app;
    });
}

// The demo tools' bodies.
Task arithmetic(std::string op, py::object x, py::object y) {
    // Any op other than 'add' or 'sub' multiplies, which is how 'mul' is served.
    if (op == "add") co_return x + y;
    if (op == "sub") co_return x - y;
    co_return x * y;
}

// Script mode: three demo servers with one arithmetic tool each.
void serve_demo(py::dict ns) {
    py::object uvicorn = mx::import_module(ns, "uvicorn");
    struct Demo {
        const char* server;
        const char* tool;
    };
    // Each demo server is mounted at its lowercased name, e.g. the 'sub' tool of MCP2 under
    // '/mcp2'.
    const Demo demos[] = {{"MCP1", "add"}, {"MCP2", "sub"}, {"MCP3", "mul"}};
    py::list servers;
    py::object int_t = builtin("int");
    mx::Builder functions(ns);
    for (const Demo& d : demos) {
        py::object server = ns["FastMCP"](py::arg("name") = d.server);
        std::string op = d.tool;
        // The tool takes two ints a and b and returns an int; op is copied into the lambda so each
        // tool keeps its own operation.
        server.attr("tool")(functions.coroutine(mx::Def(d.tool, {{"a", int_t, {}}, {"b", int_t, {}}}, int_t),
                                                [op](mx::Bound a) -> Task { return arithmetic(op, a["a"], a["b"]); }));
        servers.append(server);
    }
    py::object app = ns[kClassName](servers).attr("create_app")();
    uvicorn.attr("run")(app, py::arg("host") = "0.0.0.0", py::arg("port") = 8080);
}

void body(py::dict ns) {
    // These imports must come first: the class's parameter annotations and method bodies read the
    // names from the namespace.
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastapi", {"FastAPI", "Request"});
    mx::import_from(ns, "contextlib", {"asynccontextmanager", "AsyncExitStack"});
    mx::import_from(ns, "typing", {"List"});

    mx::Builder methods(ns, kClassName);
    ns[kClassName] = mx::make_class(
        kClassName, py::make_tuple(), py::dict(),
        [&](py::object cns) {
            cns["__doc__"] = py::str(
                "ASGI集成器，用于将多个FastMCP实例整合到一个FastAPI应用中\n\n"
                "    每个FastMCP实例的HTTP应用作为子应用挂载到以实例名称小写形式命名的路径下，"
                "主应用的生命周期同时管理所有子应用的生命周期，路径规范化中间件使不带末尾斜杠的挂载路径也能到达对应端点。\n    ");
            cns["__init__"] = make_init(methods, ns);
            cns["create_app"] = make_create_app(methods, ns);
        },
        methods.module());

    // The demo servers start only when the module runs as the main script.
    if (mx::is_main(ns)) serve_demo(ns);
}

}  // namespace

MX_MODULE_BODY("mirovex.core.base.integration_mcp2fastapi", body);
