// Proxy clients whose failure to reach their remote names it: see named_client.hpp.
#include "mirovex/core/proxy/named_client.hpp"

#include "runtime/classes.hpp"
#include "runtime/text.hpp"
#include "runtime/toolkit_private.hpp"

namespace named_client {

namespace {

// class NamedProxyClient(ProxyClient), whose `_connect` turns fastmcp's
// failure to connect into one that names the remote's URL (`_mirovex_url`).
py::object named_class(py::handle base) {
    return mx::process_value([&] {
        const char* module = "mirovex.core.proxy.mcp_proxy_from_url";
        py::dict ns = mx::import(module).attr("__dict__");
        mx::Builder methods(ns, "NamedProxyClient");
        py::dict state;  // "cls": the class once it exists, for super()
        state["cls"] = py::none();
        py::object made = mx::make_class(
            "NamedProxyClient", py::make_tuple(base), py::dict(),
            [&](py::object cns) {
                cns[mx::toolkit::kConnect] = methods.coroutine(
                    mx::Def(mx::toolkit::kConnect, {{"self", {}, {}}}).keep(state), [](mx::Bound a) -> mx::Task {
                        const py::object& self = a[0];
                        py::object connect = mx::builtin("super")(a.kept["cls"], self).attr(mx::toolkit::kConnect);
                        mx::Outcome connected = co_await mx::hold(connect());
                        // fastmcp's own "Client failed to connect", with the
                        // transport's error as its cause; anything else passes.
                        if (!connected.failed_with(PyExc_RuntimeError) || connected.error().attr("__cause__").is_none())
                            co_return std::move(connected).get();
                        py::object cause = connected.error().attr("__cause__");
                        py::str reason = mx::str_of(cause);
                        if (!mx::truth(reason)) reason = py::str(py::type::handle_of(cause).attr("__name__"));
                        mx::raise_in_handler(PyExc_RuntimeError,
                                             mx::compose({"MCP server at ", py::object(self.attr("_mirovex_url")),
                                                          " cannot be reached: ", reason}),
                                             *connected.failure());
                    });
            },
            module);
        state["cls"] = made;
        return made;
    });
}

}  // namespace

py::object name_failures(py::object client, py::handle url) {
    py::object base = mx::import("fastmcp.server.proxy").attr("ProxyClient");
    if (!py::type::handle_of(client).is(base)) return client;
    client.attr("__class__") = named_class(base);
    client.attr("_mirovex_url") = url;
    return client;
}

}  // namespace named_client
