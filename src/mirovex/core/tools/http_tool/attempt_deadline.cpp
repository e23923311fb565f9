#include "mirovex/core/tools/http_tool/attempt_deadline.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#ifdef _MSC_VER
#pragma comment(lib, "ws2_32")
#endif
#else
#include <pthread.h>
#include <sys/socket.h>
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

}  // namespace

// What the watchdog shares with an attempt (under `Registry::mutex`), and the
// duplicated sockets that only the attempt's thread touches (with the
// interpreter lock held).
struct AttemptDeadline::State {
    Clock::time_point at;
    std::vector<Native> sockets;
    bool fired = false;
    std::vector<PyObject*> duplicates;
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
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

void watch() {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> next;
        for (AttemptDeadline::State* s : r.attempts) {
            if (s->fired) continue;
            if (s->at <= now) {
                s->fired = true;
                for (Native socket : s->sockets) shut(socket);
            } else if (!next || s->at < *next) {
                next = s->at;
            }
        }
        if (next)
            r.wake.wait_until(lock, *next);
        else
            r.wake.wait(lock);
    }
}

#ifndef _WIN32
// A forked child has no watchdog, and none of the parent's attempts but the
// forking thread's: it starts afresh.
void before_fork() { registry().mutex.lock(); }
void after_fork_in_parent() { registry().mutex.unlock(); }
void after_fork_in_child() {
    Registry& r = registry();
    r.watching = false;
    r.attempts.clear();
    r.mutex.unlock();
}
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
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.attempts.push_back(state_);
        ensure_watching(r);
    }
    r.wake.notify_one();
    current = this;
}

AttemptDeadline::~AttemptDeadline() {
    current = previous_;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        std::erase(r.attempts, state_);
    }
    if (!state_->duplicates.empty()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        for (PyObject* duplicate : state_->duplicates) {
            PyObject* done = PyObject_CallMethod(duplicate, "close", nullptr);
            if (done)
                Py_DECREF(done);
            else
                PyErr_Clear();
            Py_DECREF(duplicate);
        }
        PyErr_Restore(type, value, traceback);
    }
    delete state_;
}

void AttemptDeadline::add_connection(PyObject* stream) {
    // A duplicate of the socket keeps its descriptor number ours until the
    // attempt ends, whenever httpx closes its own. Any failure here leaves the
    // connection to httpx's per-operation time-outs.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* sock = PyObject_CallMethod(stream, "get_extra_info", "s", "socket");
    PyObject* duplicate = sock && sock != Py_None ? PyObject_CallMethod(sock, "dup", nullptr) : nullptr;
    PyObject* number = duplicate ? PyObject_CallMethod(duplicate, "fileno", nullptr) : nullptr;
    long long handle = number ? PyLong_AsLongLong(number) : -1;
    Py_XDECREF(number);
    Py_XDECREF(sock);
    if (duplicate && handle >= 0) {
        state_->duplicates.push_back(duplicate);
        std::lock_guard<std::mutex> lock(registry().mutex);
        state_->sockets.push_back(static_cast<Native>(handle));
        if (state_->fired) shut(static_cast<Native>(handle));
    } else {
        Py_XDECREF(duplicate);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

bool AttemptDeadline::expired() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return state_->fired;
}

py::handle AttemptDeadline::trace_hook() {
    static PyMethodDef def = {"trace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trace)),
                              METH_FASTCALL, nullptr};
    static PyObject* hook = nullptr;
    if (!hook) {
        hook = PyCFunction_New(&def, nullptr);
        if (!hook) throw py::error_already_set();
    }
    return hook;
}

}  // namespace mirovex_http
