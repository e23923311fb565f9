// The first stop signal as an event of an event loop.
//
// The stop bound (stop_bound.hpp) sees the signals of a program that was told
// to stop; what serves in an event loop (a stream that a client keeps open, a
// kept session at a remote) learns of the stop here, from a future that the
// loop wakes up for when the stop comes, and at no other time.
#pragma once

#include "runtime/runtime.hpp"

namespace mx {

// A future of the running event loop that is done (with None) from the first
// stop signal on, one for each loop: the loop waits on stop_notice_fd() for
// it. It is never done while the stop bound does not watch. Whoever waits for
// it must not cancel it.
py::object stop_future();

}  // namespace mx
