// Methods and functions with C++ bodies: binding, the call entry, the factory.
//
// A function made here is the runtime's trampoline around
//     functools.partial(entry, signature, defaults, kept)
// where `entry` is a builtin taking the interpreter's vectorcall layout, so a
// call reaches the binder without a tuple or dict being built. The partial
// holds every Python object of the definition where the collector sees it;
// the entry's own C++ data is the parameter names and the body.
#include "runtime/classes.hpp"

#include "runtime/text.hpp"

namespace mx {

namespace detail {
// What the call entry binds by: the parameters' names, kinds and defaults,
// in order.
struct ParamTable {
    std::vector<std::string> names;
    std::vector<py::object> keys;  // the names as Python strings
    std::vector<ParamKind> kinds;
    std::vector<bool> has_default;
    std::size_t positional = 0;  // parameters that take a positional argument
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
};
}  // namespace detail

using detail::ParamTable;

// ---------------------------------------------------------------- Bound

const py::object& Bound::operator[](std::string_view name) const {
    for (std::size_t i = 0; i < params->names.size(); ++i)
        if (params->names[i] == name) return values[i];
    throw std::out_of_range("no parameter named " + std::string(name));
}

// ---------------------------------------------------------------- Binder

Binder::Binder(const std::vector<Param>& params, py::object returns) {
    auto s = std::make_shared<ParamTable>();
    py::list defaults;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        s->names.push_back(p.name);
        s->keys.push_back(steal(PyUnicode_InternFromString(p.name.c_str())));
        s->kinds.push_back(p.kind);
        s->has_default.push_back(static_cast<bool>(p.default_));
        defaults.append(p.default_ ? p.default_ : py::none());
        switch (p.kind) {
            case ParamKind::positional_only:
            case ParamKind::positional_or_keyword: ++s->positional; break;
            case ParamKind::var_positional: s->var_positional = static_cast<Py_ssize_t>(i); break;
            case ParamKind::var_keyword: s->var_keyword = static_cast<Py_ssize_t>(i); break;
            case ParamKind::keyword_only: break;
        }
    }
    params_ = std::move(s);
    signature_ = make_signature(params, std::move(returns));
    defaults_ = py::tuple(defaults);
}

namespace {

// True when the two names are the same text.
bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    return PyUnicode_Check(a) && PyUnicode_Compare(a, b) == 0;
}

// Binds a call in place, as the interpreter binds a Python function's call;
// false when it does not bind (too many positional arguments, an unknown
// keyword, a second value for a parameter, a missing argument).
bool bind_fast(const ParamTable& s, PyObject* defaults, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::vector<py::object>& out) {
    const std::size_t n = s.names.size();
    const auto npos = static_cast<Py_ssize_t>(s.positional);
    if (nargs > npos && s.var_positional < 0) return false;
    Py_ssize_t take = nargs < npos ? nargs : npos;
    for (Py_ssize_t i = 0; i < take; ++i) out[static_cast<std::size_t>(i)] = py::reinterpret_borrow<py::object>(args[i]);
    if (s.var_positional >= 0) {
        Py_ssize_t extra = nargs > npos ? nargs - npos : 0;
        py::tuple rest(extra);
        for (Py_ssize_t i = 0; i < extra; ++i) {
            Py_INCREF(args[npos + i]);
            PyTuple_SET_ITEM(rest.ptr(), i, args[npos + i]);
        }
        out[static_cast<std::size_t>(s.var_positional)] = std::move(rest);
    }
    py::dict more;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        PyObject* value = args[nargs + j];
        std::size_t found = n;
        for (std::size_t i = 0; i < n; ++i) {
            ParamKind k = s.kinds[i];
            if (k != ParamKind::positional_or_keyword && k != ParamKind::keyword_only) continue;
            if (same_name(key, s.keys[i].ptr())) {
                found = i;
                break;
            }
        }
        if (found < n) {
            if (out[found]) return false;
            out[found] = py::reinterpret_borrow<py::object>(value);
        } else if (s.var_keyword >= 0) {
            // As the interpreter does: a name given twice keeps the last value.
            if (PyDict_SetItem(more.ptr(), key, value) < 0) fail();
        } else {
            return false;
        }
    }
    if (s.var_keyword >= 0) out[static_cast<std::size_t>(s.var_keyword)] = std::move(more);
    for (std::size_t i = 0; i < n; ++i) {
        if (out[i]) continue;
        if (!s.has_default[i]) return false;
        out[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults, static_cast<Py_ssize_t>(i)));
    }
    return true;
}

