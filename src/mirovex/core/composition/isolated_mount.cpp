// Proxies whose unreachable remote leaves the server they are mounted on
// working (no module body here).
#include "mirovex/core/composition/isolated_mount.hpp"

#include "runtime/classes.hpp"
#include "runtime/text.hpp"
#include "runtime/tls.hpp"

namespace isolated_mount {

using mx::Task;

namespace {

// What the methods keep: the names they use, looked up once per class set.
struct Kept {
    // Holds a reference to the kept dict rather than a copy, so a Kept must not outlive the object
    // it was built from; an unknown name raises KeyError from the dict.
    explicit Kept(const py::object& k) : k(k) {}
    py::object operator[](const char* name) const { return k[py::str(name)]; }
    const py::object& k;
};

// Why the listing failed: the error's text, or the bound for a time-out.
py::str reason_of(const Kept& k, py::handle error) {
    py::str reason = mx::str_of(error);
    // Only an empty error text is replaced, e.g. a time-out with no text reads 'no answer within
    // 10 s'.
    if (py::isinstance(error, k["TimeoutError"]) && !mx::truth(reason))
        reason = mx::compose({"no answer within ", py::int_(static_cast<long>(kLookupSeconds)), " s"});
    return reason;
}

// "MCP server 'name' at URL cannot be reached: reason"
py::str unreachable(py::handle state) {
    // The name appears as its repr, with quotes, and the URL and reason as plain text.
    return mx::compose({"MCP server ", py::repr(state["name"]), " at ", py::object(state["url"]),
                        " cannot be reached: ", py::object(state["reason"])});
}

// The listing that `base_listing` gives, within kLookupSeconds: (listing,
// True), or ({}, False) when the remote cannot be reached. A remote found down
// is asked again only after kRetrySeconds; until then each lookup answers at
// once from that finding. Going down is logged once.
Task soft_listing(py::object kept, py::object manager, py::object base_listing) {
    Kept k(kept);
    // The state dict is shared by the proxy's three managers, so a remote found down by one lookup
    // also answers the other two kinds of lookup at once until retry_at.
    py::object state = manager.attr("_mount");
    if (mx::truth(state["down"]) && k["monotonic"]() < state["retry_at"]) {
        // The unawaited coroutine is closed so Python does not warn that it was never awaited.
        base_listing.attr("close")();  // never awaited
        co_return py::make_tuple(py::dict(), false);
    }
    std::optional<py::error_already_set> failure;
    try {
        // wait_for cancels the listing when the time runs out and raises TimeoutError, which is
        // handled below like any other failure.
        py::object listing = co_await k["wait_for"](base_listing, py::float_(kLookupSeconds));
        // reason and retry_at are left as they were; they are read only while down is true.
        state["down"] = py::bool_(false);
        co_return py::make_tuple(listing, true);
    } catch (py::error_already_set& e) {
        // Cancellation and other BaseExceptions pass.
        if (!e.matches(PyExc_Exception)) throw;
        failure.emplace(std::move(e));
    }
    state["reason"] = reason_of(k, failure->value());
    // E.g. a failure at monotonic time 100 makes lookups before 105 answer empty at once; the
    // first lookup after that asks the remote again.
    state["retry_at"] = k["monotonic"]() + py::float_(kRetrySeconds);
    // Logged only on the change from reachable to down; further failures while down just refresh
    // reason and retry_at.
    if (!mx::truth(state["down"])) {
        state["down"] = py::bool_(true);
        k["warning"](unreachable(state));
    }
    co_return py::make_tuple(py::dict(), false);
}

py::object soft(const py::object& kept, const py::object& self, const char* base, const char* method) {
    // The base class's method is called with self directly, bypassing the override, and its
    // coroutine is handed to soft_listing.
    return mx::to_awaitable(soft_listing(kept, self, Kept(kept)[base].attr(method)(self)));
}

py::object make_manager(const mx::Builder& methods, const char* name, py::handle base,
                        const std::function<void(py::object ns)>& fill) {
    return mx::make_class(name, py::make_tuple(base), py::dict(), fill, methods.module());
}

}  // namespace

py::object manager_classes(py::dict ns) {
    // One kept dict serves every method of all three classes, so these names are looked up once
    // per call of manager_classes.
    py::dict kept;
    py::object asyncio = mx::import("asyncio");
    kept["wait_for"] = asyncio.attr("wait_for");
    kept["TimeoutError"] = asyncio.attr("TimeoutError");
    kept["monotonic"] = mx::import("time").attr("monotonic");
    kept["warning"] = mx::import("logging").attr("warning");
    py::object exceptions = mx::import("fastmcp.exceptions");
    kept["ToolError"] = exceptions.attr("ToolError");
    kept["NotFoundError"] = exceptions.attr("NotFoundError");
    py::object proxy = mx::import("fastmcp.server.proxy");
    for (const char* base : {"ProxyToolManager", "ProxyResourceManager", "ProxyPromptManager"})
        kept[base] = proxy.attr(base);

    const mx::Param self{"self", {}, {}};
    py::dict classes;

    mx::Builder tools(ns, "IsolatedProxyToolManager");
    classes["tools"] = make_manager(tools, "IsolatedProxyToolManager", kept["ProxyToolManager"], [&](py::object cns) {
        cns["get_tools"] = tools.coroutine(mx::Def("get_tools", {self}).keep(kept), [](mx::Bound a) -> Task {
            py::tuple r = co_await soft(a.kept, a[0], "ProxyToolManager", "get_tools");
            py::object listing = r[0];
            // What the remote offered last, to tell its own tools while it is down.
            if (mx::truth(r[1])) a[0].attr("_mount")["known"] = mx::builtin("frozenset")(listing);
            co_return listing;
        });
        cns["get_tool"] = tools.coroutine(mx::Def("get_tool", {self, {"key", {}, {}}}).keep(kept), [](mx::Bound a) -> Task {
            Kept k(a.kept);
            const py::object& key = a[1];
            py::tuple r = co_await soft(a.kept, a[0], "ProxyToolManager", "get_tools");
            py::object listing = r[0];
            // A missing key ends in one of three ways: with the remote's last listing holding
            // 'add' and the remote now down, 'add' raises a ToolError naming the server and its
            // URL, while 'zzz' raises NotFoundError, as does any missing key when the remote
            // answered.
            if (mx::contains(listing, key)) co_return listing[key];
            py::object state = a[0].attr("_mount");
            // A fresh listing replaces known even when the key is missing, so a tool the remote
            // dropped no longer counts as its own.
            if (mx::truth(r[1])) state["known"] = mx::builtin("frozenset")(listing);
            else if (mx::contains(state["known"], key)) mx::raise(k["ToolError"], unreachable(state));
            mx::raise(k["NotFoundError"], mx::compose({"Tool ", py::repr(key), " not found"}));
        });
    });

    mx::Builder resources(ns, "IsolatedProxyResourceManager");
    classes["resources"] =
        make_manager(resources, "IsolatedProxyResourceManager", kept["ProxyResourceManager"], [&](py::object cns) {
            cns["get_resources"] = resources.coroutine(mx::Def("get_resources", {self}).keep(kept), [](mx::Bound a) -> Task {
                py::tuple r = co_await soft(a.kept, a[0], "ProxyResourceManager", "get_resources");
                // Resources and templates have no ToolError case: a down remote simply lists none.
                co_return r[0];
            });
            cns["get_resource_templates"] =
                resources.coroutine(mx::Def("get_resource_templates", {self}).keep(kept), [](mx::Bound a) -> Task {
                    py::tuple r = co_await soft(a.kept, a[0], "ProxyResourceManager", "get_resource_templates");
                    co_return r[0];
                });
        });

    mx::Builder prompts(ns, "IsolatedProxyPromptManager");
    classes["prompts"] =
        make_manager(prompts, "IsolatedProxyPromptManager", kept["ProxyPromptManager"], [&](py::object cns) {
            cns["get_prompts"] = prompts.coroutine(mx::Def("get_prompts", {self}).keep(kept), [](mx::Bound a) -> Task {
                py::tuple r = co_await soft(a.kept, a[0], "ProxyPromptManager", "get_prompts");
                co_return r[0];
            });
        });
    return classes;
}

py::object isolated_proxy(py::handle ns, py::handle classes, py::handle url, py::handle name) {
    py::object client = ns["ProxyClient"](mx::tls::client_target(url));
    py::object proxy = ns["FastMCP"].attr("as_proxy")(client, py::arg("name") = name);
    // One state dict per proxy, shared by its three managers; down starts False, so the first
    // lookup always asks the remote, and retry_at is read only while down is true.
    py::dict state;
    state["name"] = name;
    state["url"] = url;
    // With known empty, a tool call made before any successful listing ends in NotFoundError
    // rather than ToolError.
    state["known"] = mx::builtin("frozenset")();
    state["down"] = py::bool_(false);
    state["reason"] = py::str("");
    state["retry_at"] = py::float_(0.0);
    py::object factory = proxy.attr("client_factory");
    // As the proxy made its own managers.
    py::object tools = classes["tools"](py::arg("client_factory") = factory,
                                        py::arg("transformations") = proxy.attr("_tool_manager").attr("transformations"));
    py::object resources = classes["resources"](py::arg("client_factory") = factory);
    py::object prompts = classes["prompts"](py::arg("client_factory") = factory);
    for (py::handle manager : {tools, resources, prompts}) manager.attr("_mount") = state;
    // Replacing the proxy's managers is what routes its lookups through soft_listing; each needs
    // _mount already attached, as the loop above ensures.
    proxy.attr("_tool_manager") = tools;
    proxy.attr("_resource_manager") = resources;
    proxy.attr("_prompt_manager") = prompts;
    return proxy;
}

}  // namespace isolated_mount
