// Reading a descriptions file's parts: see descriptions.hpp.
#include "mirovex/core/split_define/descriptions.hpp"

#include "runtime/report.hpp"
#include "runtime/text.hpp"

namespace descriptions {

namespace {

[[noreturn]] void wrong_kind(PyObject* type, py::handle value, const char* kind, py::handle where, py::handle file) {
    py::object type_name = py::type::handle_of(value).attr("__name__");
    // A missing or None file gives "descriptions file: " with no name.
    py::str head = file && !file.is_none() ? mx::compose({"descriptions file ", file, ": "})
                                           : py::str("descriptions file: ");
    // An empty place stands for the top level of the file.
    py::str subject = mx::truth(where) ? mx::compose({"'", where, "'"}) : py::str("the top level");
    mx::raise(type, mx::compose({head, subject, " must be ", kind, ", not ", type_name}));
}

}  // namespace

py::object get(py::handle part, py::handle key, py::handle default_, py::handle where, py::handle file) {
    PyObject* method = PyObject_GetAttrString(part.ptr(), "get");
    if (!method) {
        // Any other error from the lookup is raised as it is; only a missing `get` becomes the
        // named AttributeError.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) mx::fail();
        PyErr_Clear();
        wrong_kind(PyExc_AttributeError, part, "a mapping", where, file);
    }
    py::object get = mx::steal(method);
    // The empty handle means no default, so a dict gives None for a missing key.
    return default_ ? get(key, default_) : get(key);
}

void require_text(py::handle value, py::handle where, py::handle file) {
    // None passes, so an absent value is accepted.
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
    // The note is attached to the instance before it is raised, so the message text itself stays
    // fixed.
    if (!file.is_none()) mx::add_note(error, mx::compose({"descriptions file: ", file}));
    mx::raise(type, error);
}

namespace {

py::str head(py::handle file) {
    return file && !file.is_none() ? mx::compose({"descriptions file ", file, ": "}) : py::str("descriptions file: ");
}

bool one_of(py::handle key, std::initializer_list<const char*> keys) {
    // Keys that are not str never match, so each one is warned about.
    if (!PyUnicode_Check(key.ptr())) return false;
    for (const char* k : keys)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), k) == 0) return true;
    return false;
}

// Warns for every key of `part` (a dict; anything else is not looked at)
// outside `keys`; `what` names the part in the warning.
void check_keys(py::handle part, py::handle where, const char* what, std::initializer_list<const char*> keys,
                py::handle file) {
    if (!PyDict_Check(part.ptr())) return;
    std::string known;
    // Joins the known keys: {"description", "parameters"} gives "description, parameters".
    for (const char* k : keys) known += known.empty() ? k : std::string(", ") + k;
    py::str why = mx::compose({"is not read; ", what, " has: ", known});
    // At the top level the place is the key alone, formatted by mx::format, instead of a dotted
    // place.
    for (auto [key, value] : mx::items(part))
        if (!one_of(key, keys)) warn_unread(mx::truth(where) ? place(where, key) : mx::format(key), why, file);
}

// The entries of a section of entries (a dict), each checked against `keys`;
// returns the section's entries that are dicts, with their places.
std::vector<std::pair<py::object, py::str>> check_entries(py::handle desc, const char* section, const char* what,
                                                           std::initializer_list<const char*> keys, py::handle file) {
    std::vector<std::pair<py::object, py::str>> entries;
    // A non-dict file or section gives no entries and no warnings; whatever reads it later reports
    // the wrong kind.
    py::object part = PyDict_Check(desc.ptr()) ? desc.attr("get")(section) : py::none();
    if (!PyDict_Check(part.ptr())) return entries;
    for (auto [name, entry] : mx::items(part)) {
        py::str where = place(py::str(section), name);
        check_keys(entry, where, what, keys, file);
        // Non-dict entries are left out here too, just as check_keys skipped them.
        if (PyDict_Check(entry.ptr())) entries.emplace_back(py::reinterpret_borrow<py::object>(entry), where);
    }
    return entries;
}

}  // namespace

void warn_unread(py::handle where, py::handle why, py::handle file) {
    mx::import("logging").attr("warning")(mx::compose({head(file), "'", where, "' ", why}));
}

void warn_unread_keys(py::handle desc, py::handle file) {
    // `responses` is accepted at the top level, but its entries are not checked here. They are
    // compared with each model's fields when a model is decorated.
    check_keys(desc, py::str(""), "the top level", {"server", "tools", "resources", "prompts", "responses"}, file);
    if (!PyDict_Check(desc.ptr())) return;
    check_keys(desc.attr("get")("server"), py::str("server"), "server", {"name", "instructions"}, file);
    for (const auto& [entry, where] : check_entries(desc, "tools", "a tool entry", {"description", "parameters"}, file)) {
        py::object parameters = entry.attr("get")("parameters");
        if (!PyDict_Check(parameters.ptr())) continue;
        py::str parameters_place = place(where, py::str("parameters"));
        for (auto [name, parameter] : mx::items(parameters))
            check_keys(parameter, place(parameters_place, name), "a parameter entry", {"description"}, file);
    }
    // Only the warnings are wanted here; the returned entries are dropped.
    check_entries(desc, "resources", "a resource entry", {"uri", "description"}, file);
    check_entries(desc, "prompts", "a prompt entry", {"description"}, file);
}

py::str file_suffix(py::handle file) {
    return file.is_none() ? py::str("") : mx::compose({"; descriptions file: ", file});
}

}  // namespace descriptions
