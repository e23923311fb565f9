// Runs a launcher as a child process that lives no longer than the command.
//
// The child leads a process group of its own. A signal sent to this process
// only (`kill PID`, systemd, `docker stop`) is passed on to that group, which
// also reaches whatever the child started in it; a child that is stopped is
// continued then, so that it can act on it. On Linux the child gets SIGKILL
// when this process dies, however it dies (SIGKILL, a crash, the OOM killer).
//
// The terminal goes with the child, as a shell hands it to a foreground job,
// when the command is a foreground job that owns the terminal (see
// Terminal::owned): the child's group becomes the foreground group (set in
// the child before it runs, so it never reads the terminal from the
// background), and this process takes the terminal back when the child ends.
// Ctrl-C, Ctrl-\ and Ctrl-Z then reach the child's group directly. When the
// child stops (Ctrl-Z, or reading the terminal from the background), this
// process takes the terminal back and stops its own group with the same
// signal, so the shell sees the job stopped; resumed (`fg`, `bg`), it hands
// the terminal on again when it is in the foreground and continues the child.
// A child that stops for the terminal while the command owns it (started with
// `&`, then `fg`) is handed it at once.
//
// A command that is not a job of its own (started with `&` by a script, in the
// script's group) never touches the terminal and never stops its starter's
// group: a child that stops there stays stopped, as a program of its own
// would wait in the background. Nor is a child continued when this process's
// own stop did not take (an orphaned group, which no shell will continue).
//
// Where the platform has no process groups (Windows), the child shares the
// console and gets its Ctrl-C from there.
#include "mirovex/cli/child_process.hpp"

#include "runtime/stop_bound.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

namespace cli {

namespace {

const char* const kPassedOn[] = {"SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"};

// How long what is left of the child's group after the child ended gets to
// end on SIGTERM before it is killed.
constexpr double kGraceSeconds = 2.0;
constexpr double kPollSeconds = 0.05;

// Sends `signum` to the process group `pgid`; false when the group is empty.
bool signal_group(py::handle os, py::handle pgid, py::handle signum) {
    try {
        os.attr("killpg")(pgid, signum);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ProcessLookupError)) return false;
        throw;
    }
}

// Passes `signum` on to the child's group `pgid`, and continues the group, so
// that a child that is stopped acts on it (as a shell's `kill %1` does).
void pass_signal(py::handle os, py::handle pgid, py::handle signum) {
#ifndef _WIN32
    if (signal_group(os, pgid, signum)) signal_group(os, pgid, py::int_(SIGCONT));
#else
    signal_group(os, pgid, signum);
#endif
}

// Waits up to `seconds` for the group to be empty; false if it is not.
bool wait_group(py::handle os, py::handle pgid, double seconds) {
    py::object time = mx::import("time");
    double deadline = time.attr("monotonic")().cast<double>() + seconds;
    while (signal_group(os, pgid, py::int_(0))) {
        if (time.attr("monotonic")().cast<double>() > deadline) return false;
        time.attr("sleep")(kPollSeconds);
    }
    return true;
}

// Ends what is left of the group once its leader has been reaped: SIGTERM,
// a short grace, then SIGKILL.
void end_group(py::handle os, py::handle signal, py::handle pgid) {
    if (!signal_group(os, pgid, py::int_(0))) return;
    signal_group(os, pgid, signal.attr("SIGTERM"));
    if (wait_group(os, pgid, kGraceSeconds)) return;
    signal_group(os, pgid, signal.attr("SIGKILL"));
    wait_group(os, pgid, kGraceSeconds);
}

py::object exit_status(py::object returncode) {
    int code = returncode.cast<int>();
    return py::int_(code < 0 ? 128 - code : code);
}

#ifndef _WIN32

