// Proxy clients whose failure to reach their remote names it (no module body
// here): a client that cannot connect raises
//   RuntimeError: MCP server at http://host:port/mcp cannot be reached: All connection attempts failed
// in place of fastmcp's "Client failed to connect: ..." that names nothing, so
// the clients of a proxy learn which target is down.
#pragma once

#include "runtime/runtime.hpp"

namespace named_client {
namespace py = pybind11;

// Gives `client`, a fastmcp ProxyClient of `url`, the named failure (its
// copies, which the proxy makes for every request, keep it). Anything that is
// not exactly a ProxyClient is left as it is. Returns `client`.
py::object name_failures(py::object client, py::handle url);

}  // namespace named_client
