// Every private attribute of fastmcp and mcp that the package touches, in one
// place. These are not the toolkits' public interface: an upgrade may rename
// or drop any of them without notice. The table below lists them all, and
// the tests check each one, by name, against the installed versions.
//
// Add a new use here, never by name elsewhere.
#pragma once

#include "runtime/pch.hpp"

namespace mx::toolkit {
namespace py = pybind11;

// One private attribute: the class that has it (dotted path), its name, and
// whether it lives on the class (a method) or on each instance.
struct PrivateAttribute {
    const char* owner;
    const char* name;
    bool on_instances;
};
// All of them, in the order of the functions below.
const std::vector<PrivateAttribute>& private_attributes();

// fastmcp.FastMCP
// The server's list of mounted servers (`MountedServer(prefix, server, ...)`
// entries); `get_tools` and the calls walk it, so popping an entry unmounts.
py::object mounted_servers(py::handle server);
// The managers of a server's own tools, resources and prompts.
py::object tool_manager(py::handle server);
void set_managers(py::handle server, py::handle tools, py::handle resources, py::handle prompts);
void set_tool_manager(py::handle server, py::handle tools);
// Calls the tool `name` of `server` through the server's own middleware, as a
// server calls a tool of one of its mounts (an awaitable).
py::object call_tool_through_middleware(py::handle server, py::handle name, py::handle arguments);
// Whether `server`'s tag filters and enabled flag let `component` be served.
bool component_enabled(py::handle server, py::handle component);

// fastmcp.tools.tool_manager.ToolManager: the tools registered on it locally.
py::object local_tools(py::handle manager);

// fastmcp.Client
// The keywords every session of the client (and of its `new()` copies, which
// share the dict) is opened with: the callbacks for the server's requests and
// messages among them.
py::object session_kwargs(py::handle client);
void set_session_kwargs(py::handle client, py::handle kwargs);
// The task that runs the client's session (None when it has none): it ends
// when the session ends, however it ends.
py::object session_task(py::handle client);
// The name of the method that connects the client (overridden to name the
// remote when it cannot be reached).
extern const char* const kConnect;

// fastmcp.server.proxy.ProxyTool, ProxyResource, ProxyTemplate, ProxyPrompt:
// the client a mirrored component works through.
void set_component_client(py::handle component, py::handle client);
// fastmcp.server.proxy.ProxyResource: the value read already (None if not).
py::object resource_value(py::handle resource);

// mcp.ClientSession: the output schemas of the tools the session has listed,
// by tool name (a tool whose schema is None is not checked after a call).
py::object tool_output_schemas(py::handle session);
void set_tool_output_schemas(py::handle session, py::handle schemas);

// mcp.shared.session.BaseSession: the streams on which requests in flight
// wait for their answers, by request id.
py::object response_streams(py::handle session);

// mcp.server.streamable_http_manager.StreamableHTTPSessionManager: the method
// that serves a request of the stateful mode, with or without a session id.
extern const char* const kHandleStatefulRequest;

// mcp.server.streamable_http.StreamableHTTPServerTransport: the methods that
// write a message as an event or a JSON body, that answer with an error, and
// the checks a request passes, in the transport's order (the Accept header
// of a POST, the Accept header, the content type, the session id header), and
// the answer to a method it does not serve; the request's security check.
extern const char* const kCreateEventData;
extern const char* const kCreateJsonResponse;
extern const char* const kCreateErrorResponse;
extern const char* const kValidateAcceptHeader;
extern const char* const kCheckAcceptHeaders;
extern const char* const kCheckContentType;
extern const char* const kValidateRequestHeaders;
extern const char* const kHandleUnsupportedRequest;
py::object transport_security(py::handle transport);

}  // namespace mx::toolkit