// Makes `pgrp` the terminal's foreground group. A process outside the
// foreground group may do so only with SIGTTOU blocked.
void give_terminal(int tty, pid_t pgrp) {
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    (void)tcsetpgrp(tty, pgrp);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The controlling terminal, or -1 when there is none. Kept in the background
// too: brought to the foreground (`fg`), this process hands it on when the
// child asks for it.
int controlling_terminal() {
    return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// True when standard input is the terminal `tty`.
bool reads_terminal(int tty) {
    struct stat in, term;
    return isatty(0) && fstat(0, &in) == 0 && fstat(tty, &term) == 0 && in.st_rdev == term.st_rdev;
}

// The terminal of the command and what it may do with it.
struct Terminal {
    int fd = -1;       // the controlling terminal, or -1
    pid_t group = 0;   // the command's process group
    // The group is the command's own job: the command leads it (a shell with
    // job control made it for the command), or the command reads the
    // terminal (a script ran it in the foreground, in the script's job). A
    // command that a script started with `&` shares the script's group,
    // does not lead it and reads /dev/null: it is not. (Who started the
    // command tells nothing once the starter is gone, as it soon is after
    // `(cmd &)`.)
    bool job = false;

    // The one test of whether the command is a foreground job that owns the
    // terminal: it is a job of its own, and the terminal's foreground group is
    // its group, or its child's `child` to which it handed the terminal (0:
    // no child yet). Safe between fork and exec.
    bool owned(pid_t child) const {
        if (fd < 0 || !job) return false;
        pid_t foreground = tcgetpgrp(fd);
        return foreground == group || (child > 0 && foreground == child);
    }

    // Gives the terminal to `pgrp` when the command owns it.
    void hand(pid_t pgrp, pid_t child) const {
        if (owned(child)) give_terminal(fd, pgrp);
    }
};

Terminal command_terminal(bool with_terminal) {
    Terminal t;
    t.fd = with_terminal ? controlling_terminal() : -1;
    t.group = getpgrp();
    t.job = t.group == getpid() || (t.fd >= 0 && reads_terminal(t.fd));
    return t;
}

// What the child does between fork and exec: lead a group of its own, die
// with this process, take the terminal when the command owns it. Only calls
// that are safe in a forked child.
struct ChildSetup {
    pid_t parent;
    Terminal terminal;
    void operator()() const {
        // The child, a command of the package, takes a Ctrl-C once it can
        // end quietly on it.
        mx::hold_interrupt_for_start();
        setpgid(0, 0);
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the request took hold.
        if (getppid() != parent) kill(getpid(), SIGKILL);
#endif
        terminal.hand(getpgrp(), 0);
    }
};

// Stops this process's group with `stop`, as the child stopped. True once
// this process was stopped and then continued; false when the stop did not
// take: the kernel drops it for an orphaned group, which no shell would ever
// continue.
bool stop_along(pid_t group, int stop) {
    sigset_t cont, old;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    // SIGCONT held back, so that its coming can be seen: a stop delivered to
    // this thread takes hold before killpg returns here.
    pthread_sigmask(SIG_BLOCK, &cont, &old);
    timespec now{0, 0};
    while (sigtimedwait(&cont, nullptr, &now) == SIGCONT) {
    }
    killpg(group, stop);
    bool continued = sigtimedwait(&cont, nullptr, &now) == SIGCONT;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return continued;
}

#endif

}  // namespace

#ifndef _WIN32
namespace {

// Waits until the child's state changed or a handler of the interpreter
// caught a signal: the child stops or ends with a SIGCHLD, which its handler
// (see run_child) makes the stop watch see as any other signal. The wait
// itself runs no handler: the loop that calls it does, just before.
void wait_for_signal(int seen) {
    py::gil_scoped_release released;
    pollfd ready{seen, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
}

// The child's next wait status: when it stops or ends. A signal that comes
// while this process waits has its handler run before the wait goes on, also
// one that came between running the handlers and waiting.
int next_status(py::handle os, pid_t child, bool watched) {
    int seen = watched ? mx::signal_seen_fd() : -1;
    for (;;) {
        if (seen >= 0) mx::forget_signals_seen();
        // A signal that came while this process was stopped or running the
        // code below has its handler run now.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (seen < 0) {
            // Not watched (a caller on another thread, whose handlers run
            // elsewhere): a plain wait.
            py::tuple waited = os.attr("waitpid")(child, os.attr("WUNTRACED"));
            return waited[1].cast<int>();
        }
        py::tuple waited = os.attr("waitpid")(child, py::int_(WUNTRACED | WNOHANG));
        if (waited[0].cast<pid_t>() == child) return waited[1].cast<int>();
        wait_for_signal(seen);
    }
}

// Waits for the child to end, following it when it stops (see above);
// returns its wait status as a return code (negative: killed by a signal).
py::object wait_following(py::handle os, py::handle signal, py::handle proc, const Terminal& terminal, bool watched) {
    py::object pid = proc.attr("pid");
    pid_t child = pid.cast<pid_t>();
    for (;;) {
        int status = next_status(os, child, watched);
        if (!WIFSTOPPED(status)) {
            terminal.hand(terminal.group, child);
            py::object code = os.attr("waitstatus_to_exitcode")(status);
            proc.attr("returncode") = code;
            return code;
        }
        int stop = WSTOPSIG(status);
        // The child stopped for the terminal while the command owns it (a
        // command started in the background, then brought to the foreground):
        // it gets the terminal and goes on.
        if ((stop == SIGTTIN || stop == SIGTTOU) && terminal.owned(child)) {
            give_terminal(terminal.fd, child);
            if (tcgetpgrp(terminal.fd) == child) {
                signal_group(os, pid, signal.attr("SIGCONT"));
                continue;
            }
        }
        // A command that is not a job of its own leaves its starter's group
        // running; the child waits, stopped.
        if (!terminal.job) continue;
        terminal.hand(terminal.group, child);
        // Stop as the child stopped; a stop signal that the kernel drops (a
        // group no shell watches) would leave this process running.
        if (stop != SIGTSTP && stop != SIGTTIN && stop != SIGTTOU) stop = SIGSTOP;
        if (!stop_along(terminal.group, stop)) continue;
        terminal.hand(child, child);
        signal_group(os, pid, signal.attr("SIGCONT"));
    }
}

}  // namespace
#endif

py::object run_child(py::list cmd_args) {
    py::object os = mx::import("os");
    py::object subprocess = mx::import("subprocess");
#ifdef _WIN32
    return exit_status(subprocess.attr("run")(cmd_args).attr("returncode"));
#else

    py::object signal = mx::import("signal");
    py::object threading = mx::import("threading");
    // Handlers can be set from the main thread only; a caller on another
    // thread keeps the signal dispositions it has.
    bool handle_signals = threading.attr("current_thread")().is(threading.attr("main_thread")());

    // The handler passes a signal on to the child's group; one that comes
    // before the child exists waits in `pending`.
    py::dict state;
    state["proc"] = py::none();
    state["pending"] = py::list();
    py::cpp_function pass_on([state, os](py::object signum, py::object) {
        py::object proc = state["proc"];
        if (proc.is_none()) {
            state["pending"].attr("append")(signum);
        } else {
            pass_signal(os, proc.attr("pid"), signum);
        }
    });

    // Every handler is put back, even when one of them fails; the first
    // failure is raised once all were tried.
    std::vector<std::pair<py::object, py::object>> previous;
    auto restore = [&] {
        std::optional<py::error_already_set> failed;
        for (auto& [signum, handler] : previous) {
            try {
                signal.attr("signal")(signum, handler.is_none() ? signal.attr("SIG_DFL") : handler);
            } catch (py::error_already_set& e) {
                if (!failed) failed.emplace(std::move(e));
            }
        }
        previous.clear();
        if (failed) throw std::move(*failed);
    };
    py::object proc;
    Terminal terminal;
    bool watched_before = true;
    auto release_terminal = [&] {
        if (terminal.fd < 0) return;
        struct Closed {
            Terminal& t;
            ~Closed() { close(std::exchange(t.fd, -1)); }
        } closed{terminal};
        if (proc) terminal.hand(terminal.group, proc.attr("pid").cast<pid_t>());
    };
    try {
        if (handle_signals) {
            for (const char* name : kPassedOn) {
                py::object signum = signal.attr(name);
                py::object was = signal.attr("getsignal")(signum);
                // A hang-up or quit that the command was started ignoring
                // (nohup, a script's background job) stays ignored, here and
                // in the child, which inherits it.
                bool keeps_ignore = std::string_view(name) == "SIGHUP" || std::string_view(name) == "SIGQUIT";
                if (keeps_ignore && was.is(signal.attr("SIG_IGN"))) continue;
                previous.emplace_back(signum, was);
                signal.attr("signal")(signum, pass_on);
            }
            // The child's stops and end are signals too, which wake the wait.
            py::object sigchld = signal.attr("SIGCHLD");
            previous.emplace_back(sigchld, signal.attr("getsignal")(sigchld));
            signal.attr("signal")(sigchld, py::cpp_function([](py::object, py::object) {}));
        }
        terminal = command_terminal(handle_signals);
        ChildSetup setup{getpid(), terminal};
        if (handle_signals) {
            // A caller that is not a command of the package watches for the
            // time of the call only.
            watched_before = mx::stop_bound_active();
            mx::bound_stop(mx::kChildStopSeconds);
        }
        proc = subprocess.attr("Popen")(cmd_args, py::arg("preexec_fn") = py::cpp_function([setup] { setup(); }));
        state["proc"] = proc;
        // A child that a stop does not end within the bound is killed, with
        // all of its group; the command still ends with the stop's status.
        if (handle_signals) mx::bound_child_group(proc.attr("pid").cast<long>());
        for (py::handle signum : mx::each(state["pending"])) pass_signal(os, proc.attr("pid"), signum);
        py::object returncode = wait_following(os, signal, proc, terminal, handle_signals);
        end_group(os, signal, proc.attr("pid"));
        if (handle_signals) mx::bound_child_group(0);
        if (int forced = mx::forced_stop()) returncode = py::int_(-forced);
        if (!watched_before) mx::end_stop_bound();
        release_terminal();
        restore();
        return exit_status(returncode);
    } catch (...) {
        // Nothing of the child outlives an error either, and the terminal and
        // the handlers go back whatever the clean-up meets; the error that
        // ended the wait is the one that leaves.
        auto quietly = [](auto step) {
            try {
                step();
            } catch (py::error_already_set&) {
            } catch (const std::exception&) {
            }
        };
        quietly([&] {
            if (!proc) return;
            bool running = true;
            quietly([&] { running = proc.attr("poll")().is_none(); });
            if (!running) return;
            signal_group(os, proc.attr("pid"), signal.attr("SIGKILL"));
            proc.attr("wait")();
        });
        if (handle_signals) mx::bound_child_group(0);
        if (!watched_before) quietly(mx::end_stop_bound);
        quietly(release_terminal);
        quietly(restore);
        throw;
    }
#endif
}

}  // namespace cli
