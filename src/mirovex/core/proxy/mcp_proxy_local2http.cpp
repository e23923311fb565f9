// mirovex.core.proxy.mcp_proxy_local2http: a local proxy of a script that runs
// as an MCP server on its standard input and output, in a child process.
//
// The proxy keeps one child and one MCP session to it for the life of the
// server: the child starts with the first request that needs it, every
// request (concurrent ones too) shares its session, a child found dead is
// replaced at the next request, and the server's lifespan ends the child when
// the server stops. A stdio child may hold state (the composition script's
// mounts), which one child per request would lose.
#include "mirovex/core/proxy/remote_proxy.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace py = pybind11;
using mx::Param;
using mx::ParamKind;
using mx::Task;

// The one child of a proxy, kept in a dict the collector sees:
//   "client"   the connected Client of the running child, or None;
//   "starting" the task that starts a child, while one runs, or None.
py::dict new_child_state() {
    py::dict state;
    state["client"] = py::none();
    state["starting"] = py::none();
    return state;
}

// Ends a client's session and its child; its own failures are of no interest.
Task close_quietly(py::object client) {
    try {
        co_await client.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    co_return py::none();
}

// Starts a child unless another request already replaced `observed` (the
// client that a request found dead, or None before the first start). Runs as
// a task of its own, so a request that gives up waiting does not abort it.
Task start_child(py::dict ns, py::object script_path, py::object script_args, py::dict state, py::object observed) {
    std::optional<py::error_already_set> failure;
    py::object client = py::none();
    try {
        py::object current = state["client"];
        if (!current.is_none() && !current.is(observed)) {
            client = current;
        } else {
            state["client"] = py::none();
            if (!current.is_none()) co_await mx::to_awaitable(close_quietly(current));
            // The child runs under this very interpreter: a bare "python3" from
            // the search path may be another one that cannot import mirovex.
            py::object transport = ns["PythonStdioTransport"](
                py::arg("script_path") = script_path, py::arg("args") = script_args,
                py::arg("python_cmd") = py::module_::import("sys").attr("executable"));
            py::dict scope;
            mx::import_from(scope, "fastmcp", {"Client"});
            py::object fresh = scope["Client"](transport);
            // Entered once and left only when the child is closed: every
            // request's own `async with` then joins this session.
            std::optional<py::error_already_set> refused;
            try {
                co_await fresh.attr("__aenter__")();
            } catch (py::error_already_set& e) {
                refused.emplace(std::move(e));
            }
            if (refused) {
                co_await mx::to_awaitable(close_quietly(fresh));
                throw *refused;
            }
            state["client"] = fresh;
            client = fresh;
        }
    } catch (py::error_already_set& e) {
        failure.emplace(std::move(e));
    }
    state["starting"] = py::none();
    if (failure) throw *failure;
    co_return client;
}

// The proxy's client factory: the connected client of the running child,
// started first when there is none or the one there no longer answers.
Task child_client(py::dict ns, py::object script_path, py::object script_args, py::dict state) {
    py::object observed = state["client"];
    if (!observed.is_none()) {
        bool alive = false;
        try {
            co_await observed.attr("ping")();
            alive = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        if (alive) co_return observed;
    }
    py::object asyncio = py::module_::import("asyncio");
    py::object starting = state["starting"];
    if (starting.is_none()) {
        starting = asyncio.attr("ensure_future")(
            mx::to_awaitable(start_child(ns, script_path, script_args, state, observed)));
        // A start that nobody waits for any more must not log its failure as
        // never retrieved: the next request reports its own.
        starting.attr("add_done_callback")(py::cpp_function([](py::object task) {
            if (!mx::truth(task.attr("cancelled")())) task.attr("exception")();
        }));
        state["starting"] = starting;
    }
    py::object client = co_await asyncio.attr("shield")(starting);
    co_return client;
}

// At the server's end: stops a start under way, then ends the child. Shielded
// from the cancellation of the task that leaves the lifespan (an in-memory
// client's task group is cancelled before the lifespan is left), so the child
// has ended when the lifespan is left.
Task close_child(py::dict state) {
    py::object asyncio = py::module_::import("asyncio");
    py::object shield = py::module_::import("anyio").attr("CancelScope")(py::arg("shield") = true);
    shield.attr("__enter__")();
    std::optional<py::error_already_set> failure;
    try {
        py::object starting = state["starting"];
        if (!starting.is_none()) {
            starting.attr("cancel")();
            try {
                co_await starting;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception) && !e.matches(asyncio.attr("CancelledError"))) throw;
            }
        }
        py::object client = state["client"];
        state["client"] = py::none();
        state["starting"] = py::none();
        if (!client.is_none()) co_await mx::to_awaitable(close_quietly(client));
    } catch (py::error_already_set& e) {
        failure.emplace(std::move(e));
    }
    shield.attr("__exit__")(py::none(), py::none(), py::none());
    if (failure) throw *failure;
    co_return py::none();
}

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp.client.transports", {"PythonStdioTransport"});
    mx::import_from(ns, "fastmcp.server.proxy", {"FastMCPProxy", "ProxyClient"});

    const std::string module = py::str(ns["__name__"]);
    py::object str_t = py::module_::import("builtins").attr("str");
    py::object partial = py::module_::import("functools").attr("partial");
    py::object names = remote_proxy::proxy_names(ns);

    // The callables behind the factory and the lifespan take the proxy's own
    // values as arguments (bound with functools.partial), so what they keep
    // is visible to the collector.
    py::object factory_impl = py::cpp_function(
        [ns](py::object script_path, py::object script_args, py::dict state) {
            return mx::to_awaitable(child_client(ns, script_path, script_args, state));
        });
    py::object lifespan_impl = py::cpp_function([](py::dict state, py::object /*server*/) {
        return mx::make_async_context_manager(
            []() -> Task { co_return py::dict(); },
            [state](py::object, py::object, py::object) -> Task { return close_child(state); });
    });

    mx::FnMeta m;
    m.name = "get_local2http_proxy_mcp";
    m.module = module;
    m.globals = ns;
    m.signature = mx::make_signature({{"script_path", str_t, {}},
                                      {"proxy_name", str_t, {}},
                                      {"args", {}, {}, ParamKind::var_positional},
                                      {"kwargs", {}, {}, ParamKind::var_keyword}});
    py::object sig = m.signature;
    ns["get_local2http_proxy_mcp"] = mx::make_function(
        m, [ns, module, sig, partial, factory_impl, lifespan_impl, names](py::args a, py::kwargs k) -> py::object {
            py::dict b = mx::bind_arguments(sig, a, k);
            // Keyword options become "--key" words, followed by the value's text
            // unless the value is a boolean (a flag).
            py::list extra_args;
            py::object bool_t = py::module_::import("builtins").attr("bool");
            for (auto item : py::dict(b["kwargs"])) {
                extra_args.append(py::str("--") + py::str(item.first));
                if (!py::isinstance(item.second, bool_t)) extra_args.append(py::str(item.second));
            }
            py::list script_args;
            for (py::handle v : py::tuple(b["args"])) script_args.append(v);
            for (py::handle v : extra_args) script_args.append(v);

            py::dict state = new_child_state();
            mx::FnMeta f;
            f.name = "client_factory";
            f.qualname = "get_local2http_proxy_mcp.<locals>.client_factory";
            f.module = module;
            f.globals = ns;
            f.signature = mx::make_signature({});
            py::object client_factory =
                mx::make_coroutine_function_from(f, partial(factory_impl, b["script_path"], script_args, state));

            mx::FnMeta l;
            l.name = "child_lifespan";
            l.qualname = "get_local2http_proxy_mcp.<locals>.child_lifespan";
            l.module = module;
            l.globals = ns;
            l.signature = mx::make_signature({{"server", {}, {}}});
            py::object lifespan = mx::make_function_from(l, partial(lifespan_impl, state));

            // The proxy bears the display name its caller gives.
            py::object local_proxy = ns["FastMCPProxy"](py::arg("client_factory") = client_factory,
                                                        py::arg("name") = b["proxy_name"],
                                                        py::arg("lifespan") = lifespan);
            // A call goes to the child as it comes: the child answers for the
            // tools it knows, those of a mount it cannot reach included.
            remote_proxy::pass_calls_through(names, local_proxy);
            return local_proxy;
        });
    // Run as a script, the module only defines its factory.
}

}  // namespace

MX_MODULE_BODY("mirovex.core.proxy.mcp_proxy_local2http", body);