// Vectorcall arguments as the tuple and dict of a regular call.
std::pair<py::tuple, py::dict> unflatten(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::tuple positional(nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(positional.ptr(), i, args[i]);
    }
    py::dict named;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j)
        if (PyDict_SetItem(named.ptr(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) fail();
    return {std::move(positional), std::move(named)};
}

// The names as the interpreter lists them in its call errors:
// 'a' / 'a' and 'b' / 'a', 'b', and 'c'.
py::str listed_names(const std::vector<py::object>& names) {
    std::vector<py::object> quoted;
    for (const py::object& name : names) quoted.push_back(py::repr(name));
    const std::size_t n = quoted.size();
    if (n == 1) return py::str(quoted[0]);
    if (n == 2) return compose({quoted[0], " and ", quoted[1]});
    py::list head;
    for (std::size_t i = 0; i + 2 < n; ++i) head.append(quoted[i]);
    return compose({py::str(", ").attr("join")(head), ", ", quoted[n - 2], ", and ", quoted[n - 1]});
}

// Raises the TypeError that a Python function with this parameter list,
// named `qualname`, gives for the call, with the interpreter's own wording
// and in the order it checks. Called for a call that bind_fast refused, which
// it refuses for the same reasons.
[[noreturn]] void refuse_call(const std::string& qualname, const ParamTable& s, Py_ssize_t nargs, PyObject* kwnames) {
    const std::size_t n = s.names.size();
    const std::size_t npos = s.positional;
    const std::string who = qualname + "()";
    auto fail_with = [](py::str message) { raise(PyExc_TypeError, message); };
    std::vector<bool> given(n, false);
    for (std::size_t i = 0; i < npos && static_cast<Py_ssize_t>(i) < nargs; ++i) given[i] = true;

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        std::size_t found = n;
        for (std::size_t i = 0; i < n; ++i) {
            ParamKind k = s.kinds[i];
            if ((k == ParamKind::positional_or_keyword || k == ParamKind::keyword_only) &&
                same_name(key, s.keys[i].ptr())) {
                found = i;
                break;
            }
        }
        if (found == n) {
            if (s.var_keyword >= 0) continue;
            std::vector<py::object> positional_only;
            for (std::size_t i = 0; i < n; ++i) {
                if (s.kinds[i] != ParamKind::positional_only) continue;
                for (Py_ssize_t other = 0; other < nkw; ++other)
                    if (same_name(PyTuple_GET_ITEM(kwnames, other), s.keys[i].ptr()))
                        positional_only.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kwnames, other)));
            }
            if (!positional_only.empty()) {
                py::list words;
                for (const py::object& word : positional_only) words.append(word);
                fail_with(compose({who, " got some positional-only arguments passed as keyword arguments: '",
                                   py::str(", ").attr("join")(words), "'"}));
            }
            fail_with(compose({who, " got an unexpected keyword argument '", str_of(key), "'"}));
        }
        if (given[found])
            fail_with(compose({who, " got multiple values for argument '", str_of(key), "'"}));
        given[found] = true;
    }

    std::size_t positional_defaults = 0;
    for (std::size_t i = 0; i < npos; ++i) positional_defaults += s.has_default[i] ? 1 : 0;
    if (nargs > static_cast<Py_ssize_t>(npos) && s.var_positional < 0) {
        std::size_t keywords_given = 0;
        for (std::size_t i = 0; i < n; ++i) keywords_given += s.kinds[i] == ParamKind::keyword_only && given[i];
        std::string takes = positional_defaults
                                ? "from " + std::to_string(npos - positional_defaults) + " to " + std::to_string(npos) +
                                      " positional arguments"
                                : std::to_string(npos) + " positional argument" + (npos == 1 ? "" : "s");
        std::string also = keywords_given ? " positional argument" + std::string(nargs != 1 ? "s" : "") + " (and " +
                                                std::to_string(keywords_given) + " keyword-only argument" +
                                                (keywords_given != 1 ? "s" : "") + ")"
                                          : "";
        fail_with(compose({who, " takes ", takes, " but ", std::to_string(nargs), also,
                           nargs == 1 && !keywords_given ? " was given" : " were given"}));
    }

    std::vector<py::object> missing;
    for (std::size_t i = 0; i < npos; ++i)
        if (!given[i] && !s.has_default[i]) missing.push_back(s.keys[i]);
    const char* kind = "positional";
    if (missing.empty()) {
        kind = "keyword-only";
        for (std::size_t i = 0; i < n; ++i)
            if (s.kinds[i] == ParamKind::keyword_only && !given[i] && !s.has_default[i]) missing.push_back(s.keys[i]);
    }
    if (!missing.empty())
        fail_with(compose({who, " missing ", std::to_string(missing.size()), " required ", kind, " argument",
                           missing.size() == 1 ? "" : "s", ": ", listed_names(missing)}));
    raise(PyExc_SystemError, who + " could not bind a call that has no fault");
}

