// Reading a descriptions file's parts: see descriptions.hpp.
#include "mirovex/core/split_define/descriptions.hpp"

#include "runtime/report.hpp"
#include "runtime/text.hpp"

namespace descriptions {

namespace {

[[noreturn]] void wrong_kind(PyObject* type, py::handle value, const char* kind, py::handle where, py::handle file) {
    py::object type_name = py::type::handle_of(value).attr("__name__");
    py::str head = file && !file.is_none() ? mx::compose({"descriptions file ", file, ": "})
                                           : py::str("descriptions file: ");
    py::str subject = mx::truth(where) ? mx::compose({"'", where, "'"}) : py::str("the top level");
    mx::raise(type, mx::compose({head, subject, " must be ", kind, ", not ", type_name}));
}

}  // namespace

py::object get(py::handle part, py::handle key, py::handle default_, py::handle where, py::handle file) {
    PyObject* method = PyObject_GetAttrString(part.ptr(), "get");
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) mx::fail();
        PyErr_Clear();
        wrong_kind(PyExc_AttributeError, part, "a mapping", where, file);
    }
    py::object get = mx::steal(method);
    return default_ ? get(key, default_) : get(key);
}

void require_text(py::handle value, py::handle where, py::handle file) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) wrong_kind(PyExc_TypeError, value, "text", where, file);
}

py::str place(py::handle parent, py::handle key) { return mx::compose({parent, ".", key}); }

namespace {
constexpr const char* kFileAttribute = "_descriptions_file";
}

void keep_file(py::handle server, py::handle file) { server.attr(kFileAttribute) = file; }

py::object file_of(py::handle server) { return py::getattr(server, kFileAttribute, py::none()); }

void raise_naming_file(PyObject* type, py::handle message, py::handle file) {
    py::object error = py::handle(type)(message);
    if (!file.is_none()) mx::add_note(error, mx::compose({"descriptions file: ", file}));
    mx::raise(type, error);
}

}  // namespace descriptions
