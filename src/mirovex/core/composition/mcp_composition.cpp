// mirovex.core.composition.mcp_composition: an MCP server on standard input and
// output whose control tools mount proxies of remote MCP servers on itself.
#include "runtime/runtime.hpp"
#include "runtime/tls.hpp"

namespace {

using mx::builtin;

namespace py = pybind11;
using mx::Param;

// Where a proxy points when its caller gives no URL.
constexpr const char* kPlaceholderUrl = "http://example.com/mcp/sse";

py::object make_fn(py::dict ns, const std::string& module, const char* name, py::object doc,
                   std::vector<Param> params, std::function<py::object(py::dict)> impl) {
    mx::FnMeta m;
    m.name = name;
    m.module = module;
    m.globals = ns;
    m.doc = doc;
    m.signature = mx::make_signature(params);
    py::object sig = m.signature;
    return mx::make_function(m, [sig, impl](py::args a, py::kwargs k) -> py::object {
        return impl(mx::bind_arguments(sig, a, k));
    });
}

void register_control_tool(py::dict ns, const char* name, py::object fn) {
    py::list tags;
    tags.append("control_tool");
    ns[name] = ns["main_mcp"].attr("tool")(py::arg("tags") = tags)(fn);
}

void body(py::dict ns) {
    mx::import_from(ns, "fastmcp", {"FastMCP"});
    mx::import_from(ns, "fastmcp.server.proxy", {"ProxyClient"});

    const std::string module = py::str(ns["__name__"]);
    py::object str_t = builtin("str");

    ns["main_mcp"] = ns["FastMCP"](py::arg("name") = "MainAppLive");

    ns["get_mcp_server_proxy"] =
        make_fn(ns, module, "get_mcp_server_proxy", py::none(),
                {{"url", str_t, py::str(kPlaceholderUrl)}, {"name", str_t, py::str("Remote-to-Local Bridge")}},
                [ns](py::dict b) -> py::object {
                    return ns["FastMCP"].attr("as_proxy")(ns["ProxyClient"](mx::tls::client_target(b["url"])), py::arg("name") = b["name"]);
                });

    register_control_tool(
        ns, "add_mcp_server",
        make_fn(ns, module, "add_mcp_server", py::str("Add a remote MCP server to the main MCP server"),
                {{"url", str_t, {}}, {"name", str_t, {}}}, [ns](py::dict b) -> py::object {
                    py::object mount = ns["main_mcp"].attr("mount");
                    py::object proxy = ns["get_mcp_server_proxy"](b["url"], b["name"]);
                    mount(proxy);
                    return ns["main_mcp"].attr("_mounted_servers");
                }));

    register_control_tool(
        ns, "delete_mcp_server",
        make_fn(ns, module, "delete_mcp_server", py::str("remove a remote MCP server"),
                {{"url", str_t, {}}, {"name", str_t, {}}}, [ns](py::dict b) -> py::object {
                    py::object name = b["name"];
                    std::vector<Py_ssize_t> indices;
                    Py_ssize_t count = py::len(ns["main_mcp"].attr("_mounted_servers"));
                    for (Py_ssize_t i = 0; i < count; ++i) {
                        py::object entry = ns["main_mcp"].attr("_mounted_servers")[py::int_(i)];
                        if (py::object(entry.attr("server").attr("name")).equal(name)) indices.push_back(i);
                    }
                    // Highest index first, so the lower ones stay valid.
                    for (auto it = indices.rbegin(); it != indices.rend(); ++it)
                        ns["main_mcp"].attr("_mounted_servers").attr("pop")(*it);
                    return py::none();
                }));

    register_control_tool(ns, "list_mcp_servers",
                          make_fn(ns, module, "list_mcp_servers", py::str("List all mounted MCP servers"), {},
                                  [ns](py::dict) -> py::object { return ns["main_mcp"].attr("_mounted_servers"); }));

    mx::run_stdio_main(ns, [&] { ns["main_mcp"].attr("run")(); });
}

}  // namespace

MX_MODULE_BODY("mirovex.core.composition.mcp_composition", body);
