// Runs a launcher as a child process that lives no longer than the command.
//
// The child leads a process group of its own, so a terminal's Ctrl-C reaches
// this process alone, which passes it on once; a signal sent to this process
// only (`kill PID`, systemd, `docker stop`) reaches the child the same way.
// Passing a signal to the whole group also reaches whatever the child started
// in its group. Where the platform has no process groups (Windows), the child
// shares the console and gets its Ctrl-C from there.
#include "mirovex/cli/child_process.hpp"

namespace cli {

namespace {

const char* const kPassedOn[] = {"SIGTERM", "SIGINT", "SIGHUP"};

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

}  // namespace

py::object run_child(py::list cmd_args) {
    py::object os = mx::import("os");
    py::object subprocess = mx::import("subprocess");
    if (!py::hasattr(os, "killpg")) return exit_status(subprocess.attr("run")(cmd_args).attr("returncode"));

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
            signal_group(os, proc.attr("pid"), signum);
        }
    });

    std::vector<std::pair<py::object, py::object>> previous;
    auto restore = [&] {
        for (auto& [signum, handler] : previous)
            signal.attr("signal")(signum, handler.is_none() ? signal.attr("SIG_DFL") : handler);
        previous.clear();
    };
    py::object proc;
    try {
        if (handle_signals) {
            for (const char* name : kPassedOn) {
                py::object signum = signal.attr(name);
                previous.emplace_back(signum, signal.attr("getsignal")(signum));
                signal.attr("signal")(signum, pass_on);
            }
        }
        py::dict options;
#if PY_VERSION_HEX >= 0x030B0000
        options["process_group"] = 0;
#else
        options["preexec_fn"] = os.attr("setpgrp");
#endif
        proc = subprocess.attr("Popen")(cmd_args, **options);
        state["proc"] = proc;
        for (py::handle signum : mx::each(state["pending"])) signal_group(os, proc.attr("pid"), signum);
        py::object returncode = proc.attr("wait")();
        end_group(os, signal, proc.attr("pid"));
        restore();
        return exit_status(returncode);
    } catch (...) {
        // Nothing of the child outlives an error either.
        if (proc && proc.attr("poll")().is_none()) {
            signal_group(os, proc.attr("pid"), signal.attr("SIGKILL"));
            proc.attr("wait")();
        }
        restore();
        throw;
    }
}

}  // namespace cli
