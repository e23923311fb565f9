// mirovex.core.proxy.mcp_proxy_local2http: a local proxy of a script that runs
// as an MCP server on its standard input and output, in a child process.
//
// The proxy keeps one child and one MCP session to it for the life of the
// server: the child starts with the first request that needs it, every
// request (concurrent ones too) shares its session, a child found dead is
// replaced at the next request, and the server's lifespan ends the child when
// the server stops. A stdio child may hold state (the composition script's
// mounts), which one child per request would lose.
//
// The child is one of the package's own scripts, so it gets the command's
// whole environment (the MCP toolkit passes a server of unknown origin only a
// few variables; TLS trust and proxy settings would be lost), and it is part
// of the command's job: it runs in the server's process group, so that Ctrl-Z
// stops it with the command and a signal to the group reaches it (see
// child_stdio.hpp). Between its standard input and output and the MCP
// session sit two relays:
//
//  * outgoing, a message whose text cannot be written as UTF-8 (a lone
//    surrogate, which JSON can spell) is not sent: writing it would fail and
//    take the child and every request on it down. A request gets an error
//    answer instead;
//  * incoming, the end of the child's output (the child died) ends the
//    session at once, so requests in flight end with an error and the next
//    request starts a new child.
//
// Mounts made through the child's `add_mcp_server` and `delete_mcp_server`
// tools are noted as they succeed, and a child that replaces a dead one is
// given the mounts that were in force.
#include "mirovex/core/proxy/child_stdio.hpp"
#include "mirovex/core/proxy/remote_proxy.hpp"
#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "runtime/toolkit_private.hpp"

