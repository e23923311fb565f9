// How a command reports why it could not go on: see report.hpp.
#include "runtime/report.hpp"

#include "runtime/runtime.hpp"
#include "runtime/text.hpp"

namespace mx {

namespace {

// The absolute path of the user's script, or an empty handle.
py::object& user_script() {
    static auto* path = new py::object();
    return *path;
}

bool starts_with(py::handle text, const char* prefix) {
    return PyUnicode_Check(text.ptr()) && truth(text.attr("startswith")(prefix));
}

// Frames of the package's own functions, and of the import machinery that
// runs a script as a module (Python hides the latter in its own reports too).
bool hidden_frame(py::handle frame) {
    py::object filename = frame.attr("filename");
    return starts_with(filename, "<mirovex") || starts_with(filename, "<frozen importlib");
}

py::object absolute(py::handle path) {
    py::object os_path = import("os").attr("path");
    return os_path.attr("abspath")(import("os").attr("fspath")(path));
}

bool is_user_file(py::handle filename) {
    const py::object& script = user_script();
    if (!script || !PyUnicode_Check(filename.ptr()) || starts_with(filename, "<")) return false;
    return absolute(filename).equal(script);
}

void write_stderr(py::handle text) {
    py::object stderr_ = py::getattr(import("sys"), "stderr", py::none());
    if (stderr_.is_none()) return;
    stderr_.attr("write")(text);
    stderr_.attr("flush")();
}

}  // namespace

void add_note(py::handle error, py::handle note) {
    py::object notes = py::getattr(error, "__notes__", py::none());
    if (notes.is_none()) {
        notes = py::list();
        error.attr("__notes__") = notes;
    }
    notes.attr("append")(note);
}

py::str failure_line(const py::error_already_set& error) {
    py::list lines = import("traceback").attr("format_exception_only")(error.type(), error.value());
#if PY_VERSION_HEX < 0x030B0000
    // Python 3.10 does not print notes.
    py::object notes = py::getattr(error.value(), "__notes__", py::none());
    if (PyList_Check(notes.ptr()))
        for (py::handle note : notes) lines.append(str_of(note));
#endif
    py::list kept, words;
    for (py::handle chunk : lines)
        for (py::handle line : chunk.attr("splitlines")()) {
            py::object stripped = line.attr("strip")();
            if (!truth(stripped)) continue;
            kept.append(line);
            words.append(stripped);
        }
    // A line of its own stays as Python prints it, a trailing blank included.
    if (kept.size() == 1) return kept[0];
    return py::str("; ").attr("join")(words);
}

namespace {

// The report of an error raised while the user's script runs, with the frames
// of the user's code only; none when the error comes from the package itself
// (the script used it wrongly, say with an entry missing from its
// descriptions file), which is a mistake told in one line.
py::object user_code_report(const py::error_already_set& error) {
    py::object traceback = import("traceback");
    py::object value = error.value();
    // A syntax error in the script itself has no frame of it; one in a module
    // that the script imports is told with the script's frames, below.
    bool syntax = py::isinstance(value, py::handle(PyExc_SyntaxError));
    if (syntax) {
        py::object filename = py::getattr(value, "filename", py::none());
        if (!filename.is_none() && is_user_file(filename))
            return py::str("").attr("join")(traceback.attr("format_exception_only")(error.type(), value));
    }
    py::object trace = error.trace() ? py::reinterpret_borrow<py::object>(error.trace()) : py::none();
    py::list frames = traceback.attr("extract_tb")(trace);
    Py_ssize_t first = -1, last = -1, n = static_cast<Py_ssize_t>(frames.size());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (is_user_file(frames[i].attr("filename"))) {
            if (first < 0) first = i;
            last = i;
        }
    if (first < 0) return py::none();
    for (Py_ssize_t i = last + 1; i < n; ++i)
        if (starts_with(frames[i].attr("filename"), "<mirovex")) return py::none();
    // After the script's last frame, a syntax error has only the frames of the
    // import machinery that compiled the module (an import hook's among them):
    // its own lines name the file, the line and the place.
    Py_ssize_t end = syntax ? last + 1 : n;
    py::list kept;
    for (Py_ssize_t i = first; i < end; ++i)
        if (!hidden_frame(frames[i])) kept.append(frames[i]);
    py::object stack = traceback.attr("StackSummary").attr("from_list")(kept);
    py::str empty("");
    return compose({"Traceback (most recent call last):\n", empty.attr("join")(stack.attr("format")()),
                    empty.attr("join")(traceback.attr("format_exception_only")(error.type(), value))});
}

}  // namespace

bool dev_mode() { return truth(import("sys").attr("flags").attr("dev_mode")); }

void note_user_script(py::handle path) { user_script() = absolute(path); }

bool report_failure(const py::error_already_set& error) {
    if (error.matches(PyExc_SystemExit) || is_interrupt(error) || dev_mode()) return false;
    py::object report = user_code_report(error);
    if (report.is_none()) report = compose({failure_line(error), "\n"});
    write_stderr(report);
    return true;
}

void report_line(py::handle text) { write_stderr(compose({text, "\n"})); }

void exit_with_line(py::handle text) {
    report_line(text);
    raise(PyExc_SystemExit, py::int_(1));
}

bool is_command_process(py::handle package_dir) {
    py::object sys = import("sys");
    py::object argv = py::getattr(sys, "argv", py::none());
    if (argv.is_none() || !truth(argv)) return false;
    py::object first = argv[py::int_(0)];
    if (!PyUnicode_Check(first.ptr()) || !truth(first)) return false;
    if (first.equal(py::str("-m"))) {
        // `python -m NAME`, while NAME's packages are being imported.
        py::list words = py::getattr(sys, "orig_argv", py::list());
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (py::str(words[i]).equal(py::str("-m"))) return starts_with(words[i + 1], "mirovex.");
        return false;
    }
    py::object os_path = import("os").attr("path");
    if (py::str(os_path.attr("basename")(first)).equal(py::str("mirovex"))) return true;
    py::object file = os_path.attr("realpath")(first);
    py::object dir = os_path.attr("realpath")(package_dir);
    return truth(file.attr("startswith")(dir + py::str(import("os").attr("sep"))));
}

}  // namespace mx
