// Direct construction of the tool models (see tool_models.hpp).
#include "mirovex/core/tools/http_tool/tool_models.hpp"

#include <array>

namespace mirovex_models {
namespace {

using mx::fail;
using mx::steal;

// Names, made once for the process.
struct Names {
    // The four slots that validation sets, in this order.
    std::array<py::str, 4> slots{py::str("__dict__"), py::str("__pydantic_extra__"), py::str("__pydantic_private__"),
                                 py::str("__pydantic_fields_set__")};
    py::str init{"__init__"}, fields{"__pydantic_fields__"}, annotation{"annotation"},
        handlers{"__pydantic_setattr_handlers__"}, zh_Hans{"zh_Hans"}, type{"type"};
    py::tuple no_args{0};
};
enum Slot { S_DICT, S_EXTRA, S_PRIVATE, S_FIELDS_SET };

const Names& names() {
    return mx::process_value([] { return Names(); });
}

// What a class call of a model consults, as it was when the direct path was
// proven for it: the namespace of every class of its MRO but `object` (the
// validator, the configuration, the fields, the enumerations, __new__,
// __init__, __setattr__ and everything else assigned to a class), and what
// the `__init__` functions among them run (their code and what their
// closure holds), which changes without an assignment to a class. A type's version changes with any assignment to it or to a base, so
// an unchanged version spares the comparison of the namespaces.
class Proof {
public:
    // False when the class is not one whose calls can be proven.
    bool take(PyTypeObject* t) {
        *this = Proof();
        PyObject* mro = t->tp_mro;
        if (!mro || !PyTuple_Check(mro)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
            if (base == &PyBaseObject_Type) continue;
            if (!base->tp_dict || !PyDict_CheckExact(base->tp_dict)) return false;
            Namespace ns{py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(base)), {}};
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(base->tp_dict, &pos, &key, &value))
                ns.entries.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
            PyObject* init = PyDict_GetItemWithError(base->tp_dict, names().init.ptr());
            if (!init && PyErr_Occurred()) fail();
            if (init && PyFunction_Check(init)) inits_.push_back(function_state(init));
            classes_.push_back(std::move(ns));
        }
        tag_ = mx::type_version(t);
        return true;
    }

    bool holds(PyTypeObject* t) {
        if (tag_ == 0 || mx::type_version(t) != tag_) {
            if (!namespaces_hold(t)) return false;
            // A lookup gives the type a version again once it was changed.
            _PyType_Lookup(t, names().init.ptr());
            tag_ = mx::type_version(t);
        }
        for (const FunctionState& f : inits_)
            if (!runs_as_proven(f)) return false;
        return true;
    }

private:
    struct Namespace {
        py::object type;
        std::vector<std::pair<py::object, py::object>> entries;
    };
    // A Python function's code and what its closure holds (the package's own
    // functions hold their body there).
    struct FunctionState {
        py::object function, code;
        std::vector<py::object> cells;
    };

    static PyObject* cell_contents(PyObject* closure, Py_ssize_t i) {
        PyObject* cell = PyTuple_GET_ITEM(closure, i);
        return PyCell_Check(cell) ? PyCell_GET(cell) : nullptr;
    }