namespace {

namespace py = pybind11;
using mx::ParamKind;
using mx::Outcome;
using mx::Task;

// The tools whose successful calls change the child's mounts.
constexpr const char* kAddTool = "add_mcp_server";
constexpr const char* kDeleteTool = "delete_mcp_server";

// The names of the outside world that the child's connection uses.
py::dict connection_names() {
    py::dict k;
    py::object anyio = mx::import("anyio");
    for (const char* name : {"create_memory_object_stream", "EndOfStream", "ClosedResourceError", "BrokenResourceError"})
        k[name] = anyio.attr(name);
    k["AsyncExitStack"] = mx::import("contextlib").attr("AsyncExitStack");
    k["StdioServerParameters"] = mx::import("mcp.client.stdio").attr("StdioServerParameters");
    k["ClientSession"] = mx::import("mcp").attr("ClientSession");
    py::object types = mx::import("mcp.types");
    for (const char* name : {"JSONRPCMessage", "JSONRPCRequest", "JSONRPCResponse", "JSONRPCError", "ErrorData",
                             "INVALID_PARAMS", "CONNECTION_CLOSED"})
        k[name] = types.attr(name);
    k["SessionMessage"] = mx::import("mcp.shared.message").attr("SessionMessage");
    py::object asyncio = mx::import("asyncio");
    k["ensure_future"] = asyncio.attr("ensure_future");
    k["inf"] = mx::import("math").attr("inf");
    k["wait"] = asyncio.attr("wait");
    k["sys"] = mx::import("sys");
    k["os"] = mx::import("os");
    k["warning"] = mx::import("logging").attr("warning");
    return k;
}

py::object error_data(py::handle k, const char* code, py::handle message) {
    return k["ErrorData"](py::arg("code") = k[code], py::arg("message") = message);
}

// The error answer to request `id`, as the child's output would carry it.
py::object error_answer(py::handle k, py::handle id, const char* code, py::handle message) {
    py::object error = k["JSONRPCError"](py::arg("jsonrpc") = "2.0", py::arg("id") = id,
                                         py::arg("error") = error_data(k, code, message));
    return k["SessionMessage"](py::arg("message") = k["JSONRPCMessage"](error));
}

bool matches_any(const py::error_already_set& e, py::handle k, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (e.matches(k[name])) return true;
    return false;
}

// ---------------------------------------------------------------- the mounts in force

// The one child, the mounts and their journal of a proxy, in a dict the
// collector sees:
//   "client"   the connected Client of the running child, or None;
//   "link"     what the relays of that child share (see child_link), or None;
//   "starting" the task that starts a child, while one runs, or None;
//   "mounts"   the mounts in force: (url, name) tuples in the order made.
py::dict new_child_state() {
    py::dict state;
    state["client"] = py::none();
    state["link"] = py::none();
    state["starting"] = py::none();
    state["mounts"] = py::list();
    return state;
}

// What the two relays of one child share:
//   "ended"  True once the child's session is over;
//   "calls"  mount changes sent and not yet answered: request id -> params;
//   "mounts" the proxy's list of mounts in force.
py::dict child_link(py::dict state) {
    py::dict link;
    link["ended"] = py::bool_(false);
    link["calls"] = py::dict();
    link["mounts"] = state["mounts"];
    return link;
}

bool is_mount_tool(py::handle name) {
    return py::str(kAddTool).equal(name) || py::str(kDeleteTool).equal(name);
}

// Notes a tools/call of a mount tool going to the child.
void note_request(py::handle k, py::dict link, py::handle root) {
    if (!py::isinstance(root, k["JSONRPCRequest"])) return;
    if (!py::str("tools/call").equal(root.attr("method"))) return;
    py::object params = root.attr("params");
    if (!PyDict_Check(params.ptr())) return;
    py::object name = py::dict(params).attr("get")("name");
    if (is_mount_tool(name)) link["calls"][root.attr("id")] = params;
}

// Applies a noted mount change that the child answered with success, as the
// child applies it: an add appends, a delete drops every mount of that name.
void note_answer(py::handle k, py::dict link, py::handle item) {
    if (!py::isinstance(item, k["SessionMessage"])) return;
    py::object root = item.attr("message").attr("root");
    bool answer = py::isinstance(root, k["JSONRPCResponse"]);
    if (!answer && !py::isinstance(root, k["JSONRPCError"])) return;
    py::object params = link["calls"].attr("pop")(root.attr("id"), py::none());
    if (params.is_none() || !answer) return;
    py::object result = root.attr("result");
    if (!PyDict_Check(result.ptr()) || mx::truth(py::dict(result).attr("get")("isError", false))) return;
    py::object arguments = py::dict(params).attr("get")("arguments");
    if (!PyDict_Check(arguments.ptr())) return;
    py::dict args(arguments);
    py::list mounts = link["mounts"];
    if (py::str(kAddTool).equal(py::dict(params)["name"])) {
        mounts.append(py::make_tuple(args.attr("get")("url"), args.attr("get")("name")));
        return;
    }
    py::object name = args.attr("get")("name");
    py::list kept;
    for (py::handle mount : mx::each(mounts))
        if (!py::object(py::reinterpret_borrow<py::object>(mount)[py::int_(1)]).equal(name)) kept.append(mount);
    mounts[py::slice(0, py::len(mounts), 1)] = kept;
}

// ---------------------------------------------------------------- the relays

// Where one message goes: `onward` to the relay's output, `back` (the error
// answer to a request that cannot go on) to the session's input. Either may
// be empty.
struct Routed {
    py::object onward, back;
};
using Route = Routed (*)(py::handle k, py::dict link, py::object item);

// Session -> child: every message that can be written as UTF-8 goes on; a
// request that cannot gets its error answer from here.
Routed outgoing(py::handle k, py::dict link, py::object item) {
    py::object root = item.attr("message").attr("root");
    if (!mx::carriable_deep(py::getattr(root, "params", py::none())) ||
        !mx::carriable_deep(py::getattr(root, "result", py::none()))) {
        if (!py::isinstance(root, k["JSONRPCRequest"])) return {};
        return {{}, error_answer(k, root.attr("id"), "INVALID_PARAMS",
                                 py::str("The request cannot be sent to the stdio server: it holds text that "
                                         "cannot be sent as UTF-8 (a lone surrogate)"))};
    }
    note_request(k, link, root);
    return {std::move(item), {}};
}

// Child -> session: everything goes on; mount changes are noted as answered.
Routed incoming(py::handle k, py::dict link, py::object item) {
    note_answer(k, link, item);
    return {std::move(item), {}};
}

// Carries messages from `source` to `sink`, each the way `route` says, until
// the source ends or the sink is gone.
Task carry(py::dict k, Route route, py::object source, py::object sink, py::object back, py::dict link) {
    for (;;) {
        py::object item;
        try {
            item = co_await source.attr("receive")();
        } catch (py::error_already_set& e) {
            if (!matches_any(e, k, {"EndOfStream", "ClosedResourceError", "BrokenResourceError"})) throw;
        }
        if (!item) break;
        Routed routed = route(k, link, std::move(item));
        if (routed.back) co_await back.attr("send")(routed.back);
        if (!routed.onward) continue;
        bool gone = false;
        try {
            co_await sink.attr("send")(routed.onward);
        } catch (py::error_already_set& e) {
            if (!matches_any(e, k, {"ClosedResourceError", "BrokenResourceError"})) throw;
            gone = true;
        }
        if (gone) break;
    }
    co_return py::none();
}

// `carry`, after which, however it ended, the link is over and `closing` is
// closed: on the way out, what the session sends from then on fails at once
// instead of waiting for a reader that is gone; on the way in, the session's
// input ends, which ends every request in flight with an error.
Task relay(py::dict k, Route route, py::object source, py::object sink, py::object back, py::dict link,
           py::object closing) {
    Outcome carried = co_await mx::hold(carry(k, route, source, sink, back, link));
    link["ended"] = py::bool_(true);
    closing.attr("close")();
    co_return std::move(carried).get();
}

// Cancels the relays and waits for them to end.
Task stop_relays(py::dict k, py::tuple tasks) {
    for (py::handle task : tasks) task.attr("cancel")();
    co_await k["wait"](py::list(tasks));
    for (py::handle task : tasks) mx::retrieve_failure()(task);
    co_return py::none();
}

// When the session ends: whatever still waits for an answer gets the error
// the session gives when the child's output ends. Answers travel on streams
// that hold one message, so this needs no waiting, and works while the
// session's own tasks are being cancelled.
void end_waiting_requests(py::dict k, py::object session, py::dict link) {
    link["ended"] = py::bool_(true);
    py::dict waiting = mx::toolkit::response_streams(session);
    for (auto [id, stream] : mx::items(waiting.attr("copy")())) {
        try {
            py::object error = k["JSONRPCError"](py::arg("jsonrpc") = "2.0", py::arg("id") = id,
                                                 py::arg("error") = error_data(k, "CONNECTION_CLOSED",
                                                                               py::str("Connection closed")));
            stream.attr("send_nowait")(error);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

// The output-schema table of the child's one session, which every call of
// the server shares: it holds nothing and takes nothing, and tells of every
// tool that it has no output schema. The session then neither lists the
// child's tools to learn a schema nor checks a result (the caller's own client
// checks against the listing it got), and no name a caller sent stays behind.
py::object no_output_schemas_class(py::dict ns) {
    const std::string module = py::str(ns["__name__"]);
    const std::string qualname = "get_local2http_proxy_mcp.<locals>.NoOutputSchemas";
    mx::Builder methods(ns, qualname);
    const mx::Param self{"self", {}, {}}, key{"key", {}, {}}, value{"value", {}, {}};
    auto none = [](mx::Bound&) -> py::object { return py::none(); };
    return mx::make_class(
        "NoOutputSchemas", py::make_tuple(mx::builtin("dict")), py::dict(),
        [&](py::object cns) {
            cns["__contains__"] = methods.function(mx::Def("__contains__", {self, key}),
                                                   [](mx::Bound&) -> py::object { return py::bool_(true); });
            cns["__getitem__"] = methods.function(mx::Def("__getitem__", {self, key}), none);
            cns["get"] = methods.function(mx::Def("get", {self, key, {"default", {}, py::none()}}), none);
            cns["__setitem__"] = methods.function(mx::Def("__setitem__", {self, key, value}), none);
        },
        module, qualname);
}

// What open_connection enters on `stack`: the child's standard input and
// output (the child in this process's group, see child_stdio.hpp), the
// relays, the MCP session (which it returns).
Task connect_child(py::dict k, py::object transport, py::object session_kwargs, py::object stack) {
    py::dict link = transport.attr("_link");
    // The toolkit's parameters check what the child is started with.
    py::object params = k["StdioServerParameters"](
        py::arg("command") = transport.attr("command"), py::arg("args") = transport.attr("args"),
        py::arg("env") = transport.attr("env"), py::arg("cwd") = transport.attr("cwd"));
    py::tuple child = co_await stack.attr("enter_async_context")(
        child_stdio::open(params.attr("command"), params.attr("args"), params.attr("env"), params.attr("cwd"),
                          k["sys"].attr("stderr")));
    // The session answers the child's own requests (roots, sampling) from
    // the loop that reads its input, and waits for relay_out to take the
    // answer; relay_out may at that moment be handing the session an error
    // answer. Its input holds what comes, so neither waits on the other.
    py::tuple inward = k["create_memory_object_stream"](k["inf"]);
    py::tuple outward = k["create_memory_object_stream"](0);
    py::object to_session = inward[0], from_session = outward[1];
    py::tuple relays = py::make_tuple(
        k["ensure_future"](
            mx::to_awaitable(relay(k, incoming, child[0], to_session, py::none(), link, to_session))),
        k["ensure_future"](
            mx::to_awaitable(relay(k, outgoing, from_session, child[1], to_session, link, from_session))));
    stack.attr("push_async_callback")(
        py::cpp_function([k](py::args tasks) { return mx::to_awaitable(stop_relays(k, py::tuple(tasks))); }),
        *relays);
    py::object session = co_await stack.attr("enter_async_context")(
        k["ClientSession"](inward[1], outward[0], **py::dict(session_kwargs)));
    mx::toolkit::set_tool_output_schemas(session, k["NoOutputSchemas"]());
    stack.attr("callback")(py::cpp_function([k](py::object s, py::dict l) { end_waiting_requests(k, s, l); }),
                           session, link);
    co_return session;
}

// The child's connection, entered by the Client's session task and left by
// it: the child's standard input and output, the relays, the MCP session.
Task open_connection(py::dict k, py::object transport, py::object session_kwargs, py::dict ctx) {
    py::object stack = k["AsyncExitStack"]();
    co_await stack.attr("__aenter__")();
    ctx["stack"] = stack;
    Outcome connected = co_await mx::hold(connect_child(k, transport, session_kwargs, stack));
    if (!connected.ok()) co_await stack.attr("aclose")();
    co_return std::move(connected).get();
}

Task close_connection(py::dict ctx, py::object t, py::object v, py::object tb) {
    py::object suppressed = co_await ctx["stack"].attr("__aexit__")(t, v, tb);
    co_return suppressed;
}

// The transport of a child: the toolkit's stdio transport for the script,
// whose session is the connection above.
py::object child_transport_class(py::dict ns, py::dict k) {
    const std::string module = py::str(ns["__name__"]);
    const std::string qualname = "get_local2http_proxy_mcp.<locals>.ChildStdioTransport";
    mx::Builder methods(ns, qualname);
    return mx::make_class(
        "ChildStdioTransport", py::make_tuple(ns["PythonStdioTransport"]), py::dict(),
        [&](py::object cns) {
            cns["connect_session"] = methods.function(
                mx::Def("connect_session",
                        {{"self", {}, {}}, {"session_kwargs", {}, {}, ParamKind::var_keyword}})
                    .keep({{"connection", k}}),
                [](mx::Bound& a) -> py::object {
                    py::dict k = a.kept["connection"];
                    py::object transport = a[0];
                    py::object session_kwargs = a[1];
                    py::dict ctx;
                    return mx::make_async_context_manager(
                        [k, transport, session_kwargs, ctx]() -> Task {
                            return open_connection(k, transport, session_kwargs, ctx);
                        },
                        [ctx](py::object t, py::object v, py::object tb) -> Task {
                            return close_connection(ctx, t, v, tb);
                        });
                });
        },
        module, qualname);
}

// Ends a client's session and its child; its own failures are of no interest.
py::object close_quietly(py::handle client) { return mx::to_awaitable(mx::quietly(client.attr("close")())); }

// Gives a new child the mounts that were in force; the relays note each one
// again as the child accepts it.
Task replay_mounts(py::dict k, py::object client, py::dict state) {
    py::list mounts = state["mounts"];
    py::list given = mx::steal(PySequence_List(mounts.ptr()));
    mounts.attr("clear")();
    for (py::handle mount : mx::each(given)) {
        py::tuple m(py::reinterpret_borrow<py::object>(mount));
        py::dict arguments;
        arguments["url"] = m[0];
        arguments["name"] = m[1];
        py::object failure;
        Outcome added = co_await mx::hold(client.attr("call_tool_mcp")(kAddTool, arguments));
        added.pass_base_exceptions();
        if (!added.ok())
            failure = py::str(added.error());
        else if (py::object result = std::move(added).get(); mx::truth(result.attr("isError")))
            failure = py::str(result.attr("content"));
        if (failure) {
            k["warning"](mx::compose({"The mount ", py::repr(mx::clipped(m[1])),
                                      " could not be given to the new stdio server: ", mx::clipped(failure)}));
        }
    }
    co_return py::none();
}

// A new child, entered and given the mounts in force (see start_child).
Task new_child(py::dict k, py::object script_path, py::object script_args, py::dict state) {
    // The child runs under this very interpreter: a bare "python3" from
    // the search path may be another one that cannot import mirovex.
    py::object transport = k["ChildStdioTransport"](
        py::arg("script_path") = script_path, py::arg("args") = script_args,
        py::arg("python_cmd") = k["sys"].attr("executable"),
        py::arg("env") = py::dict(k["os"].attr("environ")));
    py::dict link = child_link(state);
    transport.attr("_link") = link;
    py::dict scope;
    mx::import_from(scope, "fastmcp", {"Client"});
    py::object fresh = scope["Client"](transport);
    // Entered once and left only when the child is closed: every
    // request's own `async with` then joins this session.
    // A child that fails to start or to take the mounts (the server
    // stopping cancels the start) is ended before the error leaves.
    Outcome entered = co_await mx::hold(fresh.attr("__aenter__")());
    if (entered.ok()) entered = co_await mx::hold(replay_mounts(k, fresh, state));
    if (!entered.ok()) {
        co_await close_quietly(fresh);
        entered.raise_again();
    }
    state["client"] = fresh;
    state["link"] = link;
    co_return fresh;
}

// Starts a child unless another request already replaced `observed` (the
// client that a request found dead, or None before the first start). Runs as
// a task of its own, so a request that gives up waiting does not abort it.
Task start_child(py::dict k, py::object script_path, py::object script_args, py::dict state,
                 py::object observed) {
    py::object current = state["client"];
    Outcome started(current);
    if (current.is_none() || current.is(observed)) {
        state["client"] = py::none();
        state["link"] = py::none();
        if (!current.is_none()) started = co_await mx::hold(close_quietly(current));
        if (started.ok()) started = co_await mx::hold(new_child(k, script_path, script_args, state));
    }
    state["starting"] = py::none();
    co_return std::move(started).get();
}

// The proxy's client factory: the connected client of the running child,
// started first when there is none or its session has ended.
Task child_client(py::dict k, py::object script_path, py::object script_args, py::dict state) {
    py::object observed = state["client"];
    if (!observed.is_none() && !mx::truth(state["link"]["ended"]) && mx::truth(observed.attr("is_connected")()))
        co_return observed;
    py::object asyncio = py::module_::import("asyncio");
    py::object starting = state["starting"];
    if (starting.is_none()) {
        starting = asyncio.attr("ensure_future")(
            mx::to_awaitable(start_child(k, script_path, script_args, state, observed)));
        // A start that nobody waits for any more must not log its failure as
        // never retrieved: the next request reports its own.
        starting.attr("add_done_callback")(mx::retrieve_failure());
        state["starting"] = starting;
    }
    py::object client = co_await asyncio.attr("shield")(starting);
    co_return client;
}

// Stops a start under way, then ends the child.
Task end_child(py::dict state) {
    py::object asyncio = py::module_::import("asyncio");
    py::object starting = state["starting"];
    if (!starting.is_none()) {
        starting.attr("cancel")();
        Outcome stopped = co_await mx::hold(starting);
        if (!stopped.ok() && !stopped.failed_with(PyExc_Exception) && !stopped.failed_with(asyncio.attr("CancelledError")))
            stopped.raise_again();
    }
    py::object client = state["client"];
    state["client"] = py::none();
    state["link"] = py::none();
    state["starting"] = py::none();
    // A server served again starts without mounts, as its first child did.
    state["mounts"].attr("clear")();
    if (!client.is_none()) co_await close_quietly(client);
    co_return py::none();
}

// At the server's end: stops a start under way, then ends the child. Shielded
// from the cancellation of the task that leaves the lifespan (an in-memory
// client's task group is cancelled before the lifespan is left), so the child
// has ended when the lifespan is left.
Task close_child(py::dict state) {
    py::object shield = py::module_::import("anyio").attr("CancelScope")(py::arg("shield") = true);
    shield.attr("__enter__")();
    Outcome closed = co_await mx::hold(end_child(state));
    shield.attr("__exit__")(py::none(), py::none(), py::none());
    co_return std::move(closed).get();
}

// def get_local2http_proxy_mcp(script_path: str, proxy_name: str, *args, **kwargs)
py::object get_local2http_proxy_mcp(mx::Bound& a) {
    py::dict ns = a.kept["ns"];
    py::dict k = a.kept["connection"];
    // Keyword options become "--key" words, followed by the value's text
    // unless the value is a boolean (a flag).
    py::list extra_args;
    py::object bool_t = mx::builtin("bool");
    for (auto [key, value] : mx::items(a["kwargs"])) {
        extra_args.append(py::str("--") + py::str(key));
        if (!py::isinstance(value, bool_t)) extra_args.append(py::str(value));
    }
    py::list script_args;
    for (py::handle v : py::tuple(a["args"])) script_args.append(v);
    for (py::handle v : extra_args) script_args.append(v);

    // The factory and the lifespan keep the proxy's child (see
    // new_child_state) where the collector sees it.
    py::dict child = new_child_state();
    mx::Builder nested(ns, "get_local2http_proxy_mcp.<locals>");
    py::object client_factory = nested.coroutine(
        mx::Def("client_factory", {})
            .keep({{"connection", k},
                   {"script_path", a["script_path"]},
                   {"script_args", script_args},
                   {"child", child}}),
        [](mx::Bound f) -> Task {
            return child_client(f.kept["connection"], f.kept["script_path"], f.kept["script_args"], f.kept["child"]);
        });
    py::object lifespan = nested.function(
        mx::Def("child_lifespan", {{"server", {}, {}}}).keep({{"child", child}}), [](mx::Bound& l) -> py::object {
            py::dict child = l.kept["child"];
            return mx::make_async_context_manager(
                []() -> Task { co_return py::dict(); },
                [child](py::object, py::object, py::object) -> Task { return close_child(child); });
        });

    // The proxy bears the display name its caller gives.
    py::object local_proxy = ns["FastMCPProxy"](py::arg("client_factory") = client_factory,
                                                py::arg("name") = a["proxy_name"], py::arg("lifespan") = lifespan);
    // A call goes to the child as it comes: the child answers for the tools it
    // knows, those of a mount it cannot reach included.
    remote_proxy::pass_calls_through(a.kept["proxies"], local_proxy);
    return local_proxy;
}

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp.client.transports", {"PythonStdioTransport"});
    mx::import_from(ns, "fastmcp.server.proxy", {"FastMCPProxy", "ProxyClient"});

    py::object str_t = mx::builtin("str");
    // What the functions keep, by name: the module namespace (`ns`), the names
    // of the outside world that a child's connection uses with the class of
    // its transport (`connection`), and what the proxies share (`proxies`).
    py::dict k = connection_names();
    k["ChildStdioTransport"] = child_transport_class(ns, k);
    k["NoOutputSchemas"] = no_output_schemas_class(ns);
    mx::Def def("get_local2http_proxy_mcp", {{"script_path", str_t, {}},
                                             {"proxy_name", str_t, {}},
                                             {"args", {}, {}, ParamKind::var_positional},
                                             {"kwargs", {}, {}, ParamKind::var_keyword}});
    ns["get_local2http_proxy_mcp"] = mx::Builder(ns).function(
        def.keep({{"ns", ns}, {"connection", k}, {"proxies", remote_proxy::proxy_names(ns)}}),
        get_local2http_proxy_mcp);
    // Run as a script, the module only defines its factory.
}

}  // namespace

MX_MODULE_BODY("mirovex.core.proxy.mcp_proxy_local2http", body);