// ---------------------------------------------------------------- the call entry

struct Entry {
    std::string qualname;
    std::shared_ptr<ParamTable> params;
    Body body;
    AsyncBody async_body;
    UnboundBody unbound_body;
    // The type of the kept state (and the size of a kept tuple), as made.
    py::object kept_type;
    Py_ssize_t kept_size = -1;
};

// The class of the signatures the entry binds with.
PyTypeObject* signature_class() {
    const py::object& cls = process_value([] { return py::object(import("inspect").attr("Signature")); });
    return reinterpret_cast<PyTypeObject*>(cls.ptr());
}

// What the entry's partial carries, checked: the partial is a Python object
// whose arguments any code may replace (`__setstate__`), and the binder reads
// the defaults and the bodies read the kept state by position.
struct Carried {
    py::object signature, defaults, kept;
};

[[noreturn]] void refuse(const Entry& entry) {
    raise(PyExc_TypeError, entry.qualname + "() cannot run: its functools.partial no longer carries the "
                                            "signature, defaults and state it was made with");
}

Carried carried(const Entry& entry, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 3) refuse(entry);
    // Held for the call: the partial may drop its own references meanwhile.
    Carried c{py::reinterpret_borrow<py::object>(args[0]), py::reinterpret_borrow<py::object>(args[1]),
              py::reinterpret_borrow<py::object>(args[2])};
    if (!PyObject_TypeCheck(c.signature.ptr(), signature_class())) refuse(entry);
    if (!PyTuple_CheckExact(c.defaults.ptr()) ||
        PyTuple_GET_SIZE(c.defaults.ptr()) != static_cast<Py_ssize_t>(entry.params->names.size()))
        refuse(entry);
    if (Py_TYPE(c.kept.ptr()) != reinterpret_cast<PyTypeObject*>(entry.kept_type.ptr())) refuse(entry);
    if (entry.kept_size >= 0 && PyTuple_GET_SIZE(c.kept.ptr()) != entry.kept_size) refuse(entry);
    return c;
}

Bound bind_call(const Entry& entry, const Carried& c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::shared_ptr<ParamTable>& params = entry.params;
    Bound b;
    b.params = params;
    b.values.resize(params->names.size());
    // A call that does not bind fails as the call of a Python function of
    // that name fails.
    if (!bind_fast(*params, c.defaults.ptr(), args, nargs, kwnames, b.values))
        refuse_call(entry.qualname, *params, nargs, kwnames);
    b.kept = c.kept;
    return b;
}

py::object call_unbound(const UnboundBody& body, py::handle kept, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    auto [positional, named] = unflatten(args, nargs, kwnames);
    return body(kept, py::args(std::move(positional)), py::kwargs(std::move(named)));
}

constexpr const char* kEntryCapsule = "mirovex.method_entry";

