// Reading a descriptions file's parts (no module body here). A part of the
// wrong kind fails where it is read, with the error type that reading it would
// give, and a message that names the part, so that a person can find it:
//   AttributeError: descriptions file tools.yaml: 'server' must be a mapping, not NoneType
//   TypeError: descriptions file tools.yaml: 'responses.Weather.city' must be text, not int
// (a part read where the file is not known says "descriptions file: ...").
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

// The server keeps the path of the descriptions file it was built from, so
// that the decorators, which read its sections later, name the file too.
void keep_file(py::handle server, py::handle file);

// The descriptions file of `server`, or None (no file, or not a server built
// from one).
py::object file_of(py::handle server);

// Raises `type(message)`, an error whose text is fixed, naming the
// descriptions file in a note "descriptions file: FILE" that the one-line
// report shows after the text (no note when `file` is None).
[[noreturn]] void raise_naming_file(PyObject* type, py::handle message, py::handle file);

// A key that nothing reads is told, not refused: one warning on the root
// logger (where the decorators warn of a tool without an entry) naming the
// file and the key's dotted place, then `why`:
//   descriptions file tools.yaml: 'tools.add.descripton' is not read; a tool entry has: description, parameters
void warn_unread(py::handle where, py::handle why, py::handle file);

// warn_unread for every key of the loaded file `desc` that is not one of its
// sections' keys (the top level, `server`, and the entries of `tools`,
// `resources` and `prompts` with their parameter entries). Parts of another
// kind than a mapping are left to the code that reads them.
void warn_unread_keys(py::handle desc, py::handle file);

// The " descriptions file: FILE" that ends a text naming the file it concerns
// ("" when `file` is None).
py::str file_suffix(py::handle file);

}  // namespace descriptions
