// TLS trust shared by every HTTP client the package makes.
//
// httpx builds a fresh `ssl.SSLContext` (and loads the whole CA bundle) for
// every client, even for plain-HTTP URLs. The package makes one context per
// process instead, on first use, and hands it to each client it makes or has
// made for it. The context is httpx's own default: `httpx.create_ssl_context()`
// with its defaults, so it trusts exactly what a client without `verify=`
// trusts (certifi's bundle, or `SSL_CERT_FILE` / `SSL_CERT_DIR` when set, as
// httpx reads them) and verifies peers and host names the same way.
#pragma once

#include "runtime/pch.hpp"

namespace mx::tls {
namespace py = pybind11;

// The process's TLS context, made on first use (the environment is read then).
py::object context();

// An httpx client factory in the shape the MCP transports call it
// (`headers`, `timeout`, `auth`): the MCP SDK's defaults (redirects followed,
// 30 s time-out unless one is given) and the shared context.
py::object mcp_http_client_factory();

// What that factory makes, as an instance of `client_class` (an
// `httpx.AsyncClient` subclass).
py::object make_mcp_http_client(py::handle client_class, py::object headers, py::object timeout, py::object auth);

// What an MCP client of `target` should be given: for an http(s) URL, the
// transport that fastmcp infers for it, with the shared client factory;
// anything else (a script path, a server, a transport) unchanged.
py::object client_target(py::handle target);

// True when a call of `httpx.request` with `kwargs` may be given the shared
// context: the caller set none of `verify`, `cert` and `trust_env`.
bool takes_context(py::handle kwargs);

}  // namespace mx::tls
