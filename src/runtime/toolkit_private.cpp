// The private attributes of fastmcp and mcp that the package touches: see
// toolkit_private.hpp.
#include "runtime/toolkit_private.hpp"

#include "runtime/runtime.hpp"

namespace mx::toolkit {

namespace {
// Dotted paths of the owning classes, used as the first entry of the table rows below.
constexpr const char* kServer = "fastmcp.server.server.FastMCP";
constexpr const char* kClient = "fastmcp.client.client.Client";
constexpr const char* kClientSessionState = "fastmcp.client.client.ClientSessionState";
constexpr const char* kTransport = "mcp.server.streamable_http.StreamableHTTPServerTransport";
constexpr const char* kSessionManager = "mcp.server.streamable_http_manager.StreamableHTTPSessionManager";
}  // namespace

// Names of private callables, kept as constants so that the table and the code that uses them
// spell each name once.
const char* const kConnect = "_connect";
const char* const kHandleStatefulRequest = "_handle_stateful_request";
const char* const kCreateEventData = "_create_event_data";
const char* const kCreateJsonResponse = "_create_json_response";
const char* const kCreateErrorResponse = "_create_error_response";
const char* const kValidateAcceptHeader = "_validate_accept_header";
const char* const kCheckAcceptHeaders = "_check_accept_headers";
const char* const kCheckContentType = "_check_content_type";
const char* const kValidateRequestHeaders = "_validate_request_headers";
const char* const kHandleUnsupportedRequest = "_handle_unsupported_request";

// One row per private attribute touched: the owning class's dotted path, the attribute name and a
// flag. Among the attributes this file itself uses, the flag is false for the two it calls and
// true for every one it reads or assigns. The same name may appear for several classes, as _client
// does for the four proxy classes. The function-local static is built on first use and lives for
// the whole program.
const std::vector<PrivateAttribute>& private_attributes() {
    static const std::vector<PrivateAttribute> table{
        {kServer, "_mounted_servers", true},
        {kServer, "_tool_manager", true},
        {kServer, "_resource_manager", true},
        {kServer, "_prompt_manager", true},
        {kServer, "_call_tool_middleware", false},
        {kServer, "_should_enable_component", false},
        {"fastmcp.tools.tool_manager.ToolManager", "_tools", true},
        {kClient, "_session_kwargs", true},
        {kClient, "_session_state", true},
        {kClientSessionState, "session_task", true},
        {kClient, kConnect, false},
        {"fastmcp.server.proxy.ProxyTool", "_client", true},
        {"fastmcp.server.proxy.ProxyResource", "_client", true},
        {"fastmcp.server.proxy.ProxyTemplate", "_client", true},
        {"fastmcp.server.proxy.ProxyPrompt", "_client", true},
        {"fastmcp.server.proxy.ProxyResource", "_value", true},
        {"mcp.client.session.ClientSession", "_tool_output_schemas", true},
        {"mcp.shared.session.BaseSession", "_response_streams", true},
        {kSessionManager, kHandleStatefulRequest, false},
        {kTransport, kCreateEventData, false},
        {kTransport, kCreateJsonResponse, false},
        {kTransport, kCreateErrorResponse, false},
        {kTransport, kValidateAcceptHeader, false},
        {kTransport, kCheckAcceptHeaders, false},
        {kTransport, kCheckContentType, false},
        {kTransport, kValidateRequestHeaders, false},
        {kTransport, kHandleUnsupportedRequest, false},
        {kTransport, "_security", true},
    };
    return table;
}

py::object mounted_servers(py::handle server) { return server.attr("_mounted_servers"); }

py::object tool_manager(py::handle server) { return server.attr("_tool_manager"); }

// The three assignments run in order. If a later one raises, the earlier managers stay replaced.
void set_managers(py::handle server, py::handle tools, py::handle resources, py::handle prompts) {
    server.attr("_tool_manager") = tools;
    server.attr("_resource_manager") = resources;
    server.attr("_prompt_manager") = prompts;
}

void set_tool_manager(py::handle server, py::handle tools) { server.attr("_tool_manager") = tools; }

// Name and arguments are passed positionally, and the result is returned as it is.
py::object call_tool_through_middleware(py::handle server, py::handle name, py::handle arguments) {
    return server.attr("_call_tool_middleware")(name, arguments);
}

bool component_enabled(py::handle server, py::handle component) {
    return truth(server.attr("_should_enable_component")(component));
}

py::object local_tools(py::handle manager) { return manager.attr("_tools"); }

py::object session_kwargs(py::handle client) { return client.attr("_session_kwargs"); }

void set_session_kwargs(py::handle client, py::handle kwargs) { client.attr("_session_kwargs") = kwargs; }

// Only a missing session_task gives None. A client without _session_state raises AttributeError.
py::object session_task(py::handle client) {
    return py::getattr(client.attr("_session_state"), "session_task", py::none());
}

void set_component_client(py::handle component, py::handle client) { component.attr("_client") = client; }

py::object resource_value(py::handle resource) { return resource.attr("_value"); }

// Unlike response_streams below, a session without this attribute gives None instead of raising.
py::object tool_output_schemas(py::handle session) { return py::getattr(session, "_tool_output_schemas", py::none()); }

void set_tool_output_schemas(py::handle session, py::handle schemas) { session.attr("_tool_output_schemas") = schemas; }

py::object response_streams(py::handle session) { return session.attr("_response_streams"); }

py::object transport_security(py::handle transport) { return transport.attr("_security"); }

}  // namespace mx::toolkit
