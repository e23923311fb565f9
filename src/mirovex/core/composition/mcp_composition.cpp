// mirovex.core.composition.mcp_composition: an MCP server on standard input and
// output whose control tools mount proxies of remote MCP servers on itself.
#include "mirovex/core/proxy/remote_proxy.hpp"
#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "runtime/toolkit_private.hpp"

namespace {

using mx::builtin;

namespace py = pybind11;

mx::Task serve_then_end_sessions(py::object server) {
    mx::Outcome served = co_await mx::hold(server.attr("run_async")());
    co_await remote_proxy::kept_sessions_ended();
    co_return std::move(served).get();
}

// Where a proxy points when its caller gives no URL.
constexpr const char* kPlaceholderUrl = "http://example.com/mcp/sse";

void register_control_tool(py::dict ns, const char* name, py::object fn) {
    py::list tags;
    tags.append("control_tool");
    ns[name] = ns["main_mcp"].attr("tool")(py::arg("tags") = tags)(fn);
}

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp.server.proxy", {"ProxyClient"});

    py::object str_t = builtin("str");
    // The functions look module-level names up when they run, like globals.
    mx::Builder functions(ns);

    ns["main_mcp"] = ns["FastMCP"](py::arg("name") = "MainAppLive");

    ns["get_mcp_server_proxy"] = functions.function(
        mx::Def("get_mcp_server_proxy",
                {{"url", str_t, py::str(kPlaceholderUrl)}, {"name", str_t, py::str("Remote-to-Local Bridge")}})
            .keep({{"ns", ns}, {"proxies", remote_proxy::proxy_names(ns)}}),
        [](mx::Bound& a) -> py::object {
            // Mounted on main_mcp, an unreachable remote must not stop it.
            return remote_proxy::mounted_proxy(a.kept["ns"], a.kept["proxies"], a["url"], a["name"]);
        });

    register_control_tool(
        ns, "add_mcp_server",
        functions.function(mx::Def("add_mcp_server", {{"url", str_t, {}}, {"name", str_t, {}}}, {},
                                   py::str("Add a remote MCP server to the main MCP server"))
                               .keep(ns),
                           [](mx::Bound& a) -> py::object {
                               // The answer lists the mounts, names included: text that
                               // standard output cannot carry would end the server, so it
                               // is refused before anything is mounted.
                               mx::require_carriable(a["url"], "url");
                               mx::require_carriable(a["name"], "name");
                               py::object main_mcp = a.kept["main_mcp"];
                               py::object mount = main_mcp.attr("mount");
                               py::object proxy = a.kept["get_mcp_server_proxy"](a["url"], a["name"]);
                               mount(proxy);
                               remote_proxy::name_down_mounts(remote_proxy::proxy_names(a.kept), main_mcp);
                               return mx::toolkit::mounted_servers(a.kept["main_mcp"]);
                           }));

    register_control_tool(
        ns, "delete_mcp_server",
        functions.function(mx::Def("delete_mcp_server", {{"url", str_t, {}}, {"name", str_t, {}}}, {},
                                   py::str("remove a remote MCP server"))
                               .keep(ns),
                           [](mx::Bound& a) -> py::object {
                               const py::object& ns = a.kept;
                               const py::object& name = a["name"];
                               std::vector<Py_ssize_t> indices;
                               Py_ssize_t count = py::len(mx::toolkit::mounted_servers(ns["main_mcp"]));
                               for (Py_ssize_t i = 0; i < count; ++i) {
                                   py::object entry = mx::toolkit::mounted_servers(ns["main_mcp"])[py::int_(i)];
                                   if (py::object(entry.attr("server").attr("name")).equal(name)) indices.push_back(i);
                               }
                               // Highest index first, so the lower ones stay valid. A
                               // removed mount's kept listing session ends now.
                               for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
                                   py::object entry = mx::toolkit::mounted_servers(ns["main_mcp"]).attr("pop")(*it);
                                   remote_proxy::close_mount(entry.attr("server"));
                               }
                               return py::none();
                           }));

    register_control_tool(
        ns, "list_mcp_servers",
        functions.function(mx::Def("list_mcp_servers", {}, {}, py::str("List all mounted MCP servers")).keep(ns),
                           [](mx::Bound& a) -> py::object { return mx::toolkit::mounted_servers(a.kept["main_mcp"]); }));

    // Served as `main_mcp.run()` serves it; the kept listing sessions of its
    // mounts end at the remotes before the event loop does.
    mx::run_stdio_main(ns, [&] { mx::run_sync(mx::to_awaitable(serve_then_end_sessions(ns["main_mcp"]))); });
}

}  // namespace

MX_MODULE_BODY("mirovex.core.composition.mcp_composition", body);
