// Proxies of remote MCP servers that are mounted on another server (the
// composition servers' task server, the composition script's main server) and
// must not take it down with them.
//
// fastmcp looks up a tool, resource or prompt of the server a proxy is mounted
// on by asking every mounted proxy for its remote's listing; one remote that
// cannot be reached makes that lookup raise, and with it every call on the
// server, other mounts' tools and the server's own control tools included.
// The proxies made here answer those lookups from a listing that fails soft:
//
//  * a remote that cannot be reached, or gives no answer within
//    `kLookupSeconds`, has no tools, resources or prompts (a warning is logged
//    when it goes down), and is asked again only after `kRetrySeconds`, so
//    that the lookups of one request do not each wait for it;
//  * a call of one of its tools (a name its last listing held) is a ToolError
//    that names the server and its URL;
//  * a reachable remote is proxied exactly as fastmcp proxies it.
#pragma once

#include "runtime/runtime.hpp"

namespace isolated_mount {
namespace py = pybind11;

// How long one listing of a mounted remote may take before the remote counts
// as unreachable for that lookup.
constexpr double kLookupSeconds = 10.0;
// How long a remote found unreachable counts as such before it is asked again.
constexpr double kRetrySeconds = 5.0;

// The proxy managers' classes, made in the namespace `ns` of the module that
// builds the proxies; hand the result to `isolated_proxy`.
py::object manager_classes(py::dict ns);

// `FastMCP.as_proxy(ProxyClient(url), name=name)` with the names `FastMCP` and
// `ProxyClient` of the module namespace `ns` (looked up at each call, like
// globals), given the managers of `classes`.
py::object isolated_proxy(py::handle ns, py::handle classes, py::handle url, py::handle name);

}  // namespace isolated_mount
