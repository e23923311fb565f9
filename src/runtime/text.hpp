// Text helpers of the runtime layer: Python text stays Python text.
//
// Text that comes from a caller, a document, argv or a path is a Python `str`
// and may hold anything the interpreter allows (lone surrogates included), so
// it never goes through a UTF-8 `std::string`. Messages and keys are built as
// Python strings with the interpreter's own operations:
//
//   mx::format(v)      format(v)  -- what an f-string placeholder `{v}` gives
//   mx::str_of(v)      str(v)
//   mx::compose({"Parameter ", name, " is duplicated."})
//                      f"Parameter {name} is duplicated." -- literals are the
//                      program's own UTF-8 text, values are formatted
//   mx::raise(PyExc_ValueError, mx::compose({...}))    (runtime.hpp) raises it
//   mx::raise_in_handler(PyExc_ValueError, msg, e)
//                      `raise ValueError(msg)` inside `except` of `e`, so `e`
//                      becomes the new error's context
//   mx::call_name(f)   "module.qualname()", how the interpreter names `f` in
//                      its call errors
//   mx::require_carriable(text, "name")
//                      refuses (ValueError) text that cannot leave the process
//                      as UTF-8, say in a JSON message: one with a lone surrogate
//   mx::carriable_copy(v)
//                      the same value with those surrogates replaced by U+FFFD
//   mx::clipped(v)     str(v) cut to kLoggedTextLimit characters, for a log
//                      line that shows text a client sent
//
// Use a `std::string` only for the program's own texts (names of modules,
// functions and keys that the package defines).
#pragma once

#include "runtime/pch.hpp"

namespace mx {
namespace py = pybind11;

// `format(value)`, what an f-string placeholder without a format spec produces.
py::str format(py::handle value);

// `str(value)`.
py::str str_of(py::handle value);

// One piece of a composed text: a literal of the program (UTF-8) or a value.
class Piece {
public:
    Piece(const char* literal);         // NOLINT(google-explicit-constructor)
    Piece(const std::string& literal);  // NOLINT(google-explicit-constructor)
    Piece(py::handle value);            // NOLINT(google-explicit-constructor)
    Piece(const py::object& value) : Piece(py::handle(value)) {}  // NOLINT
    Piece(const py::str& value) : Piece(py::handle(value)) {}     // NOLINT

    // The text of this piece: the literal, or `format(value)`.
    py::object text() const;

private:
    const char* literal_ = nullptr;
    std::size_t size_ = 0;
    py::handle value_;
};

// Text joined from literals and formatted values, like an f-string.
py::str compose(std::initializer_list<Piece> pieces);

// How the interpreter names a callable in its call errors: "module.qualname()",
// or "qualname()" when the module is no text or is "builtins".
py::str call_name(py::handle func);

// True when `text` (a str) can be written as UTF-8: it holds no lone surrogate.
bool carriable(py::handle text);

// True when every text in `value` can be written as UTF-8: `value` itself
// when it is a str, and the items of lists and tuples and the keys and values
// of dicts, at any depth. Values of other types count as carriable.
bool carriable_deep(py::handle value);

// `value` with every lone surrogate of its texts replaced by U+FFFD, so that
// it can be written as UTF-8: texts at any depth of dicts (keys too), lists
// and tuples, which are copied as plain dicts, lists and tuples; everything
// else is `value` itself.
py::object carriable_copy(py::handle value);

// Raises ValueError when `text` is a str that cannot be written as UTF-8:
// "<what> cannot be sent as UTF-8 text: it holds the lone surrogate '\\udXXX'
// at position N". Anything that is no str passes.
void require_carriable(py::handle text, const char* what);

// How many characters of a text from outside (a tool name, a URL, an error
// that echoes an argument) a log line shows.
constexpr Py_ssize_t kLoggedTextLimit = 1000;

// `str(value)` when it has at most `limit` characters; else its first `limit`
// characters followed by "... (N characters)", N being its whole length.
py::str clipped(py::handle value, Py_ssize_t limit = kLoggedTextLimit);

// Raises `type(message)` as if inside the `except` block that caught `cause`:
// `cause` becomes the new exception's __context__ (throws).
[[noreturn]] void raise_in_handler(py::handle type, py::handle message, const py::error_already_set& cause);

}  // namespace mx
