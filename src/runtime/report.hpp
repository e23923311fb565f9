// How a command tells the person who started it why it could not go on.
//
// A mistake (a missing file, a bad descriptions file, a missing entry, a port
// in use) is one line on standard error: the last line of the traceback that
// Python would show, type and text, with a message of several lines joined
// into one. An error inside the user's own script (a syntax error, an
// exception while it runs) is shown as Python shows it for that script alone:
// the frames of the user's code, none of the package's. In the interpreter's
// development mode (`python -X dev`, PYTHONDEVMODE=1) nothing is shortened:
// the failure propagates and Python prints the whole traceback.
#pragma once

#include "runtime/pch.hpp"

namespace mx {
namespace py = pybind11;

// True in the interpreter's development mode (sys.flags.dev_mode).
bool dev_mode();

// Records the file of the user's script that the command runs: a failure
// whose traceback passes through it is shown with its frames.
void note_user_script(py::handle path);

// Writes `error` to standard error as a command shows it (see above) and
// returns true; returns false, writing nothing, for a SystemExit, a Ctrl-C and
// any error in development mode, which the caller lets propagate.
bool report_failure(const py::error_already_set& error);

// Adds `note` to the exception `error` as `BaseException.add_note` does (on
// Python 3.10 too, where only this module's reports show it).
void add_note(py::handle error, py::handle note);

// The one line that tells `error`: the last line of Python's report of it,
// type and text (and its notes), a text of several lines joined with "; ".
py::str failure_line(const py::error_already_set& error);

// Writes one line of the program's own words to standard error.
void report_line(py::handle text);

// report_line, then ends the program with status 1 (raises SystemExit(1)).
[[noreturn]] void exit_with_line(py::handle text);

// True when the main program of this process is one of the package's
// commands: the `mirovex` console script, a launcher or stdio script of the
// package (its file lies under `package_dir`), or `python -m mirovex....`.
bool is_command_process(py::handle package_dir);

}  // namespace mx