    static FunctionState function_state(PyObject* fn) {
        FunctionState s;
        s.function = py::reinterpret_borrow<py::object>(fn);
        s.code = py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(fn));
        PyObject* closure = PyFunction_GET_CLOSURE(fn);
        if (closure && PyTuple_Check(closure))
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i)
                s.cells.push_back(py::reinterpret_borrow<py::object>(cell_contents(closure, i)));
        return s;
    }

    // The function runs what it ran when the path was proven.
    static bool runs_as_proven(const FunctionState& f) {
        PyObject* fn = f.function.ptr();
        if (PyFunction_GET_CODE(fn) != f.code.ptr()) return false;
        PyObject* closure = PyFunction_GET_CLOSURE(fn);
        Py_ssize_t n = closure && PyTuple_Check(closure) ? PyTuple_GET_SIZE(closure) : 0;
        if (n != static_cast<Py_ssize_t>(f.cells.size())) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (cell_contents(closure, i) != f.cells[static_cast<std::size_t>(i)].ptr()) return false;
        return true;
    }

    bool namespaces_hold(PyTypeObject* t) const {
        PyObject* mro = t->tp_mro;
        if (!mro || !PyTuple_Check(mro)) return false;
        std::size_t k = 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
            if (base == &PyBaseObject_Type) continue;
            if (k == classes_.size() || classes_[k].type.ptr() != reinterpret_cast<PyObject*>(base)) return false;
            const Namespace& ns = classes_[k++];
            PyObject* dict = base->tp_dict;
            if (!dict || !PyDict_CheckExact(dict) ||
                PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(ns.entries.size()))
                return false;
            // The keys of a type's namespace are exact str: the lookups run no Python code.
            for (const auto& [key, value] : ns.entries) {
                PyObject* now = PyDict_GetItemWithError(dict, key.ptr());
                if (!now && PyErr_Occurred()) fail();
                if (now != value.ptr()) return false;
            }
        }
        return k == classes_.size();
    }

    std::vector<Namespace> classes_;
    std::vector<FunctionState> inits_;
    unsigned int tag_ = 0;
};

// A model class this package made, as it was when it was registered: the
// proof of what its call consults, where validation stores its values, and
// the field names as validation stores them (the key objects of __dict__ in
// declaration order, and the fields set of the names the parser passes). The
// names are taken from one instance that the class validated, so a direct
// instance shares them, as every validated one does. The references are the
// process's: a module run again registers its new classes in their place.
struct OwnModel {
    py::object cls;
    Proof proof;
    std::array<py::object, 4> slots;  // the class's descriptors of Names::slots
    std::vector<py::object> keys;     // every field
    py::object fields_set;            // the names passed, as a set to copy
    // What an assignment to a field runs, memoised by the model per name; the
    // handler that only stores the value, when the model library has one.
    py::object handlers, field_handler;

    // `sample`, an instance of `c` validated with every field named in
    // `passed`; `count` is the number of fields the direct path fills.
    void set(py::handle c, py::handle sample, std::initializer_list<const char*> passed, std::size_t count) {
        const Names& n = names();
        *this = OwnModel();
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(c.ptr());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            PyObject* found = _PyType_Lookup(t, n.slots[i].ptr());
            if (!found || !Py_TYPE(found)->tp_descr_set) return;  // not a model as expected: never made directly
            slots[i] = py::reinterpret_borrow<py::object>(found);
        }
        py::object d = steal(PyObject_GetAttr(sample.ptr(), n.slots[S_DICT].ptr()));
        for (py::handle key : d) keys.push_back(py::reinterpret_borrow<py::object>(key));
        if (keys.size() != count) return;
        py::object set = steal(PyObject_GenericGetAttr(sample.ptr(), n.slots[S_FIELDS_SET].ptr()));
        if (PyObject_Length(set.ptr()) != static_cast<Py_ssize_t>(passed.size())) return;
        for (const char* name : passed)
            if (!mx::contains(set, py::str(name))) return;
        fields_set = steal(PySet_New(set.ptr()));
        if (PyObject* h = _PyType_Lookup(t, n.handlers.ptr()); h && PyDict_CheckExact(h)) {
            handlers = py::reinterpret_borrow<py::object>(h);
            field_handler = py::getattr(mx::import("pydantic.main"), "_model_field_setattr_handler", py::none());
        }
        if (!proof.take(t)) return;
        cls = py::reinterpret_borrow<py::object>(c);
    }

    // An assignment of field `name` on an instance stores the value and
    // nothing else: the model has memoised the storing handler for it.
    bool assignment_stores(py::handle name) const {
        if (!handlers || field_handler.is_none()) return false;
        PyObject* h = PyDict_GetItemWithError(handlers.ptr(), name.ptr());
        if (!h && PyErr_Occurred()) fail();
        return h && h == field_handler.ptr();
    }
};

