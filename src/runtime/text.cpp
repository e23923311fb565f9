// Text helpers: every operation is the interpreter's own, on Python strings.
#include "runtime/text.hpp"

#include "runtime/runtime.hpp"

namespace mx {

// An exact str comes back as the same object, with no call made. Anything else, a str subclass
// included, goes through PyObject_Format with no spec, so its own __format__ decides the text.
py::str format(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(value.ptr(), nullptr)).release());
}

// An exact str is returned itself. A str subclass or any other value goes through PyObject_Str, so
// its __str__ runs.
py::str str_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    return py::reinterpret_steal<py::str>(steal(PyObject_Str(value.ptr())).release());
}

// Only the pointer and length are kept, not a copy. A literal, or the std::string of the next
// constructor, must outlive the compose call that reads it. A value piece holds no reference of
// its own either.
Piece::Piece(const char* literal) : literal_(literal), size_(std::char_traits<char>::length(literal)) {}
Piece::Piece(const std::string& literal) : literal_(literal.data()), size_(literal.size()) {}
Piece::Piece(py::handle value) : value_(value) {}

// Literals are decoded strictly, so bytes that are not valid UTF-8 raise UnicodeDecodeError
// instead of being replaced. A null literal_ marks a value piece.
py::object Piece::text() const {
    if (literal_) {
        return steal(PyUnicode_DecodeUTF8(literal_, static_cast<Py_ssize_t>(size_), "strict"));
    }
    return format(value_);
}

// The list is sized up front and each slot filled with PyList_SET_ITEM, which takes over the
// released reference. If a piece's text() throws midway, the slots not yet filled stay empty.
// Example: {"Parameter ", name, " is duplicated."} with name 'x' joins three strings into
// "Parameter x is duplicated.".
py::str compose(std::initializer_list<Piece> pieces) {
    py::list parts(pieces.size());
    std::size_t i = 0;
    for (const Piece& p : pieces) {
        py::object t = p.text();
        PyList_SET_ITEM(parts.ptr(), static_cast<Py_ssize_t>(i++), t.release().ptr());
    }
    py::object empty = steal(PyUnicode_FromStringAndSize("", 0));
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(empty.ptr(), parts.ptr())).release());
}

// Example: json.dumps gives "json.dumps()", len (module "builtins") gives "len()". An object with
// no __qualname__ gives "?()".
py::str call_name(py::handle func) {
    py::object qualname = py::getattr(func, "__qualname__", py::str("?"));
    py::object mod = py::getattr(func, "__module__", py::none());
    if (PyUnicode_Check(mod.ptr()) && PyUnicode_CompareWithASCIIString(mod.ptr(), "builtins") != 0)
        return compose({mod, ".", qualname, "()"});
    return compose({qualname, "()"});
}

// Encoding strictly to UTF-8 fails with UnicodeEncodeError exactly when a surrogate is present.
// Only that error is cleared and read as false; any other error is raised through fail().
bool carriable(py::handle text) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) fail();
    PyErr_Clear();
    return false;
}

// str subclasses are checked too. dict subclasses are walked with PyDict_Next, not through their
// own methods.
bool carriable_deep(py::handle value) {
    PyObject* o = value.ptr();
    if (PyUnicode_Check(o)) return carriable(value);
    bool dict = PyDict_Check(o);
    if (!dict && !PyList_Check(o) && !PyTuple_Check(o)) return true;
    // However deep the document, the interpreter's recursion limit ends the walk.
    if (Py_EnterRecursiveCall(" while checking text")) fail();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    // A list or tuple of a subclass is walked through its own __iter__, which
    // may change or drop what holds it: the container and each entry are held
    // while they are walked.
    py::object held = py::reinterpret_borrow<py::object>(value);
    if (dict) {
        PyObject *key = nullptr, *item = nullptr;
        Py_ssize_t pos = 0;
        // PyDict_Next hands out borrowed references. Key and value are held while a nested list or
        // tuple subclass's __iter__ may run and change the dict.
        while (PyDict_Next(o, &pos, &key, &item)) {
            py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(item);
            if (!carriable_deep(k) || !carriable_deep(v)) return false;
        }
        return true;
    }
    // The sequence is first snapshotted into a tuple, so the walk does not see changes that happen
    // while items are checked.
    py::object items = steal(PySequence_Tuple(o));
    for (py::handle item : py::reinterpret_borrow<py::tuple>(items))
        if (!carriable_deep(item)) return false;
    return true;
}

py::object carriable_copy(py::handle value) {
    PyObject* o = value.ptr();
    py::object held = py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(o)) {
        if (carriable(value)) return held;
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        py::object copy = steal(PyUnicode_New(n, 0xFFFF > PyUnicode_MAX_CHAR_VALUE(o) ? 0xFFFF : PyUnicode_MAX_CHAR_VALUE(o)));
        int kind = PyUnicode_KIND(copy.ptr());
        void* data = PyUnicode_DATA(copy.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(o, i);
            PyUnicode_WRITE(kind, data, i, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
        }
        return copy;
    }
    bool dict = PyDict_Check(o);
    if (!dict && !PyList_Check(o) && !PyTuple_Check(o)) return held;
    if (Py_EnterRecursiveCall(" while replacing text")) fail();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (dict) {
        py::dict copy;
        for (auto [k, v] : items(held)) copy[carriable_copy(k)] = carriable_copy(v);
        return copy;
    }
    py::list copy;
    for (py::handle item : each(held)) copy.append(carriable_copy(item));
    // A tuple or tuple subclass comes back as a plain tuple; a list or list subclass comes back as
    // a plain list.
    if (PyTuple_Check(o)) return py::tuple(copy);
    return copy;
}

void require_carriable(py::handle text, const char* what) {
    // The cheap check runs first, so the scan below runs only for a text that surely holds a
    // surrogate. The error names the first one found, with its code-point index.
    if (!PyUnicode_Check(text.ptr()) || carriable(text)) return;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            py::object ch = steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
            raise(PyExc_ValueError, compose({what, " cannot be sent as UTF-8 text: it holds the lone surrogate ",
                                             py::str(builtin("ascii")(ch)), " at position ", py::int_(i)}));
        }
    }
}

// The limit counts code points. Example: a 1500-character text with the default limit gives its
// first 1000 characters plus "... (1500 characters)".
py::str clipped(py::handle value, Py_ssize_t limit) {
    py::str text = str_of(value);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n <= limit) return text;
    py::object head = steal(PyUnicode_Substring(text.ptr(), 0, limit));
    return compose({head, "... (", py::int_(n), " characters)"});
}

// The thread's handled exception is saved, replaced by `cause` while PyErr_SetObject runs, and
// then put back. PyErr_SetObject links the handled exception as __context__, and the caller's own
// except state is left as it was. PyErr_SetExcInfo takes over the references it is given, hence
// the release() calls.
void raise_in_handler(py::handle type, py::handle message, const py::error_already_set& cause) {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_GetExcInfo(&t, &v, &tb);
    py::object ct = cause.type(), cv = cause.value(), ctb = cause.trace();
    PyErr_SetExcInfo(ct.release().ptr(), cv.release().ptr(), ctb.release().ptr());
    PyErr_SetObject(type.ptr(), message.ptr());
    PyErr_SetExcInfo(t, v, tb);
    fail();
}

}  // namespace mx