// entry(signature, defaults, kept, *args, **kwargs): binds and runs the body.
PyObject* call_entry(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    try {
        auto* entry = static_cast<Entry*>(PyCapsule_GetPointer(capsule, kEntryCapsule));
        if (!entry) return nullptr;
        // The capsule (and so the body) lives until the call ends, whatever
        // happens meanwhile to the function and its partial.
        py::object hold = py::reinterpret_borrow<py::object>(capsule);
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        Carried c = carried(*entry, args, nargs);
        if (entry->unbound_body) return call_unbound(entry->unbound_body, c.kept, args + 3, nargs - 3, kwnames).release().ptr();
        Bound b = bind_call(*entry, c, args + 3, nargs - 3, kwnames);
        if (entry->body) return entry->body(b).release().ptr();
        // The awaitable holds the entry's capsule: the body lives until the
        // coroutine ends.
        Task t = entry->async_body(std::move(b));
        return to_awaitable(std::move(t), std::move(hold)).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

PyMethodDef kEntryDef = {"method_entry", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_entry)),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};

py::object make_entry(Entry made) {
    auto* entry = new Entry(std::move(made));
    PyObject* capsule = PyCapsule_New(entry, kEntryCapsule, [](PyObject* c) {
        delete static_cast<Entry*>(PyCapsule_GetPointer(c, kEntryCapsule));
    });
    if (!capsule) {
        delete entry;
        fail();
    }
    py::object self = steal(capsule);
    return steal(PyCFunction_NewEx(&kEntryDef, self.ptr(), nullptr));
}

const py::object& partial_type() {
    return process_value([] { return py::object(import("functools").attr("partial")); });
}

}  // namespace

// ---------------------------------------------------------------- Builder

Builder::Builder(py::dict globals, std::string owner)
    : globals_(std::move(globals)), owner_(std::move(owner)) {
    module_ = py::str(globals_["__name__"]).cast<std::string>();
}

FnMeta Builder::meta(const Def& def, const Binder& binder) const {
    FnMeta m;
    m.name = def.name;
    m.qualname = qualname(def.name);
    m.module = module_;
    m.doc = def.doc ? def.doc : py::none();
    m.signature = binder.signature();
    m.globals = globals_;
    return m;
}

// functools.partial(entry, signature, defaults, kept): the callable behind
// the trampoline, around an entry that runs one of the bodies.
py::object Builder::impl(const Def& def, const Binder& binder, Body body, AsyncBody async_body,
                         UnboundBody unbound_body) const {
    py::object kept = def.kept ? def.kept : py::none();
    signature_class();  // made here, so that a call never has to import
    Entry entry{qualname(def.name), binder.params_, std::move(body), std::move(async_body), std::move(unbound_body),
                py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(kept.ptr()))),
                PyTuple_CheckExact(kept.ptr()) ? PyTuple_GET_SIZE(kept.ptr()) : -1};
    return partial_type()(make_entry(std::move(entry)), binder.signature(), binder.defaults_, kept);
}

py::object Builder::function(const Def& def, Body body) const {
    Binder binder(def.params, def.returns);
    return make_function_from(meta(def, binder), impl(def, binder, std::move(body), {}, {}));
}

py::object Builder::coroutine(const Def& def, AsyncBody body) const {
    Binder binder(def.params, def.returns);
    return make_coroutine_function_from(meta(def, binder), impl(def, binder, {}, std::move(body), {}));
}

py::object Builder::unbound(const Def& def, UnboundBody body) const {
    Binder binder(def.params, def.returns);
    return make_function_from(meta(def, binder), impl(def, binder, {}, {}, std::move(body)));
}

// ---------------------------------------------------------------- patched methods

py::object patched(py::handle owner, py::handle name, py::handle original) {
    py::object now = steal(PyObject_GetAttr(owner.ptr(), name.ptr()));
    if (now.is(original)) return py::object();
    return now;
}

py::object patched_method(py::handle self, py::handle name, py::handle original) {
    py::object now = steal(PyObject_GetAttr(self.ptr(), name.ptr()));
    if (now.is(original)) return py::object();
    if (PyMethod_Check(now.ptr()) && PyMethod_GET_FUNCTION(now.ptr()) == original.ptr() &&
        PyMethod_GET_SELF(now.ptr()) == self.ptr())
        return py::object();
    return now;
}

}  // namespace mx