struct Registry {
    OwnModel multilingual, tool_parameter, bundle;
    // The classes that ToolParameter's fields and ApiToolBundle's lists name.
    py::object label_cls, type_enum, form_enum, bundle_item;
};

Registry& registry() {
    static Registry* r = new Registry();  // holds no object until registration
    return *r;
}

// `cls` is `own.cls`, and its call still consults what it did when the path
// was proven: the metaclass's call is type's, and the proof holds.
bool is_own(OwnModel& own, py::handle cls) {
    if (!own.cls || cls.ptr() != own.cls.ptr()) return false;
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call) return false;
    return own.proof.holds(reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

// A new instance of `own`'s class (checked by the caller) holding what
// validation stores: `values` for the fields in order, the set of the names
// passed, no extra and no private values. Validation sets the four slots as
// object.__setattr__ does, through the class's descriptors.
py::object model_instance(const OwnModel& own, std::initializer_list<py::handle> values) {
    const Names& n = names();
    if (values.size() != own.keys.size()) mx::raise(PyExc_SystemError, "a model made directly needs every field");
    py::object dict = steal(PyDict_New());
    std::size_t i = 0;
    for (py::handle v : values)
        if (PyDict_SetItem(dict.ptr(), own.keys[i++].ptr(), v.ptr()) < 0) fail();
    py::object fields_set = steal(PySet_New(own.fields_set.ptr()));
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(own.cls.ptr());
    py::object self = steal(t->tp_new(t, n.no_args.ptr(), nullptr));
    auto store = [&](Slot slot, PyObject* value) {
        PyObject* descr = own.slots[slot].ptr();
        if (Py_TYPE(descr)->tp_descr_set(descr, self.ptr(), value) < 0) fail();
    };
    store(S_DICT, dict.ptr());
    store(S_EXTRA, Py_None);
    store(S_PRIVATE, Py_None);
    store(S_FIELDS_SET, fields_set.ptr());
    return self;
}

void put(py::handle d, const char* key, py::handle value) {
    if (PyDict_SetItemString(d.ptr(), key, value.ptr()) < 0) fail();
}

bool str_or_none(py::handle v) { return v.ptr() == Py_None || PyUnicode_CheckExact(v.ptr()); }
bool exact(py::handle v, const py::object& cls) {
    return cls && reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())) == cls.ptr();
}

// The annotation of field `name` of a pydantic class.
py::object field_annotation(py::handle cls, const char* name) {
    const Names& n = names();
    py::object fields = steal(PyObject_GetAttr(cls.ptr(), n.fields.ptr()));
    return steal(PyObject_GetAttr(py::object(fields[py::str(name)]).ptr(), n.annotation.ptr()));
}

// A list of exact `item` instances (None passes), copied as validation copies it.
bool list_of(py::handle v, const py::object& item) {
    if (v.ptr() == Py_None) return true;
    if (!PyList_CheckExact(v.ptr())) return false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(v.ptr()); i < n; ++i)
        if (!exact(PyList_GET_ITEM(v.ptr(), i), item)) return false;
    return true;
}
py::object list_copy(py::handle v) {
    if (v.ptr() == Py_None) return py::none();
    return steal(PyList_GetSlice(v.ptr(), 0, PyList_GET_SIZE(v.ptr())));
}

}  // namespace

// ------------------------------------------------------------------ registration

