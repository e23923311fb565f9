// How the servers of the launchers and of `mirovex mcp` answer what runs when
// they are told to stop (see launcher::stop_middleware).
#pragma once

#include "runtime/runtime.hpp"

namespace launcher {
namespace py = pybind11;

// The middleware itself: a callable that takes an ASGI app and returns it
// wrapped, for Starlette's `add_middleware` and `Middleware`.
py::object stop_middleware_factory();

}  // namespace launcher
