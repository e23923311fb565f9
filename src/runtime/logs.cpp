// Bounded log records: see logs.hpp.
#include "runtime/logs.hpp"

#include "runtime/runtime.hpp"
#include "runtime/text.hpp"

namespace mx {

namespace {

Py_ssize_t length(py::handle text) { return PyUnicode_Check(text.ptr()) ? PyUnicode_GET_LENGTH(text.ptr()) : 0; }

// One exception of a chain: its report line(s) (type and text) and what joins
// it to the one it was raised from or while handling, when there is one.
struct Link {
    py::object error;
    py::str only;
    const char* join = nullptr;
};

// The exception `value` and those it was raised from or while handling, the
// last raised first, as Python's report walks them.
std::vector<Link> chain_of(py::handle value) {
    py::object format_only = import("traceback").attr("format_exception_only");
    std::vector<Link> chain;
    py::object error = py::reinterpret_borrow<py::object>(value);
    while (!error.is_none()) {
        for (const Link& seen : chain)
            if (seen.error.is(error)) return chain;
        py::str only = py::str("").attr("join")(format_only(builtin("type")(error), error));
        chain.push_back({error, only});
        py::object cause = py::getattr(error, "__cause__", py::none());
        py::object context = py::getattr(error, "__context__", py::none());
        if (!cause.is_none()) {
            chain.back().join = "\nThe above exception was the direct cause of the following exception:\n\n";
            error = cause;
        } else if (!context.is_none() && !truth(py::getattr(error, "__suppress_context__", py::bool_(false)))) {
            chain.back().join = "\nDuring handling of the above exception, another exception occurred:\n\n";
            error = context;
        } else {
            break;
        }
    }
    return chain;
}

// The traceback of `chain` as Python writes it, each exception's text cut.
py::str bounded_traceback(const std::vector<Link>& chain) {
    py::object format_tb = import("traceback").attr("format_tb");
    py::list parts;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        py::object tb = py::getattr(it->error, "__traceback__", py::none());
        if (!tb.is_none()) {
            parts.append(py::str("Traceback (most recent call last):\n"));
            for (py::handle line : format_tb(tb)) parts.append(line);
        }
        parts.append(clipped(it->only.attr("rstrip")("\n")));
        parts.append(py::str("\n"));
        if (std::next(it) != chain.rend()) parts.append(py::str(std::next(it)->join));
    }
    return py::str("").attr("join")(parts).attr("rstrip")("\n");
}

void bound_message(py::handle record) {
    py::object msg = record.attr("msg");
    if (PyUnicode_Check(msg.ptr()) && !truth(record.attr("args")) && length(msg) <= kLoggedTextLimit) return;
    py::object message;
    try {
        message = record.attr("getMessage")();
    } catch (py::error_already_set& e) {
        // A message that cannot be formatted is reported by the handler that
        // writes it, as ever.
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    if (length(message) <= kLoggedTextLimit) return;
    record.attr("msg") = clipped(message);
    record.attr("args") = py::tuple();
}

void bound_exception(py::handle record) {
    py::object info = record.attr("exc_info");
    if (!PyTuple_Check(info.ptr()) || PyTuple_GET_SIZE(info.ptr()) < 2) return;
    py::object value = py::reinterpret_borrow<py::tuple>(info)[1];
    if (value.is_none()) return;
    std::vector<Link> chain = chain_of(value);
    bool long_text = false;
    for (const Link& link : chain) long_text = long_text || length(link.only) > kLoggedTextLimit;
    if (!long_text) return;
    record.attr("exc_text") = bounded_traceback(chain);
    record.attr("exc_info") = py::none();
}

}  // namespace

void bound_log_record(py::handle record) {
    // Logging goes on whatever bounding meets: a record it cannot bound is
    // left as it was made.
    try {
        bound_message(record);
        bound_exception(record);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void bound_log_records() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    py::object logging = import("logging");
    py::object previous = logging.attr("getLogRecordFactory")();
    logging.attr("setLogRecordFactory")(py::cpp_function([previous](py::args args, py::kwargs kwargs) {
        py::object record = previous(*args, **kwargs);
        bound_log_record(record);
        return record;
    }));
}

}  // namespace mx
