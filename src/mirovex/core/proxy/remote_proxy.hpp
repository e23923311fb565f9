// Proxies of remote MCP servers that the package makes (the mounts of the
// composition servers and of the composition script, `mcp2mcp`, `toolmanager
// --mcp-url`), and the tool calls of the stdio script proxy.
//
// fastmcp's proxy asks its remote for the whole listing of tools, resources
// or prompts, in a fresh MCP session, at every lookup, and one call looks its
// tool up several times: the server a proxy is mounted on asks every mount
// (later ones first), the proxy asks again, and its manager once more before
// the tool runs. The managers made here keep what the remote listed instead:
//
//  * a listing answers lookups for `kFreshSeconds` after its request went
//    out; a lookup that finds none fresh joins the listing request under way
//    only if that request went out at most `kFreshSeconds` before the lookup
//    began, and otherwise sends one of its own (which later lookups join). So
//    a tool, resource or prompt added, removed or re-described at the remote
//    is seen by every lookup that begins more than `kFreshSeconds` after the
//    change, however long the remote takes to list;
//  * listings go over one MCP session per remote that the proxy keeps open
//    (closed after `kIdleSeconds` without a lookup, at once when the mount is
//    deleted or the proxy dropped, and at once when the program is told to
//    stop, after which listings go in sessions of their own; a session the
//    remote has forgotten is replaced at once);
//  * every call, read and render still goes out in a fresh MCP session of its
//    own, as with fastmcp's proxies, so callers share nothing. The session is
//    told the tool's output schema from the listing, so it does not list the
//    remote's tools once more to learn it, and offers roots only when its
//    caller does (a remote that asks anyway is refused at once). A request
//    in flight when the remote's connection fails
//    or the session ends ends at once with the error that names the remote,
//    and one whose text cannot be sent (a lone surrogate) is refused before
//    any session opens.
//
// A mounted proxy must not take the server it is mounted on down with it, so
// its remote fails soft:
//
//  * a remote that cannot be reached, or gives no answer within
//    `kLookupSeconds`, has no tools, resources or prompts (a warning is logged
//    when it goes down), and is asked again only after `kRetrySeconds`, so
//    that the lookups of one request do not each wait for it;
//  * a call of one of its tools (a name its last listing held) is a ToolError
//    that names the server and its URL; so is a call, read or render whose
//    session cannot be opened (the remote then counts as down);
//  * a reachable remote is proxied exactly as fastmcp proxies it.
//
// Other proxies report a failed listing to their caller, as fastmcp does.
#pragma once

#include "runtime/runtime.hpp"

namespace remote_proxy {
namespace py = pybind11;

// How long a listing answers lookups, from the moment its request was sent.
constexpr double kFreshSeconds = 1.0;
// How long one lookup of a mounted remote (or the opening of a session to it)
// may take before the remote counts as unreachable.
constexpr double kLookupSeconds = 10.0;
// How long a mounted remote found unreachable counts as such before it is
// asked again.
constexpr double kRetrySeconds = 5.0;
// How long the session that carries a remote's listings stays open unused,
// unless the environment variable MIROVEX_LISTING_IDLE_SECONDS (read when the
// module that makes the proxy is imported) gives another positive number.
constexpr double kIdleSeconds = 60.0;

// What the proxies of the module whose namespace is `ns` keep: the names they
// use, and their classes (made, in that module, with the first proxy). The
// same object for every call with the same module.
py::object proxy_names(py::dict ns);

// `FastMCP.as_proxy(ProxyClient(url), name=name)` with the names `FastMCP` and
// `ProxyClient` of the module namespace `ns` (looked up at each call, like
// globals), with managers that keep listings and fail soft: for mounting.
py::object mounted_proxy(py::handle ns, py::handle names, py::handle url, py::handle name);

// `FastMCP.as_proxy(client, name=name)` with managers that keep listings; a
// failed listing reaches the caller. `url` names the remote in errors.
py::object listed_proxy(py::handle ns, py::handle names, py::handle client, py::handle url, py::handle name);

// How long a server that ends waits for its kept listing sessions to end.
constexpr double kEndSeconds = 1.0;

// An awaitable for a server whose event loop is about to end: closes the
// proxies whose kept listing session runs in the running loop (they keep none
// from then on), and waits until the ends of kept sessions under way in it
// (these, and those that a stop or a deleted mount began) are over, at most
// kEndSeconds.
py::object kept_sessions_ended();

// Closes the kept listing session of `server` when it is a proxy made here
// (a mount that is deleted); anything else is left alone.
void close_mount(py::handle server);

// Makes a call of a tool that no mount of `server` offers name the mounted
// remotes that are down, and why, after the "Unknown tool" text (once per
// server).
void name_down_mounts(py::handle names, py::handle server);

// Makes `proxy` (a FastMCPProxy) pass every call of a tool that is not its
// own straight to its client, without listing the tools first, so the server
// behind it answers for the names it knows (and for those it does not). A
// proxy given tool transformations looks its tools up in the transformed
// listing, as fastmcp's does.
void pass_calls_through(py::handle names, py::handle proxy);

}  // namespace remote_proxy
