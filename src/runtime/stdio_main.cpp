// Script mode of a server that speaks MCP over its standard input and output.
//
// Such a server reads its input in a worker thread that a Ctrl-C cannot
// interrupt, so it would wait for the next line before it could stop. Here
// standard input reaches the server through a pipe that a relay thread fills;
// Ctrl-C closes that pipe, and the server ends as it does when its client
// closes its input. The server also ends when the process that started it
// does, a call in flight or not.
#include "runtime/runtime.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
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

// Copies `source` into `sink` until the input ends or `stop` becomes readable
// (a byte written, or its other end closed), then closes all three.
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
    close(stop);
}

// Standard input relayed through a pipe: what was there before, the end whose
// one written byte ends the input, the thread that copies.
struct Relay {
    int saved = -1;
    int stop = -1;
    std::thread thread;
    int interrupts = 0;
    int first = 0;  // the first stop signal, 0 before it
};

// Puts a relayed pipe in place of fd 0; false, with nothing changed and
// nothing left open, when standard input cannot be relayed.
bool start_relay(Relay& r) {
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int source = saved < 0 ? -1 : fcntl(0, F_DUPFD_CLOEXEC, 3);
    int pipe_fds[2] = {-1, -1}, stop_fds[2] = {-1, -1};
    auto give_up = [&] {
        for (int fd : {saved, source, pipe_fds[0], pipe_fds[1], stop_fds[0], stop_fds[1]})
            if (fd >= 0) close(fd);
        return false;
    };
    if (source < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0 || pipe2(stop_fds, O_CLOEXEC) != 0 ||
        dup2(pipe_fds[0], 0) < 0)
        return give_up();
    close(std::exchange(pipe_fds[0], -1));
    fcntl(pipe_fds[1], F_SETFL, fcntl(pipe_fds[1], F_GETFL) | O_NONBLOCK);
    try {
        r.thread = std::thread(relay, source, pipe_fds[1], stop_fds[0]);
    } catch (const std::system_error&) {
        // No thread to copy with (the process is out of threads or memory):
        // standard input goes back as it was.
        dup2(saved, 0);
        return give_up();
    }
    r.saved = saved;
    r.stop = stop_fds[1];
    return true;
}

// Ends the relay and puts standard input back as it was: closing the stop end
// ends the thread, which closes what it holds.
void end_relay(Relay& r) {
    if (r.saved < 0) return;
    dup2(r.saved, 0);
    close(std::exchange(r.saved, -1));
    close(std::exchange(r.stop, -1));
    py::gil_scoped_release released;
    r.thread.join();
}

// Waits until the process `parent` has ended (true): its process descriptor
// becomes readable (Linux), or else this process gets another parent; false
// once `stop` is readable.
bool wait_for_end_of(pid_t parent, int stop) {
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
#endif
    for (;;) {
        pollfd fds[2] = {{stop, POLLIN, 0}, {fd, POLLIN, 0}};
        int ready = poll(fds, fd >= 0 ? 2 : 1, fd >= 0 ? -1 : 500);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        if (fd >= 0 ? fds[1].revents != 0 : getppid() != parent) {
            if (fd >= 0) close(fd);
            return true;
        }
    }
    if (fd >= 0) close(fd);
    return false;
}

// The server ends with the process that started it, however that one ends.
// Otherwise a call in flight keeps it serving nobody: its input ends only for
// a server that reads it. The parent is watched as a whole process: the
// parent-death signal would come when the thread that started this one ends.
// The watch ends when the program returns.
struct ParentWatch {
    int stop = -1;
    std::thread thread;

    ParentWatch() {
        pid_t parent = getppid();
        int fds[2];
        if (parent <= 1 || pipe2(fds, O_CLOEXEC) != 0) return;
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            thread = std::thread([parent, watched = fds[0]] {
                if (wait_for_end_of(parent, watched)) kill(getpid(), SIGKILL);
                close(watched);
            });
            stop = fds[1];
        } catch (const std::system_error&) {
            // No thread to watch with: the server still ends with its input.
            close(fds[0]);
            close(fds[1]);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    ~ParentWatch() {
        if (stop < 0) return;
        close(stop);
        py::gil_scoped_release released;
        thread.join();
    }
};

}  // namespace

void run_stdio_main(py::dict ns, const std::function<void()>& main) {
    if (!is_main(ns)) return;
    ParentWatch watch;
    auto relay = std::make_shared<Relay>();
    if (!start_relay(*relay)) return run_main(ns, main);
    struct Ended {
        Relay& relay;
        ~Ended() { end_relay(relay); }
    } ended{*relay};

    // The first stop signal ends the input, and the server ends in order as
    // when its client closes it (kept sessions at remotes are ended); a
    // second one interrupts at once. Ctrl-C, and SIGTERM, SIGHUP and SIGQUIT
    // that the program did not start ignoring or handling (a `serve` stopped
    // by any of them passes it to this process's group too).
    py::object signal = import("signal");
    std::vector<std::pair<py::object, py::object>> previous;  // (signal, handler before)
    auto restore = [&] {
        for (auto it = previous.rbegin(); it != previous.rend(); ++it)
            signal.attr("signal")(it->first, it->second.is_none() ? signal.attr("SIG_DFL") : it->second);
        previous.clear();
    };
    try {
        py::object handler = py::cpp_function([relay](py::object signum, py::object) {
            if (relay->interrupts++ > 0) raise(PyExc_KeyboardInterrupt, py::none());
            relay->first = signum.cast<int>();
            if (relay->stop < 0) return;
            char byte = 1;
            ssize_t ignored = write(relay->stop, &byte, 1);
            (void)ignored;
        });
        for (const char* name : {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"}) {
            py::object signum = signal.attr(name);
            py::object was = signal.attr("getsignal")(signum);
            if (std::string(name) != "SIGINT" && !was.is(signal.attr("SIG_DFL"))) continue;
            signal.attr("signal")(signum, handler);
            previous.emplace_back(signum, was);
        }
        run_main(ns, main);
    } catch (...) {
        // The handlers go back whatever ended the program; the error that
        // ended it is the one that leaves.
        try {
            restore();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    restore();
    if (relay->interrupts > 0) raise(PyExc_SystemExit, py::int_(128 + relay->first));
}

#endif

}  // namespace mx
