// How long a program may take to end once it was told to stop: see stop_bound.hpp.
#include "runtime/stop_bound.hpp"

#include "runtime/runtime.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#endif

namespace mx {

#ifdef _WIN32

void bound_stop(double) {}
bool stop_bound_active() { return false; }
void end_stop_bound() {}
bool stop_seen() { return false; }
void bound_child_group(long) {}
int forced_stop() { return 0; }
bool interrupt_seen() { return false; }
int stop_notice_fd() { return -1; }
int signal_seen_fd() { return -1; }
void forget_signals_seen() {}
void take_hangup_and_quit() {}
void pause_watch_before_wait_for_tests(int) {}

#else

namespace {

using Clock = std::chrono::steady_clock;

// After the child's group was killed, how long the program gets to report it
// before it ends by itself.
constexpr double kReportSeconds = 2.0;

bool is_stop(int signum) {
    return signum == SIGINT || signum == SIGTERM || signum == SIGHUP || signum == SIGQUIT;
}

// What the watching thread and the program share. Freed only once the thread
// has ended (end_stop_bound): otherwise it may outlive everything else of the
// interpreter.
struct Watch {
    int read_fd = -1;
    int write_fd = -1;
    int previous_fd = -1;  // the wakeup descriptor set before, served on
    int quit_read = -1;    // a byte here ends the watching thread
    int quit_write = -1;
    int notice_read = -1;  // readable from the first stop signal on, whoever took it
    int notice_write = -1;
    int seen_read = -1;    // readable once any signal was taken since it was last drained
    int seen_write = -1;
    std::thread thread;
    std::mutex lock;       // held while the descriptor is read and its bytes taken
    double seconds = kStopSeconds;
    int first = 0;         // the first stop signal, 0 before it
    Clock::time_point deadline;
    bool interrupted = false;
    bool active = false;   // the descriptor is the interpreter's wakeup descriptor
    std::atomic<long> child_group{0};
    std::atomic<int> forced{0};
};

Watch*& watch_ptr() {
    static Watch* watch = nullptr;
    return watch;
}

[[noreturn]] void end_now(int signum) { _exit(128 + signum); }

// The bound ran out, or a second signal came: the child's group is killed and
// the program reports it, or the program ends now.
void run_out(Watch& w) {
    long group = w.child_group.exchange(0);
    if (group > 0 && w.forced.load() == 0) {
        w.forced = w.first;
        killpg(static_cast<pid_t>(group), SIGKILL);
        w.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(kReportSeconds));
        return;
    }
    end_now(w.first);
}

// Takes the signal numbers waiting in the descriptor; the lock is held.
void take_bytes(Watch& w) {
    unsigned char bytes[256];
    for (;;) {
        ssize_t n = read(w.read_fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        unsigned char tick = 1;
        ssize_t ticked = write(w.seen_write, &tick, 1);
        (void)ticked;  // full: it is readable already
        if (w.previous_fd >= 0) {
            ssize_t ignored = write(w.previous_fd, bytes, static_cast<size_t>(n));
            (void)ignored;
        }
        for (ssize_t i = 0; i < n; ++i) {
            int signum = bytes[i];
            if (!is_stop(signum)) continue;
            if (signum == SIGINT) w.interrupted = true;
            if (w.first == 0) {
                w.first = signum;
                w.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(w.seconds));
                // Whoever took the byte (the watching thread or a thread
                // that asked whether a stop came), the watching thread wakes
                // to keep the clock, and so does whatever waits for the stop.
                unsigned char one = 1;
                while (write(w.notice_write, &one, 1) < 0 && errno == EINTR) {
                }
            } else {
                run_out(w);
            }
        }
    }
}

// A pause of the watching thread between deciding how long to wait and
// waiting: 0 but in tests, which widen that window to show that a stop taken
// by another thread inside it still wakes the thread.
std::atomic<int> pause_before_wait_ms{0};

void watch_signals(Watch* w) {
    for (;;) {
        int timeout = -1;
        bool stopped = false;
        {
            std::lock_guard<std::mutex> held(w->lock);
            stopped = w->first != 0;
            if (stopped) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w->deadline - Clock::now());
                if (left.count() <= 0) {
                    run_out(*w);
                    continue;
                }
                timeout = static_cast<int>(left.count()) + 1;
            }
        }
        if (int pause = pause_before_wait_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        // Before the first stop, the notice wakes the thread when another
        // thread took that stop's byte; after it, it stays readable and the
        // clock is what the thread waits for.
        pollfd ready[3] = {{w->read_fd, POLLIN, 0}, {w->quit_read, POLLIN, 0}, {w->notice_read, POLLIN, 0}};
        if (poll(ready, stopped ? 2 : 3, timeout) > 0) {
            if (ready[1].revents != 0) return;
            std::lock_guard<std::mutex> held(w->lock);
            take_bytes(*w);
        }
    }
}

void close_fds(Watch& w) {
    for (int fd : {w.read_fd, w.write_fd, w.quit_read, w.quit_write, w.notice_read, w.notice_write, w.seen_read,
                   w.seen_write})
        if (fd >= 0) close(fd);
}

// Sets the interpreter's wakeup descriptor; returns the one set before.
int set_wakeup_fd(int fd) {
    return import("signal").attr("set_wakeup_fd")(fd, py::arg("warn_on_full_buffer") = false).cast<int>();
}

