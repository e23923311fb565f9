// The overall deadline of one HTTP attempt.
//
// httpx's time-outs bound each network operation, not the attempt: a peer
// that sends one byte before every read time-out, or reads the request body
// slower than the write time-out, holds a call for as long as it likes. An
// `AttemptDeadline` bounds the whole attempt. While it lives, the `trace`
// hook (given to httpx as the request's trace extension) records each
// connection that the attempt opens on this thread; when the deadline passes,
// one process-wide watchdog thread shuts those connections down, so that the
// blocked read or write returns at once and httpx raises. The watchdog never
// touches the interpreter: it works on duplicates of the sockets' descriptors,
// which the attempt closes (under the interpreter lock) when it ends.
#pragma once

#include "runtime/pch.hpp"

namespace mirovex_http {
namespace py = pybind11;

class AttemptDeadline {
public:
    // Starts the clock; `seconds` must be positive.
    explicit AttemptDeadline(double seconds);
    ~AttemptDeadline();
    AttemptDeadline(const AttemptDeadline&) = delete;
    AttemptDeadline& operator=(const AttemptDeadline&) = delete;

    // True once the watchdog has shut this attempt's connections down.
    bool expired() const;

    // The callable for httpx's `trace` extension (one for the process).
    static py::handle trace_hook();

    // Records a connection (an httpcore network stream) of this attempt.
    void add_connection(PyObject* stream);

    struct State;

private:
    State* state_;
    AttemptDeadline* previous_;  // the attempt running on this thread before this one
};

}  // namespace mirovex_http