void register_entities(py::handle multilingual_text, py::handle tool_parameter) {
    Registry& r = registry();
    r.multilingual = OwnModel();
    r.tool_parameter = OwnModel();
    r.label_cls = py::object();
    py::object text = multilingual_text(py::arg("en_US") = "", py::arg("zh_Hans") = "");
    r.multilingual.set(multilingual_text, text, {"zh_Hans", "en_US"}, 2);
    // ToolParameter is made directly only when its fields name these classes.
    py::object label = field_annotation(tool_parameter, "label");
    if (!label.is(multilingual_text)) return;
    r.label_cls = label;
    r.type_enum = field_annotation(tool_parameter, "type");
    r.form_enum = field_annotation(tool_parameter, "form");
    py::object parameter = tool_parameter(py::arg("name") = "", py::arg("label") = text,
                                          py::arg("human_description") = py::none(),
                                          py::arg("type") = r.type_enum.attr("STRING"), py::arg("required") = false,
                                          py::arg("form") = r.form_enum.attr("LLM"),
                                          py::arg("llm_description") = py::none(), py::arg("default") = py::none());
    r.tool_parameter.set(tool_parameter, parameter,
                         {"name", "label", "human_description", "type", "form", "llm_description", "required",
                          "default"},
                         12);
}

void register_bundle(py::handle api_tool_bundle, py::handle tool_parameter) {
    Registry& r = registry();
    r.bundle = OwnModel();
    py::object bundle = api_tool_bundle(py::arg("server_url") = "", py::arg("method") = "",
                                        py::arg("summary") = py::none(), py::arg("operation_id") = "",
                                        py::arg("parameters") = py::none(), py::arg("returns") = py::none(),
                                        py::arg("author") = "", py::arg("icon") = py::none(),
                                        py::arg("openapi") = py::dict());
    r.bundle.set(api_tool_bundle, bundle,
                 {"server_url", "method", "summary", "operation_id", "parameters", "returns", "author", "icon",
                  "openapi"},
                 9);
    r.bundle_item = py::reinterpret_borrow<py::object>(tool_parameter);
}

// ------------------------------------------------------------------ MultilingualText

py::object multilingual_text(py::handle cls, py::handle en, py::handle zh) {
    const Names& n = names();
    Registry& r = registry();
    if (PyUnicode_CheckExact(en.ptr()) && str_or_none(zh) && is_own(r.multilingual, cls)) {
        // Validation stores both texts; the class's __init__ then puts the
        // English text in place of a missing or empty Chinese one, through
        // the model's own assignment unless that only stores it.
        bool zh_given = zh.ptr() != Py_None && PyUnicode_GET_LENGTH(zh.ptr()) > 0;
        if (zh_given) return model_instance(r.multilingual, {zh, en});
        if (r.multilingual.assignment_stores(n.zh_Hans)) return model_instance(r.multilingual, {en, en});
        py::object self = model_instance(r.multilingual, {zh, en});
        if (PyObject_SetAttr(self.ptr(), n.zh_Hans.ptr(), en.ptr()) < 0) fail();
        return self;
    }
    py::object kw = steal(PyDict_New());
    put(kw, "en_US", en);
    put(kw, "zh_Hans", zh);
    return steal(PyObject_Call(cls.ptr(), n.no_args.ptr(), kw.ptr()));
}

// ------------------------------------------------------------------ ToolParameter

py::dict ToolParameterArgs::kwargs() const {
    py::dict kw;
    put(kw, "name", name);
    put(kw, "label", label);
    put(kw, "human_description", human_description);
    put(kw, "type", type);
    put(kw, "required", required);
    put(kw, "form", form);
    put(kw, "llm_description", llm_description);
    put(kw, "default", default_);
    return kw;
}

