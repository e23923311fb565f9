#include "mirovex/core/tools/http_tool/attempt_deadline.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/runtime.hpp"

#ifdef _WIN32
#include <winsock2.h>
#ifdef _MSC_VER
#pragma comment(lib, "ws2_32")
#endif
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace mirovex_http {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using Native = SOCKET;
void shut(Native s) { ::shutdown(s, SD_BOTH); }
#else
using Native = int;
void shut(Native s) { ::shutdown(s, SHUT_RDWR); }
#endif

// A duplicate of a socket: its own descriptor of the same connection, so that
// the number stays ours (never reused for another file) until the attempt
// ends, whenever httpx closes its own. On Windows the duplicate is a Python
// socket object, closed with the interpreter lock held.
struct Duplicate {
    Native handle;
#ifdef _WIN32
    PyObject* socket;
#endif
};

// Makes a duplicate of the socket of an httpcore network stream; false (and
// no Python error set) when there is none to be had.
bool duplicate_of(PyObject* stream, Duplicate& out) {
    PyObject* sock = PyObject_CallMethod(stream, "get_extra_info", "s", "socket");
    bool made = false;
    if (sock && sock != Py_None) {
#ifdef _WIN32
        PyObject* copy = PyObject_CallMethod(sock, "dup", nullptr);
        PyObject* number = copy ? PyObject_CallMethod(copy, "fileno", nullptr) : nullptr;
        unsigned long long handle = number ? PyLong_AsUnsignedLongLong(number) : 0;
        if (number && !PyErr_Occurred()) {
            out = Duplicate{static_cast<Native>(handle), copy};
            copy = nullptr;
            made = true;
        }
        Py_XDECREF(number);
        Py_XDECREF(copy);
#else
        PyObject* number = PyObject_CallMethod(sock, "fileno", nullptr);
        long fd = number ? PyLong_AsLong(number) : -1;
        Py_XDECREF(number);
        if (fd >= 0 && !PyErr_Occurred()) {
            int copy = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) {
                out = Duplicate{copy};
                made = true;
            }
        }
#endif
    }
    Py_XDECREF(sock);
    PyErr_Clear();
    return made;
}

void release(const Duplicate& d) {
#ifdef _WIN32
    PyObject* done = PyObject_CallMethod(d.socket, "close", nullptr);
    if (done)
        Py_DECREF(done);
    else
        PyErr_Clear();
    Py_DECREF(d.socket);
#else
    ::close(d.handle);
#endif
}

}  // namespace

// What the watchdog shares with an attempt, under `Registry::mutex`.
struct AttemptDeadline::State {
    Clock::time_point at;
    std::vector<Duplicate> sockets;
    bool fired = false;
};

namespace {

// Every attempt that has a deadline, and the watchdog that enforces them.
// Made once and never destroyed: the watchdog may still wait on it while the
// process ends.
struct Registry {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<AttemptDeadline::State*> attempts;
    bool watching = false;
    // When the watchdog wakes next by itself. An attempt whose deadline comes
    // later needs no wake-up: the watchdog looks again then (so a run of calls
    // costs it one wake-up per deadline's length, not one per call).
    Clock::time_point next_look = Clock::time_point::max();
};

// The registry in use. A forked child gets a new one: the parent's is locked
// (see before_fork), and its condition variable counts the parent's watchdog,
// which the child does not have, among its waiters (signalling it could then
// block for ever).
Registry*& registry_slot() {
    static Registry* r = new Registry();
    return r;
}

Registry& registry() { return *registry_slot(); }

void watch() {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (AttemptDeadline::State* s : r.attempts) {
            if (s->fired) continue;
            if (s->at <= now) {
                s->fired = true;
                for (const Duplicate& d : s->sockets) shut(d.handle);
            } else if (s->at < next) {
                next = s->at;
            }
        }
        r.next_look = next;
        if (next == Clock::time_point::max())
            r.wake.wait(lock);
        else
            r.wake.wait_until(lock, next);
    }
}

#ifndef _WIN32
// A forked child has no watchdog and watches none of the parent's attempts
// (their connections are the parent's too): it starts afresh with a registry
// of its own, leaving the parent's behind. An attempt that the forking thread
// was running goes on in the child without a limit.
void before_fork() { registry().mutex.lock(); }
void after_fork_in_parent() { registry().mutex.unlock(); }
void after_fork_in_child() { registry_slot() = new Registry(); }
#endif

// Starts the watchdog when none runs (called with the registry locked).
void ensure_watching(Registry& r) {
    if (r.watching) return;
#ifndef _WIN32
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
#endif
    try {
        std::thread(watch).detach();
        r.watching = true;
    } catch (const std::system_error&) {
        // No thread to be had: the attempt keeps httpx's per-operation time-outs.
    }
}

thread_local AttemptDeadline* current = nullptr;

// The trace extension: httpcore calls it with an event name and a dict. When
// a connection of the current attempt is established, its stream is recorded.
PyObject* trace(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs == 2 && current && PyUnicode_Check(args[0]) && PyDict_Check(args[1]) &&
        PyUnicode_CompareWithASCIIString(args[0], "connection.connect_tcp.complete") == 0) {
        PyObject* stream = PyDict_GetItemString(args[1], "return_value");  // borrowed
        if (stream) current->add_connection(stream);
    }
    Py_RETURN_NONE;
}

}  // namespace

AttemptDeadline::AttemptDeadline(double seconds) : state_(new State()), previous_(current) {
    state_->at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Registry& r = registry();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.attempts.push_back(state_);
        ensure_watching(r);
        wake = state_->at < r.next_look;
        if (wake) r.next_look = state_->at;
    }
    if (wake) r.wake.notify_one();
    current = this;
}

AttemptDeadline::~AttemptDeadline() {
    current = previous_;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        std::erase(r.attempts, state_);
    }
    // No longer seen by the watchdog: the duplicates may go.
    if (!state_->sockets.empty()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        for (const Duplicate& d : state_->sockets) release(d);
        PyErr_Restore(type, value, traceback);
    }
    delete state_;
}

void AttemptDeadline::add_connection(PyObject* stream) {
    // Any failure here leaves the connection to httpx's per-operation time-outs.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Duplicate d{};
    if (duplicate_of(stream, d)) {
        std::lock_guard<std::mutex> lock(registry().mutex);
        state_->sockets.push_back(d);
        if (state_->fired) shut(d.handle);
    }
    PyErr_Restore(type, value, traceback);
}

bool AttemptDeadline::expired() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return state_->fired;
}

py::handle AttemptDeadline::trace_hook() {
    static PyMethodDef def = {"trace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trace)),
                              METH_FASTCALL, nullptr};
    return mx::process_value([] { return mx::steal(PyCFunction_New(&def, nullptr)); });
}

}  // namespace mirovex_http