// A child made by os.fork() has no watching thread: it gets back the
// descriptor that was there before, and starts anew if it watches itself.
void forget_in_child() {
    Watch* w = watch_ptr();
    if (!w) return;
    watch_ptr() = nullptr;
    if (w->active) {
        int current = set_wakeup_fd(w->previous_fd);
        if (current != w->write_fd) set_wakeup_fd(current);
    }
    close_fds(*w);
}

bool main_thread() {
    py::object threading = import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Makes the watch's descriptor the interpreter's wakeup descriptor.
void activate(Watch& w) {
    if (w.active) return;
    w.previous_fd = set_wakeup_fd(w.write_fd);
    w.active = true;
}

}  // namespace

void bound_stop(double seconds) {
    if (!main_thread()) return;
    if (Watch* w = watch_ptr()) {
        std::lock_guard<std::mutex> held(w->lock);
        w->seconds = seconds;
        activate(*w);
        return;
    }
    auto* w = new Watch();
    int pairs[4][2];
    int made = 0;
    for (; made < 4; ++made)
        if (pipe2(pairs[made], O_CLOEXEC | O_NONBLOCK) != 0) break;
    if (made < 4) {
        for (int i = 0; i < made; ++i) {
            close(pairs[i][0]);
            close(pairs[i][1]);
        }
        delete w;
        return;
    }
    w->read_fd = pairs[0][0];
    w->write_fd = pairs[0][1];
    w->quit_read = pairs[1][0];
    w->quit_write = pairs[1][1];
    w->notice_read = pairs[2][0];
    w->notice_write = pairs[2][1];
    w->seen_read = pairs[3][0];
    w->seen_write = pairs[3][1];
    w->seconds = seconds;
    // The thread takes no signal itself: they go to the threads that handle them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        w->thread = std::thread(watch_signals, w);
    } catch (const std::system_error&) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        close_fds(*w);
        delete w;
        return;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    activate(*w);
    watch_ptr() = w;
    static bool registered = false;
    if (!std::exchange(registered, true))
        import("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(forget_in_child));
}

bool stop_bound_active() {
    Watch* w = watch_ptr();
    return w && w->active;
}

void end_stop_bound() {
    Watch* w = watch_ptr();
    if (!w || !main_thread()) return;
    {
        std::lock_guard<std::mutex> held(w->lock);
        if (w->active) {
            // A descriptor set since then by someone else stays theirs.
            int current = set_wakeup_fd(w->previous_fd);
            if (current != w->write_fd) set_wakeup_fd(current);
            w->active = false;
        }
    }
    // The thread never takes the interpreter's lock, so it is joined with
    // the lock held.
    unsigned char quit = 0;
    while (write(w->quit_write, &quit, 1) < 0 && errno == EINTR) {
    }
    w->thread.join();
    watch_ptr() = nullptr;
    close_fds(*w);
    delete w;
}

bool stop_seen() {
    Watch* w = watch_ptr();
    if (!w) return false;
    std::lock_guard<std::mutex> held(w->lock);
    // A byte that the thread has not read yet counts too.
    take_bytes(*w);
    return w->first != 0;
}

void bound_child_group(long pgid) {
    if (Watch* w = watch_ptr()) w->child_group = pgid;
}

int forced_stop() {
    Watch* w = watch_ptr();
    return w ? w->forced.load() : 0;
}

bool interrupt_seen() {
    Watch* w = watch_ptr();
    if (!w) return false;
    std::lock_guard<std::mutex> held(w->lock);
    // A byte that the thread has not read yet counts too.
    take_bytes(*w);
    return w->interrupted;
}

int stop_notice_fd() {
    Watch* w = watch_ptr();
    return w ? w->notice_read : -1;
}

int signal_seen_fd() {
    Watch* w = watch_ptr();
    return w ? w->seen_read : -1;
}

void forget_signals_seen() {
    Watch* w = watch_ptr();
    if (!w) return;
    unsigned char bytes[64];
    while (read(w->seen_read, bytes, sizeof bytes) > 0) {
    }
}

namespace {

// Gives `signum` its default action, which for SIGQUIT leaves no core file.
void by_default(int signum) {
    if (signum == SIGQUIT) {
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &core);
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signum, &action, nullptr);
}

}  // namespace

void take_hangup_and_quit() {
    if (!main_thread()) return;
    py::object signal = import("signal");
    py::object term_before = signal.attr("getsignal")(signal.attr("SIGTERM"));
    for (const char* name : {"SIGHUP", "SIGQUIT"}) {
        py::object signum = signal.attr(name);
        // Ignored (nohup, a script's background job) or handled by the
        // program: theirs.
        if (!signal.attr("getsignal")(signum).is(signal.attr("SIG_DFL"))) continue;
        signal.attr("signal")(signum, py::cpp_function([term_before](py::object signum, py::object frame) {
            py::object signal = import("signal");
            py::object term = signal.attr("getsignal")(signal.attr("SIGTERM"));
            int number = signum.cast<int>();
            // From here on the signal ends the program by its default
            // action: at once when it comes again, and when the server that
            // stops raises it again once stopped (uvicorn does).
            signal.attr("signal")(signum, signal.attr("SIG_DFL"));
            by_default(number);
            // A server that serves has taken SIGTERM to stop in order: it
            // stops so for this signal too.
            if (PyCallable_Check(term.ptr()) && !term.is(term_before)) {
                term(signum, frame);
                return;
            }
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, number);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(number);
            _exit(128 + number);
        }));
    }
}

void pause_watch_before_wait_for_tests(int milliseconds) { pause_before_wait_ms = milliseconds; }

#endif

}  // namespace mx
