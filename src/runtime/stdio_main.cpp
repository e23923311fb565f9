// Script mode of a server that speaks MCP over its standard input and output.
//
// Such a server reads its input in a worker thread that a Ctrl-C cannot
// interrupt, so it would wait for the next line before it could stop. Here
// standard input reaches the server through a pipe that a relay thread fills;
// Ctrl-C closes that pipe, and the server ends as it does when its client
// closes its input.
#include "runtime/runtime.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#endif

namespace mx {

#ifdef _WIN32

void run_stdio_main(py::dict ns, const std::function<void()>& main) { run_main(ns, main); }

#else

namespace {

// Waits until `fd` is ready for `events`; false once `stop` is readable.
bool wait_ready(int fd, short events, int stop) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        return fds[1].revents == 0;
    }
}

// Copies `source` into `sink` until the input ends or `stop` becomes readable,
// then closes both.
void relay(int source, int sink, int stop) {
    char buf[65536];
    while (wait_ready(source, POLLIN, stop)) {
        ssize_t n = read(source, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        ssize_t off = 0;
        while (off < n && wait_ready(sink, POLLOUT, stop)) {
            ssize_t w = write(sink, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (w < 0) break;
            off += w;
        }
        if (off < n) break;
    }
    close(sink);
    close(source);
}

// Puts a relayed pipe in place of fd 0; returns the descriptor whose one
// written byte ends the input, or -1 when standard input cannot be relayed.
int relay_standard_input() {
    int source = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (source < 0) return -1;
    int pipe_fds[2], stop_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        close(source);
        return -1;
    }
    if (pipe2(stop_fds, O_CLOEXEC) != 0 || dup2(pipe_fds[0], 0) < 0) {
        close(source);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return -1;
    }
    close(pipe_fds[0]);
    fcntl(pipe_fds[1], F_SETFL, fcntl(pipe_fds[1], F_GETFL) | O_NONBLOCK);
    std::thread(relay, source, pipe_fds[1], stop_fds[0]).detach();
    return stop_fds[1];
}

}  // namespace

void run_stdio_main(py::dict ns, const std::function<void()>& main) {
    if (!is_main(ns)) return;
    int stop = relay_standard_input();
    if (stop < 0) return run_main(ns, main);

    // The first Ctrl-C ends the input; a second one interrupts at once.
    auto interrupts = std::make_shared<int>(0);
    py::object signal = import("signal");
    py::object sigint = signal.attr("SIGINT");
    py::object previous = signal.attr("getsignal")(sigint);
    signal.attr("signal")(sigint, py::cpp_function([interrupts, stop](py::object, py::object) {
        if ((*interrupts)++ > 0) raise(PyExc_KeyboardInterrupt, py::none());
        char byte = 1;
        ssize_t ignored = write(stop, &byte, 1);
        (void)ignored;
    }));
    auto restore = [&] { signal.attr("signal")(sigint, previous.is_none() ? signal.attr("SIG_DFL") : previous); };
    try {
        run_main(ns, main);
    } catch (py::error_already_set&) {
        restore();
        throw;
    }
    restore();
    if (*interrupts > 0) raise(PyExc_SystemExit, py::int_(130));
}

#endif

}  // namespace mx
