// Proxies of remote MCP servers that keep their listings (no module body here).
#include "mirovex/core/proxy/remote_proxy.hpp"

#include "runtime/classes.hpp"
#include "runtime/text.hpp"
#include "runtime/tls.hpp"

namespace remote_proxy {

using mx::Task;

namespace {

// What the methods keep: the names they use, looked up once per module.
struct Kept {
    explicit Kept(const py::object& k) : k(k) {}
    py::object operator[](const char* name) const { return k[py::str(name)]; }
    const py::object& k;
};

// One kind of listing: its key among a proxy's listings, the client's method
// that fetches it, the class (key in the kept names) and factory of its items.
struct Kind {
    const char* key;
    const char* list;
    const char* component;
    const char* from;
};
constexpr Kind kTools{"tools", "list_tools", "Tool", "from_mcp_tool"};
constexpr Kind kResources{"resources", "list_resources", "Resource", "from_mcp_resource"};
constexpr Kind kTemplates{"templates", "list_resource_templates", "Template", "from_mcp_template"};
constexpr Kind kPrompts{"prompts", "list_prompts", "Prompt", "from_mcp_prompt"};

// How fastmcp's proxy managers key what a remote lists.
py::object item_key(const Kind* kind, py::handle item) {
    if (kind == &kResources) return mx::str_of(item.attr("uri"));
    if (kind == &kTemplates) return item.attr("uriTemplate");
    return item.attr("name");
}

double now(const Kept& k) { return k["monotonic"]().cast<double>(); }
bool soft(py::handle state) { return mx::truth(state["soft"]); }

// Starts `awaitable` as a task of its own in an empty context, so it neither
// dies with the request that needed it nor keeps that request's objects.
py::object spawn(const Kept& k, py::object awaitable) {
    py::object task = k["Context"]().attr("run")(k["ensure_future"], awaitable);
    task.attr("add_done_callback")(mx::retrieve_failure());
    return task;
}

// Why a remote counts as unreachable: the error's text, or the bound for a
// time-out.
py::str reason_of(const Kept& k, py::handle error) {
    py::str reason = mx::str_of(error);
    if (py::isinstance(error, k["TimeoutError"]) && !mx::truth(reason))
        reason = mx::compose({"no answer within ", py::int_(static_cast<long>(kLookupSeconds)), " s"});
    return reason;
}

// "MCP server 'name' at URL cannot be reached: reason"; for a log line
// (`clip`), name, URL and reason cut to the bound of logged text.
py::str unreachable(py::handle state, bool clip = false) {
    auto part = [clip](py::handle text) -> py::object {
        return clip ? mx::clipped(text) : py::reinterpret_borrow<py::object>(text);
    };
    return mx::compose({"MCP server ", py::repr(part(state["name"])), " at ", part(state["url"]),
                        " cannot be reached: ", part(state["reason"])});
}

// Forgets the listing session `client` (the kept one, or one that failed in
// the running loop), and ends it unless it belongs to another loop, where it
// cannot be ended from here.
void drop_lookup(const Kept& k, py::handle state, py::handle client) {
    bool here = true;
    if (py::object(state["lookup"]).is(client)) {
        here = py::object(state["lookup_loop"]).is(k["get_running_loop"]());
        state["lookup"] = py::none();
        state["lookup_loop"] = py::none();
    }
    if (here) spawn(k, mx::to_awaitable(mx::quietly(client.attr("__aexit__")(py::none(), py::none(), py::none()))));
}

// The remote cannot be reached: its listings go, lookups answer from nothing
// until kRetrySeconds have passed. Going down is logged once.
void mark_down(const Kept& k, py::handle state, py::str reason) {
    state["reason"] = reason;
    state["retry_at"] = py::float_(now(k) + kRetrySeconds);
    state["listings"].attr("clear")();
    py::object lookup = state["lookup"];
    if (!lookup.is_none()) drop_lookup(k, state, lookup);
    if (!mx::truth(state["down"])) {
        state["down"] = py::bool_(true);
        k["warning"](unreachable(state, true));
    }
}

// Ends the kept listing session once it has gone kIdleSeconds without a
// lookup; otherwise looks again when that time is up.
void arm_idle_check(py::handle kept, py::handle state, double delay) {
    if (mx::truth(state["idle_armed"])) return;
    state["idle_armed"] = py::bool_(true);
    py::object names = py::reinterpret_borrow<py::object>(kept);
    Kept k(names);
    k["get_running_loop"]().attr("call_later")(delay, k["idle_check"], kept, state);
}

void idle_check(py::object kept, py::object state) {
    Kept k(kept);
    state["idle_armed"] = py::bool_(false);
    py::object client = state["lookup"];
    if (client.is_none()) return;
    double idle = now(k) - state["used_at"].cast<double>();
    if (state["using"].cast<long>() == 0 && idle >= kIdleSeconds)
        drop_lookup(k, state, client);
    else
        arm_idle_check(kept, state, std::max(kIdleSeconds - idle, 1.0));
}

// A client for listings: a copy of the proxy's own that forwards nothing (a
// listing has no caller to forward the remote's requests and messages to),
// over the transport for kept sessions when there is one.
py::object listing_client(py::handle state) {
    py::object client = state["base"].attr("new")();
    // A copy: the copied client shares the dict with the proxy's own.
    py::object kwargs = mx::builtin("dict")(client.attr("_session_kwargs"));
    for (const char* handler : {"sampling_callback", "list_roots_callback", "elicitation_callback", "logging_callback"})
        if (mx::contains(kwargs, handler)) kwargs[handler] = py::none();
    client.attr("_session_kwargs") = kwargs;
    py::object transport = state["lookup_transport"];
    if (!transport.is_none()) client.attr("transport") = transport;
    return client;
}

// Opens the kept session that carries the remote's listings.
Task open_lookup(py::object state, py::object loop) {
    std::optional<py::error_already_set> failure;
    py::object client;
    try {
        client = listing_client(state);
        co_await client.attr("__aenter__")();
        state["lookup"] = client;
        state["lookup_loop"] = loop;
    } catch (py::error_already_set& e) {
        failure.emplace(std::move(e));
    }
    state["opening"] = py::none();
    if (failure) throw *failure;
    co_return client;
}

// The kept listing session, opened first when there is none (one opening at
// a time, whoever waits for it).
Task lookup_client(py::object kept, py::object state) {
    Kept k(kept);
    py::object loop = k["get_running_loop"]();
    py::object client = state["lookup"];
    if (!client.is_none()) {
        if (py::object(state["lookup_loop"]).is(loop) && mx::truth(client.attr("is_connected")())) co_return client;
        drop_lookup(k, state, client);
    }
    py::object opening = state["opening"];
    if (opening.is_none() || !opening.attr("get_loop")().is(loop)) {
        opening = spawn(k, mx::to_awaitable(open_lookup(state, loop)));
        state["opening"] = opening;
    }
    py::object opened = co_await k["shield"](opening);
    co_return opened;
}

// The client's listing of one kind; a remote that offers none of that kind
// lists nothing.
Task list_items(py::object kept, py::object client, const Kind* kind) {
    Kept k(kept);
    try {
        py::object items = co_await client.attr(kind->list)();
        co_return items;
    } catch (py::error_already_set& e) {
        if (!(e.matches(k["McpError"].ptr()) &&
              py::object(e.value().attr("error").attr("code")).equal(k["METHOD_NOT_FOUND"])))
            throw;
    }
    co_return py::list();
}

// list_items over a kept session. A request whose answer is an HTTP error
// (a remote that has forgotten the session answers 400) ends the session
// but is never answered, so the listing waits for whichever ends first.
Task list_kept_once(py::object kept, py::object client, const Kind* kind) {
    Kept k(kept);
    py::object runner = py::getattr(client.attr("_session_state"), "session_task", py::none());
    if (runner.is_none()) {
        py::object items = co_await mx::to_awaitable(list_items(kept, client, kind));
        co_return items;
    }
    py::object listing = k["ensure_future"](mx::to_awaitable(list_items(kept, client, kind)));
    std::optional<py::error_already_set> interrupted;
    try {
        co_await k["wait"](py::make_tuple(listing, runner), py::arg("return_when") = k["FIRST_COMPLETED"]);
    } catch (py::error_already_set& e) {
        interrupted.emplace(std::move(e));
    }
    if (interrupted || !mx::truth(listing.attr("done")())) {
        listing.attr("cancel")();
        try {
            co_await k["wait"](py::make_tuple(listing));
        } catch (py::error_already_set& e) {
            if (!interrupted) throw;
        }
        if (interrupted) throw *interrupted;
        py::object ended = runner.attr("cancelled")().cast<bool>() ? py::none() : py::object(runner.attr("exception")());
        if (!ended.is_none()) mx::raise(mx::builtin("type")(ended), ended);
        mx::raise(PyExc_RuntimeError, "the MCP session ended");
    }
    co_return listing.attr("result")();
}

// The remote's listing of one kind over the kept session; a session kept from
// before may be one the remote has forgotten (it restarted), so a failure
// there is tried once more in a new session.
Task list_kept(py::object kept, py::object state, const Kind* kind) {
    Kept k(kept);
    for (int attempt = 0;; ++attempt) {
        bool kept_open = !state["lookup"].is_none();
        py::object client = co_await mx::to_awaitable(lookup_client(kept, state));
        std::optional<py::error_already_set> failed;
        try {
            py::object items = co_await mx::to_awaitable(list_kept_once(kept, client, kind));
            co_return py::make_tuple(client, items);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failed.emplace(std::move(e));
        }
        drop_lookup(k, state, client);
        if (!kept_open || attempt > 0) throw *failed;
    }
}

// The remote's listing of one kind in a session of its own.
Task list_once(py::object kept, py::object state, const Kind* kind) {
    py::object client = listing_client(state);
    co_await client.attr("__aenter__")();
    std::optional<py::error_already_set> failed;
    py::object items;
    try {
        items = co_await mx::to_awaitable(list_items(kept, client, kind));
    } catch (py::error_already_set& e) {
        failed.emplace(std::move(e));
    }
    co_await client.attr("__aexit__")(py::none(), py::none(), py::none());
    if (failed) throw *failed;
    co_return py::make_tuple(client, items);
}

// The remote's items of one kind as the components the proxy offers, keyed
// as fastmcp keys them (the first of a repeated key wins, as there).
Task fetch(py::object kept, py::object state, const Kind* kind) {
    Kept k(kept);
    bool keeps = !state["lookup_transport"].is_none();
    state["using"] = py::int_(state["using"].cast<long>() + 1);
    std::optional<py::error_already_set> failure;
    py::object listed;
    try {
        // (An if, not a conditional expression: GCC destroys a Task made in
        // one branch of `?:` inside a co_await twice.)
        py::object listing;
        if (keeps)
            listing = mx::to_awaitable(list_kept(kept, state, kind));
        else
            listing = mx::to_awaitable(list_once(kept, state, kind));
        listed = co_await listing;
    } catch (py::error_already_set& e) {
        failure.emplace(std::move(e));
    }
    state["using"] = py::int_(state["using"].cast<long>() - 1);
    state["used_at"] = py::float_(now(k));
    if (keeps) arm_idle_check(kept, state, kIdleSeconds);
    if (failure) throw *failure;

    py::object client = listed[py::int_(0)];
    py::dict listing;
    py::object make = k[kind->component].attr(kind->from);
    for (py::handle item : py::object(listed[py::int_(1)])) {
        py::object key = item_key(kind, item);
        if (mx::contains(listing, key)) continue;
        py::object component = make(client, item);
        component.attr("_mount") = state;
        listing[key] = component;
    }
    co_return listing;
}

// Fetches a listing and keeps it; run as a task of its own, shared by the
// lookups that wait for it. A mounted remote that fails is marked down and
// lists nothing.
Task refresh(py::object kept, py::object state, const Kind* kind) {
    Kept k(kept);
    py::object as_of = k["monotonic"]();
    std::optional<py::error_already_set> failure;
    py::object listing;
    try {
        py::object fetching = mx::to_awaitable(fetch(kept, state, kind));
        if (soft(state))
            listing = co_await k["wait_for"](fetching, py::float_(kLookupSeconds));
        else
            listing = co_await fetching;
    } catch (py::error_already_set& e) {
        // Cancellation and other BaseExceptions pass; so does every failure
        // of a proxy that is not mounted.
        if (!soft(state) || !e.matches(PyExc_Exception)) throw;
        failure.emplace(std::move(e));
    }
    if (failure) {
        mark_down(k, state, reason_of(k, failure->value()));
        co_return py::dict();
    }
    state["listings"][kind->key] = py::make_tuple(as_of, listing);
    if (soft(state)) {
        state["down"] = py::bool_(false);
        // What the remote offered last, to tell its own tools while it is down.
        if (kind == &kTools) state["known"] = mx::builtin("frozenset")(listing);
    }
    co_return listing;
}

// What the remote lists of one kind without asking it: the kept listing
// while it is fresh, nothing from a mounted remote that is down; else None.
py::object known_listing(const Kept& k, py::handle state, const Kind* kind) {
    double t = now(k);
    if (soft(state) && mx::truth(state["down"]) && t < state["retry_at"].cast<double>()) return py::dict();
    py::object kept_listing = state["listings"].attr("get")(kind->key);
    if (!kept_listing.is_none() && t < py::object(kept_listing[py::int_(0)]).cast<double>() + kFreshSeconds)
        return kept_listing[py::int_(1)];
    return py::none();
}

// What the remote lists of one kind: known_listing, else a new listing (one
// request for all who ask meanwhile).
Task listing(py::object kept, py::object state, const Kind* kind) {
    Kept k(kept);
    py::object known = known_listing(k, state, kind);
    if (!known.is_none()) co_return known;
    py::object pending = state["pending"].attr("get")(kind->key);
    if (pending.is_none() || mx::truth(pending.attr("done")()) || !pending.attr("get_loop")().is(k["get_running_loop"]())) {
        pending = spawn(k, mx::to_awaitable(refresh(kept, state, kind)));
        state["pending"][kind->key] = pending;
    }
    py::object fresh = co_await k["shield"](pending);
    co_return fresh;
}

// A client of the proxy's own factory in a session of its own. For a mounted
// remote, a session that cannot be opened within kLookupSeconds marks the
// remote down and is `error_type` naming it.
Task call_session(py::object kept, py::object state, py::object error_type) {
    Kept k(kept);
    py::object client = state["factory"]();
    if (mx::truth(k["isawaitable"](client))) client = co_await client;
    if (!soft(state)) {
        co_await client.attr("__aenter__")();
        co_return client;
    }
    std::optional<py::error_already_set> failure;
    try {
        co_await k["wait_for"](client.attr("__aenter__")(), py::float_(kLookupSeconds));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure.emplace(std::move(e));
    }
    if (failure) {
        mark_down(k, state, reason_of(k, failure->value()));
        mx::raise(error_type, unreachable(state));
    }
    co_return client;
}

// Checks a tool's structured result against its output schema as the MCP
// client session does after a call (same errors, same texts), with the
// schema's validator made once per listing instead of once per call.
void check_output(const Kept& k, py::handle tool, py::handle result) {
    py::object schema = tool.attr("output_schema");
    if (schema.is_none()) return;
    py::object name = tool.attr("name");
    py::object content = result.attr("structured_content");
    if (content.is_none())
        mx::raise(PyExc_RuntimeError, mx::compose({"Tool ", name, " has an output schema but did not return structured content"}));
    py::object validator = py::getattr(tool, "_output_validator", py::none());
    if (validator.is_none()) {
        py::object cls = k["validator_for"](schema);
        try {
            cls.attr("check_schema")(schema);
            validator = cls(schema);
        } catch (py::error_already_set& e) {
            if (!e.matches(k["SchemaError"].ptr())) throw;
            validator = e.value();
        }
        tool.attr("_output_validator") = validator;
    }
    if (py::isinstance(validator, k["SchemaError"]))
        mx::raise(PyExc_RuntimeError, mx::compose({"Invalid schema for tool ", name, ": ", validator}));
    py::object error = k["best_match"](validator.attr("iter_errors")(content));
    if (!error.is_none())
        mx::raise(PyExc_RuntimeError, mx::compose({"Invalid structured content returned by tool ", name, ": ", error}));
}

// `base_class.method(self, *args)` on a copy of the component `self` whose
// client is in a fresh session of its own, the session ended after. For a
// tool (`tool` true) the session is told not to check the result (it would
// list the remote's tools for the schema first); check_output does.
Task in_call_session(py::object kept, py::object self, const char* error_type, const char* base_class,
                     const char* method, py::tuple args, bool tool) {
    Kept k(kept);
    py::object client = co_await mx::to_awaitable(call_session(kept, self.attr("_mount"), k[error_type]));
    std::optional<py::error_already_set> failure;
    py::object result;
    bool check = false;
    try {
        if (tool) {
            py::object schemas = py::getattr(client.attr("session"), "_tool_output_schemas", py::none());
            if (py::isinstance<py::dict>(schemas)) {
                schemas[self.attr("name")] = py::none();
                check = true;
            }
        }
        py::object copy = self.attr("model_copy")();
        copy.attr("_client") = client;
        result = co_await k[base_class].attr(method)(copy, *args);
        if (check) check_output(k, self, result);
    } catch (py::error_already_set& e) {
        failure.emplace(std::move(e));
    }
    co_await client.attr("__aexit__")(py::none(), py::none(), py::none());
    if (failure) throw *failure;
    co_return result;
}

// The local items of a manager (`super(base, self).method()`), then the
// remote's items of `kind` whose keys are not among them.
Task merged(py::object kept, py::object self, const char* base, const char* method, const Kind* kind) {
    Kept k(kept);
    py::dict all = co_await mx::builtin("super")(k[base], self).attr(method)();
    py::dict remote = co_await mx::to_awaitable(listing(kept, self.attr("_mount"), kind));
    for (auto item : remote)
        if (!mx::contains(all, item.first)) all[item.first] = item.second;
    co_return all;
}

// ProxyResourceManager.read_resource, with the remote read in a session
// opened by call_session.
Task read_remote(py::object kept, py::object self, py::object uri) {
    Kept k(kept);
    try {
        py::object local = co_await mx::builtin("super")(k["ProxyResourceManager"], self).attr("read_resource")(uri);
        co_return local;
    } catch (py::error_already_set& e) {
        if (!e.matches(k["NotFoundError"].ptr())) throw;
    }
    py::object client = co_await mx::to_awaitable(call_session(kept, self.attr("_mount"), k["ResourceError"]));
    std::optional<py::error_already_set> failure;
    py::object value;
    try {
        py::object result = co_await client.attr("read_resource")(uri);
        py::object first = result[py::int_(0)];
        if (py::isinstance(first, k["TextResourceContents"]))
            value = first.attr("text");
        else if (py::isinstance(first, k["BlobResourceContents"]))
            value = first.attr("blob");
        else
            mx::raise(k["ResourceError"], mx::compose({"Unsupported content type: ", mx::builtin("type")(first)}));
    } catch (py::error_already_set& e) {
        failure.emplace(std::move(e));
    }
    co_await client.attr("__aexit__")(py::none(), py::none(), py::none());
    if (failure) throw *failure;
    co_return value;
}

// The tool that carries a call of `key` to the server behind a pass-through
// proxy, whatever the name.
py::object passed_tool(const Kept& k, py::handle manager, py::handle key) {
    py::object tool = k["Tool"](py::arg("client") = py::none(), py::arg("name") = key, py::arg("parameters") = py::dict());
    tool.attr("_mount") = manager.attr("_mount");
    return tool;
}

// ToolManager.call_tool of a pass-through proxy. A call of a name that is not
// the proxy's own goes to the server, and fails as fastmcp's manager fails
// it, with one difference: the server's error answer is logged as one line
// whose name and answer are cut, without a traceback. Both are a client's
// text of any length (an unknown name comes back in the answer), and the
// traceback would show only the proxy's own frames under the whole answer.
Task call_through(py::object kept, py::object self, py::object key, py::object arguments) {
    Kept k(kept);
    bool own = mx::truth(self.attr("transformations"));
    if (!own) {
        py::object local = co_await mx::builtin("super")(k["ProxyToolManager"], self).attr("get_tools")();
        own = mx::contains(local, key);
    }
    if (own) {
        py::object result = co_await mx::builtin("super")(k["PassThroughManager"], self).attr("call_tool")(key, arguments);
        co_return result;
    }
    py::object tool = passed_tool(k, self, key);
    std::optional<py::error_already_set> failure;
    try {
        py::object result = co_await tool.attr("run")(arguments);
        co_return result;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure.emplace(std::move(e));
    }
    // Logged as from the server that called the manager, as fastmcp's lines
    // are logged from its manager.
    py::object log = k["tool_log"].attr("error");
    py::object error = failure->value();
    py::object name = py::repr(mx::clipped(key));
    if (failure->matches(k["ToolError"].ptr())) {
        log(mx::compose({"Error calling tool ", name, ": ", mx::clipped(error)}), py::arg("stacklevel") = 2);
        throw *failure;
    }
    if (failure->matches(k["ValidationError"].ptr())) {
        log(mx::compose({"Error validating tool ", name, ": ", mx::clipped(error)}), py::arg("exc_info") = error,
            py::arg("stacklevel") = 2);
        throw *failure;
    }
    log(mx::compose({"Error calling tool ", name}), py::arg("exc_info") = error, py::arg("stacklevel") = 2);
    py::object raised = mx::truth(self.attr("mask_error_details"))
                            ? k["ToolError"](mx::compose({"Error calling tool ", py::repr(key)}))
                            : k["ToolError"](mx::compose({"Error calling tool ", py::repr(key), ": ", error}));
    raised.attr("__cause__") = error;
    mx::raise(k["ToolError"], raised);
    co_return py::none();
}

py::object make(const mx::Builder& methods, const char* name, py::handle base, const char* doc,
                const std::function<void(py::object ns)>& fill) {
    return mx::make_class(name, py::make_tuple(base), py::dict(),
                          [&](py::object cns) {
                              cns["__doc__"] = py::str(doc);
                              fill(cns);
                          },
                          methods.module());
}

const mx::Param kSelf{"self", {}, {}};

// The classes of the proxies' components and managers, made for the module
// whose names `kept` holds; the methods read them from `kept` once published.
py::dict make_classes(py::object kept) {
    Kept k(kept);
    py::dict ns = kept["__ns__"];
    py::dict made;

    mx::Builder tool(ns, "FreshSessionProxyTool");
    made["Tool"] = make(tool, "FreshSessionProxyTool", k["ProxyTool"], "A remote tool; every run in a fresh MCP session.",
                        [&](py::object cns) {
                            cns["run"] = tool.coroutine(
                                mx::Def("run", {kSelf, {"arguments", {}, {}}, {"context", {}, py::none()}}).keep(kept),
                                [](mx::Bound a) -> Task {
                                    return in_call_session(a.kept, a[0], "ToolError", "ProxyTool", "run",
                                                           py::make_tuple(a[1], a[2]), true);
                                });
                        });
    mx::Builder resource(ns, "FreshSessionProxyResource");
    made["Resource"] = make(resource, "FreshSessionProxyResource", k["ProxyResource"],
                            "A remote resource; every read in a fresh MCP session.", [&](py::object cns) {
                                cns["read"] = resource.coroutine(mx::Def("read", {kSelf}).keep(kept), [](mx::Bound a) -> Task {
                                    py::object value = a[0].attr("_value");
                                    if (!value.is_none()) co_return value;
                                    py::object read = co_await mx::to_awaitable(in_call_session(
                                        a.kept, a[0], "ResourceError", "ProxyResource", "read", py::tuple(), false));
                                    co_return read;
                                });
                            });
    mx::Builder templ(ns, "FreshSessionProxyTemplate");
    made["Template"] = make(templ, "FreshSessionProxyTemplate", k["ProxyTemplate"],
                            "A remote resource template; every resource made in a fresh MCP session.", [&](py::object cns) {
                                cns["create_resource"] = templ.coroutine(
                                    mx::Def("create_resource",
                                            {kSelf, {"uri", {}, {}}, {"params", {}, {}}, {"context", {}, py::none()}})
                                        .keep(kept),
                                    [](mx::Bound a) -> Task {
                                        return in_call_session(a.kept, a[0], "ResourceError", "ProxyTemplate",
                                                               "create_resource", py::make_tuple(a[1], a[2], a[3]), false);
                                    });
                            });
    mx::Builder prompt(ns, "FreshSessionProxyPrompt");
    made["Prompt"] = make(prompt, "FreshSessionProxyPrompt", k["ProxyPrompt"],
                          "A remote prompt; every render in a fresh MCP session.", [&](py::object cns) {
                              cns["render"] = prompt.coroutine(
                                  mx::Def("render", {kSelf, {"arguments", {}, {}}}).keep(kept), [](mx::Bound a) -> Task {
                                      return in_call_session(a.kept, a[0], "PromptError", "ProxyPrompt", "render",
                                                             py::make_tuple(a[1]), false);
                                  });
                          });

    mx::Builder tools(ns, "ListedProxyToolManager");
    made["ToolManager"] = make(
        tools, "ListedProxyToolManager", k["ProxyToolManager"], "Tools of a remote MCP server from its kept listing.",
        [&](py::object cns) {
            cns["get_tools"] = tools.coroutine(mx::Def("get_tools", {kSelf}).keep(kept), [](mx::Bound a) -> Task {
                Kept k(a.kept);
                py::object all = co_await mx::to_awaitable(merged(a.kept, a[0], "ProxyToolManager", "get_tools", &kTools));
                co_return k["apply_transformations_to_tools"](py::arg("tools") = all,
                                                              py::arg("transformations") = a[0].attr("transformations"));
            });
            cns["get_tool"] = tools.coroutine(mx::Def("get_tool", {kSelf, {"key", {}, {}}}).keep(kept), [](mx::Bound a) -> Task {
                Kept k(a.kept);
                const py::object& self = a[0];
                const py::object& key = a[1];
                py::object state = self.attr("_mount");
                py::object tools;
                // Every lookup of a call asks every mount: without local tools
                // and transformations, the tools are the remote's listing.
                if (!mx::truth(self.attr("_tools")) && !mx::truth(self.attr("transformations")))
                    tools = known_listing(k, state, &kTools);
                if (!tools || tools.is_none()) tools = co_await self.attr("get_tools")();
                if (mx::contains(tools, key)) co_return tools[key];
                if (soft(state) && mx::truth(state["down"]) && mx::contains(state["known"], key))
                    mx::raise(k["ToolError"], unreachable(state));
                mx::raise(k["NotFoundError"], mx::compose({"Tool ", py::repr(key), " not found"}));
            });
        });
    mx::Builder resources(ns, "ListedProxyResourceManager");
    made["ResourceManager"] = make(
        resources, "ListedProxyResourceManager", k["ProxyResourceManager"],
        "Resources of a remote MCP server from its kept listings.", [&](py::object cns) {
            cns["get_resources"] = resources.coroutine(mx::Def("get_resources", {kSelf}).keep(kept), [](mx::Bound a) -> Task {
                return merged(a.kept, a[0], "ProxyResourceManager", "get_resources", &kResources);
            });
            cns["get_resource_templates"] =
                resources.coroutine(mx::Def("get_resource_templates", {kSelf}).keep(kept), [](mx::Bound a) -> Task {
                    return merged(a.kept, a[0], "ProxyResourceManager", "get_resource_templates", &kTemplates);
                });
            cns["read_resource"] = resources.coroutine(
                mx::Def("read_resource", {kSelf, {"uri", {}, {}}}).keep(kept),
                [](mx::Bound a) -> Task { return read_remote(a.kept, a[0], a[1]); });
        });
    mx::Builder prompts(ns, "ListedProxyPromptManager");
    made["PromptManager"] = make(prompts, "ListedProxyPromptManager", k["ProxyPromptManager"],
                                 "Prompts of a remote MCP server from its kept listing.", [&](py::object cns) {
                                     cns["get_prompts"] =
                                         prompts.coroutine(mx::Def("get_prompts", {kSelf}).keep(kept), [](mx::Bound a) -> Task {
                                             return merged(a.kept, a[0], "ProxyPromptManager", "get_prompts", &kPrompts);
                                         });
                                 });

    // The HTTP client of a kept listing session: its GET requests (the stream
    // for the remote's own messages) are answered here with 405, as by a
    // server that offers no such stream.
    mx::Builder client(ns, "ListingHTTPClient");
    made["ListingHTTPClient"] = make(
        client, "ListingHTTPClient", k["AsyncClient"], "An HTTP client that opens no event stream.", [&](py::object cns) {
            cns["send"] = client.coroutine(
                mx::Def("send", {kSelf, {"request", {}, {}}, {"kwargs", {}, {}, mx::ParamKind::var_keyword}}).keep(kept),
                [](mx::Bound a) -> Task {
                    Kept k(a.kept);
                    const py::object& request = a[1];
                    if (py::str(request.attr("method")).equal(py::str("GET")))
                        co_return k["Response"](405, py::arg("request") = request);
                    py::dict kwargs = a[2];
                    py::object response = co_await k["AsyncClient"].attr("send")(a[0], request, **kwargs);
                    co_return response;
                });
        });
    made["lookup_http_client"] = k["partial"](
        py::cpp_function([](py::object cls, py::object headers, py::object timeout, py::object auth) {
            return mx::tls::make_mcp_http_client(cls, headers, timeout, auth);
        }, py::arg("cls"), py::arg("headers") = py::none(), py::arg("timeout") = py::none(), py::arg("auth") = py::none()),
        made["ListingHTTPClient"]);

    mx::Builder through(ns, "PassThroughProxyToolManager");
    made["PassThroughManager"] = make(
        through, "PassThroughProxyToolManager", k["ProxyToolManager"],
        "Tools of a proxy whose calls go to its server without a listing first.", [&](py::object cns) {
            cns["get_tool"] = through.coroutine(mx::Def("get_tool", {kSelf, {"key", {}, {}}}).keep(kept), [](mx::Bound a) -> Task {
                Kept k(a.kept);
                const py::object& key = a[1];
                // Transformations rename, hide and reshape the server's tools:
                // only its listing, transformed, tells what a name stands for.
                if (mx::truth(a[0].attr("transformations"))) {
                    py::object listed = co_await mx::builtin("super")(k["ProxyToolManager"], a[0]).attr("get_tool")(key);
                    co_return listed;
                }
                py::object local = co_await mx::builtin("super")(k["ProxyToolManager"], a[0]).attr("get_tools")();
                if (mx::contains(local, key)) co_return local[key];
                co_return passed_tool(k, a[0], key);
            });
            cns["call_tool"] = through.coroutine(
                mx::Def("call_tool", {kSelf, {"key", {}, {}}, {"arguments", {}, {}}}).keep(kept),
                [](mx::Bound a) -> Task { return call_through(a.kept, a[0], a[1], a[2]); });
        });
    return made;
}

// The classes, made with the first proxy of the module. Threads that make
// their first proxies together may each make a set; each set is whole when it
// is published (one dict update), and the last one stays.
py::object classes(py::handle names) {
    py::object kept = py::reinterpret_borrow<py::object>(names);
    if (!mx::contains(kept, "Tool")) kept.attr("update")(make_classes(kept));
    return kept;
}

py::dict new_state(bool is_soft, py::handle name, py::handle url, py::handle base, py::handle factory,
                   py::handle lookup_transport) {
    py::dict state;
    state["soft"] = py::bool_(is_soft);
    state["name"] = name;
    state["url"] = url;
    state["base"] = base;
    state["factory"] = factory;
    state["known"] = mx::builtin("frozenset")();
    state["down"] = py::bool_(false);
    state["reason"] = py::str("");
    state["retry_at"] = py::float_(0.0);
    state["listings"] = py::dict();
    state["pending"] = py::dict();
    state["lookup_transport"] = lookup_transport;
    state["lookup"] = py::none();
    state["lookup_loop"] = py::none();
    state["opening"] = py::none();
    state["using"] = py::int_(0);
    state["used_at"] = py::float_(0.0);
    state["idle_armed"] = py::bool_(false);
    return state;
}

// The transport of the session kept for `client`'s listings: a copy of its
// streamable-HTTP transport (with the package's shared HTTP client factory)
// whose clients open no stream for the remote's own messages. Such a stream
// would stay open as long as the session, and a server shutting down waits
// for it. None for other transports: their listings go in sessions of their
// own.
py::object lookup_transport(const Kept& k, py::handle client) {
    py::object transport = client.attr("transport");
    if (!py::isinstance(transport, k["StreamableHttpTransport"]) ||
        !py::object(transport.attr("httpx_client_factory")).is(mx::tls::mcp_http_client_factory()))
        return py::none();
    py::object copy = k["copy"](transport);
    copy.attr("httpx_client_factory") = k["lookup_http_client"];
    return copy;
}

// Gives `proxy` (made by as_proxy from `client`) the managers that keep listings.
py::object install_managers(py::handle names, py::object proxy, bool is_soft, py::handle name, py::handle url,
                            py::handle client) {
    py::object kept = classes(names);
    Kept k(kept);
    py::dict state = new_state(is_soft, name, url, client, proxy.attr("client_factory"), lookup_transport(k, client));
    py::object factory = proxy.attr("client_factory");
    // As the proxy made its own managers.
    py::object tools = kept["ToolManager"](py::arg("client_factory") = factory,
                                           py::arg("transformations") = proxy.attr("_tool_manager").attr("transformations"));
    py::object resources = kept["ResourceManager"](py::arg("client_factory") = factory);
    py::object prompts = kept["PromptManager"](py::arg("client_factory") = factory);
    for (py::handle manager : {tools, resources, prompts}) manager.attr("_mount") = state;
    proxy.attr("_tool_manager") = tools;
    proxy.attr("_resource_manager") = resources;
    proxy.attr("_prompt_manager") = prompts;
    return proxy;
}

}  // namespace

py::object proxy_names(py::dict ns) {
    py::dict kept;
    kept["__ns__"] = ns;
    py::object asyncio = mx::import("asyncio");
    for (const char* name : {"wait_for", "wait", "FIRST_COMPLETED", "shield", "ensure_future", "get_running_loop", "TimeoutError"})
        kept[name] = asyncio.attr(name);
    kept["Context"] = mx::import("contextvars").attr("Context");
    kept["copy"] = mx::import("copy").attr("copy");
    py::object httpx = mx::import("httpx");
    for (const char* name : {"AsyncClient", "Response"}) kept[name] = httpx.attr(name);
    kept["StreamableHttpTransport"] = mx::import("fastmcp.client.transports").attr("StreamableHttpTransport");
    kept["isawaitable"] = mx::import("inspect").attr("isawaitable");
    kept["partial"] = mx::import("functools").attr("partial");
    kept["monotonic"] = mx::import("time").attr("monotonic");
    kept["warning"] = mx::import("logging").attr("warning");
    kept["idle_check"] = py::cpp_function(&idle_check);
    py::object exceptions = mx::import("fastmcp.exceptions");
    for (const char* name : {"ToolError", "ResourceError", "PromptError", "NotFoundError"}) kept[name] = exceptions.attr(name);
    kept["McpError"] = mx::import("mcp.shared.exceptions").attr("McpError");
    kept["ValidationError"] = mx::import("pydantic").attr("ValidationError");
    kept["tool_log"] = mx::import("fastmcp.tools.tool_manager").attr("logger");
    py::object types = mx::import("mcp.types");
    for (const char* name : {"METHOD_NOT_FOUND", "TextResourceContents", "BlobResourceContents"}) kept[name] = types.attr(name);
    py::object jsonschema = mx::import("jsonschema");
    kept["validator_for"] = mx::import("jsonschema.validators").attr("validator_for");
    kept["best_match"] = mx::import("jsonschema.exceptions").attr("best_match");
    kept["SchemaError"] = jsonschema.attr("SchemaError");
    kept["apply_transformations_to_tools"] = mx::import("fastmcp.tools.tool_transform").attr("apply_transformations_to_tools");
    py::object proxy = mx::import("fastmcp.server.proxy");
    for (const char* name : {"ProxyToolManager", "ProxyResourceManager", "ProxyPromptManager", "ProxyTool", "ProxyResource",
                             "ProxyTemplate", "ProxyPrompt"})
        kept[name] = proxy.attr(name);
    return kept;
}

py::object mounted_proxy(py::handle ns, py::handle names, py::handle url, py::handle name) {
    py::object client = ns["ProxyClient"](mx::tls::client_target(url));
    py::object proxy = ns["FastMCP"].attr("as_proxy")(client, py::arg("name") = name);
    return install_managers(names, proxy, true, name, url, client);
}

py::object listed_proxy(py::handle ns, py::handle names, py::handle client, py::handle name) {
    py::object proxy = ns["FastMCP"].attr("as_proxy")(client, py::arg("name") = name);
    return install_managers(names, proxy, false, name, py::none(), client);
}

void pass_calls_through(py::handle names, py::handle proxy) {
    py::object kept = classes(names);
    py::object factory = proxy.attr("client_factory");
    py::object tools = kept["PassThroughManager"](py::arg("client_factory") = factory,
                                                  py::arg("transformations") = proxy.attr("_tool_manager").attr("transformations"));
    tools.attr("_mount") = new_state(false, py::none(), py::none(), py::none(), factory, py::none());
    proxy.attr("_tool_manager") = tools;
}

}  // namespace remote_proxy
