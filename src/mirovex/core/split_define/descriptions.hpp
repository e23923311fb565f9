// Reading a descriptions file's parts (no module body here). A part of the
// wrong kind fails where it is read, with the error type that reading it would
// give, and a message that names the part, so that a person can find it:
//   AttributeError: descriptions file tools.yaml: 'server' must be a mapping, not NoneType
//   TypeError: descriptions file: 'responses.Weather.city' must be text, not int
#pragma once

#include "runtime/runtime.hpp"

namespace descriptions {
namespace py = pybind11;

// `part.get(key)`, or `part.get(key, default_)` when `default_` is given. A part
// without `get` fails with AttributeError naming `where` (its dotted place in
// the file; "" for the top level) and, when given, the file.
py::object get(py::handle part, py::handle key, py::handle default_, py::handle where, py::handle file = {});

// TypeError naming `where` when `value` is neither None nor a str: a value that
// is passed on as text.
void require_text(py::handle value, py::handle where, py::handle file = {});

// The dotted place of an entry: "tools" and "add" give "tools.add".
py::str place(py::handle parent, py::handle key);

}  // namespace descriptions