py::object tool_parameter_direct(py::handle cls, const ToolParameterArgs& a) {
    Registry& r = registry();
    if (!PyUnicode_CheckExact(a.name.ptr()) || !exact(a.label, r.label_cls) ||
        !(a.human_description.is_none() || exact(a.human_description, r.label_cls)) ||
        !exact(a.type, r.type_enum) || !exact(a.form, r.form_enum) || !PyBool_Check(a.required.ptr()) ||
        !str_or_none(a.llm_description))
        return py::object();
    // Optional[Union[float, int, str]]: an exact float, int or str is kept as
    // it is; a bool becomes the float of its value.
    PyObject* d = a.default_.ptr();
    if (!(d == Py_None || PyUnicode_CheckExact(d) || PyLong_CheckExact(d) || PyFloat_CheckExact(d) ||
          PyBool_Check(d)))
        return py::object();
    if (!is_own(r.tool_parameter, cls)) return py::object();
    py::object default_ = a.default_;
    if (PyBool_Check(d)) default_ = steal(PyFloat_FromDouble(d == Py_True ? 1.0 : 0.0));
    // name, label, human_description, placeholder, type, form, llm_description,
    // required, default, min, max, options
    return model_instance(r.tool_parameter,
                          {a.name, a.label, a.human_description, Py_None, a.type, a.form, a.llm_description,
                           a.required, default_, Py_None, Py_None, Py_None});
}

void assign_type(py::handle self, py::handle type) {
    const Names& n = names();
    OwnModel& own = registry().tool_parameter;
    if (is_own(own, reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))) && own.assignment_stores(n.type)) {
        // The storing handler: `self.__dict__[name] = value`, and the name
        // joins the fields set.
        auto get = [&](Slot slot) {
            PyObject* descr = own.slots[slot].ptr();
            descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
            return get ? steal(get(descr, self.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))))
                       : steal(PyObject_GetAttr(self.ptr(), n.slots[slot].ptr()));
        };
        py::object dict = get(S_DICT);
        if (PyObject_SetItem(dict.ptr(), n.type.ptr(), type.ptr()) < 0) fail();
        py::object fields_set = get(S_FIELDS_SET);
        if (PySet_CheckExact(fields_set.ptr())) {
            if (PySet_Add(fields_set.ptr(), n.type.ptr()) < 0) fail();
        } else {
            steal(PyObject_CallMethodOneArg(fields_set.ptr(), py::str("add").ptr(), n.type.ptr()));
        }
        return;
    }
    if (PyObject_SetAttr(self.ptr(), n.type.ptr(), type.ptr()) < 0) fail();
}

// ------------------------------------------------------------------ ApiToolBundle

py::dict BundleArgs::kwargs() const {
    py::dict kw;
    put(kw, "server_url", server_url);
    put(kw, "method", method);
    put(kw, "summary", summary);
    put(kw, "operation_id", operation_id);
    put(kw, "parameters", parameters);
    put(kw, "returns", returns);
    put(kw, "author", author);
    put(kw, "icon", icon);
    put(kw, "openapi", openapi);
    return kw;
}

py::object api_tool_bundle(py::handle cls, const BundleArgs& a) {
    const Names& n = names();
    Registry& r = registry();
    bool direct = PyUnicode_CheckExact(a.server_url.ptr()) && PyUnicode_CheckExact(a.method.ptr()) &&
                  str_or_none(a.summary) && PyUnicode_CheckExact(a.operation_id.ptr()) &&
                  list_of(a.parameters, r.bundle_item) && list_of(a.returns, r.bundle_item) &&
                  PyUnicode_CheckExact(a.author.ptr()) && str_or_none(a.icon) && PyDict_CheckExact(a.openapi.ptr());
    if (direct) {
        // Dict[str, Any]: a new dict with the same str keys and values.
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (direct && PyDict_Next(a.openapi.ptr(), &pos, &key, &value)) direct = PyUnicode_CheckExact(key);
    }
    if (!direct || !is_own(r.bundle, cls)) return steal(PyObject_Call(cls.ptr(), n.no_args.ptr(), a.kwargs().ptr()));
    py::object openapi = steal(PyDict_Copy(a.openapi.ptr()));
    return model_instance(r.bundle,
                          {a.server_url, a.method, a.summary, a.operation_id, list_copy(a.parameters),
                           list_copy(a.returns), a.author, a.icon, openapi});
}

}  // namespace mirovex_models
