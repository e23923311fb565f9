// Direct construction of the tool models (see tool_models.hpp).
#include "mirovex/core/tools/http_tool/tool_models.hpp"

#include <array>

namespace mirovex_models {
namespace {

using mx::fail;
using mx::steal;

// Names, made once for the process.
struct Names {
    py::str init{"__init__"}, new_{"__new__"}, setattr{"__setattr__"}, dict{"__dict__"},
        fields_set{"__pydantic_fields_set__"}, extra{"__pydantic_extra__"}, private_{"__pydantic_private__"},
        fields{"__pydantic_fields__"}, annotation{"annotation"}, zh_Hans{"zh_Hans"}, en_US{"en_US"}, name{"name"},
        label{"label"}, human_description{"human_description"}, placeholder{"placeholder"}, type{"type"},
        form{"form"}, llm_description{"llm_description"}, required{"required"}, default_{"default"}, min{"min"},
        max{"max"}, options{"options"}, server_url{"server_url"}, method{"method"}, summary{"summary"},
        operation_id{"operation_id"}, parameters{"parameters"}, returns{"returns"}, author{"author"},
        icon{"icon"}, openapi{"openapi"};
    py::tuple no_args{0};
};

// Held for the life of the process (never destroyed: it may outlive the
// interpreter's objects at exit).
Names& names() {
    static Names* n = [] {
        auto* made = new Names();
        for (py::str* s : {&made->zh_Hans, &made->en_US, &made->name, &made->label, &made->human_description,
                           &made->placeholder, &made->type, &made->form, &made->llm_description, &made->required,
                           &made->default_, &made->min, &made->max, &made->options, &made->server_url,
                           &made->method, &made->summary, &made->operation_id, &made->parameters,
                           &made->returns, &made->author, &made->icon, &made->openapi}) {
            PyObject* p = s->release().ptr();
            PyUnicode_InternInPlace(&p);
            *s = py::reinterpret_steal<py::str>(p);
        }
        return made;
    }();
    return *n;
}

// A class this package made, with its construction machinery as it was when
// the class was registered. The references are the process's: a module run
// again registers its new classes in their place.
struct OwnClass {
    py::object cls, init, new_, setattr;
    unsigned int checked_tag = 0;  // the type's version when last found unchanged

    void set(py::handle c) {
        Names& n = names();
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(c.ptr());
        cls = py::reinterpret_borrow<py::object>(c);
        init = py::reinterpret_borrow<py::object>(_PyType_Lookup(t, n.init.ptr()));
        new_ = py::reinterpret_borrow<py::object>(_PyType_Lookup(t, n.new_.ptr()));
        setattr = py::reinterpret_borrow<py::object>(_PyType_Lookup(t, n.setattr.ptr()));
        checked_tag = 0;
    }
};

struct Registry {
    OwnClass multilingual, tool_parameter, bundle;
    // The classes that ToolParameter's fields and ApiToolBundle's lists name.
    py::object label_cls, type_enum, form_enum, bundle_item;
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

bool version_valid(PyTypeObject* t) {
#if PY_VERSION_HEX < 0x030C0000
    return t->tp_version_tag != 0 && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
#else
    return t->tp_version_tag != 0;
#endif
}

// `cls` is `own.cls`, and a call of it still runs the machinery it had: the
// metaclass's call is type's, and __new__, __init__ and __setattr__ resolve to
// what they resolved to. A type's version changes with any assignment to it or
// to a base, so an unchanged version spares the lookups.
bool is_own(OwnClass& own, py::handle cls) {
    if (!own.cls || cls.ptr() != own.cls.ptr()) return false;
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call) return false;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (own.checked_tag != 0 && version_valid(t) && t->tp_version_tag == own.checked_tag) return true;
    Names& n = names();
    if (_PyType_Lookup(t, n.init.ptr()) != own.init.ptr() || _PyType_Lookup(t, n.new_.ptr()) != own.new_.ptr() ||
        _PyType_Lookup(t, n.setattr.ptr()) != own.setattr.ptr())
        return false;
    own.checked_tag = version_valid(t) ? t->tp_version_tag : 0;
    return true;
}

// A new instance of `cls` holding what validation stores: the fields, the set
// of the names passed, no extra and no private values.
py::object model_instance(py::handle cls, py::handle dict, py::handle fields_set) {
    Names& n = names();
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object self = steal(t->tp_new(t, n.no_args.ptr(), nullptr));
    // What pydantic's validation does on the new instance: object.__setattr__.
    if (PyObject_GenericSetAttr(self.ptr(), n.dict.ptr(), dict.ptr()) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), n.extra.ptr(), Py_None) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), n.private_.ptr(), Py_None) < 0 ||
        PyObject_GenericSetAttr(self.ptr(), n.fields_set.ptr(), fields_set.ptr()) < 0)
        fail();
    return self;
}

py::object new_set(std::initializer_list<const py::str*> members) {
    py::object s = steal(PySet_New(nullptr));
    for (const py::str* m : members)
        if (PySet_Add(s.ptr(), m->ptr()) < 0) fail();
    return s;
}

void put(py::handle d, const py::str& key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) fail();
}

bool str_or_none(py::handle v) { return v.ptr() == Py_None || PyUnicode_CheckExact(v.ptr()); }
bool exact(py::handle v, const py::object& cls) {
    return cls && reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())) == cls.ptr();
}

// The annotation of field `name` of a pydantic class.
py::object field_annotation(py::handle cls, const char* name) {
    Names& n = names();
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
    r.multilingual.set(multilingual_text);
    r.tool_parameter = OwnClass();
    r.label_cls = py::object();
    // ToolParameter is made directly only when its fields name these classes.
    py::object label = field_annotation(tool_parameter, "label");
    if (!label.is(multilingual_text)) return;
    r.label_cls = label;
    r.type_enum = field_annotation(tool_parameter, "type");
    r.form_enum = field_annotation(tool_parameter, "form");
    r.tool_parameter.set(tool_parameter);
}

void register_bundle(py::handle api_tool_bundle, py::handle tool_parameter) {
    Registry& r = registry();
    r.bundle.set(api_tool_bundle);
    r.bundle_item = py::reinterpret_borrow<py::object>(tool_parameter);
}

// ------------------------------------------------------------------ MultilingualText

py::object multilingual_text(py::handle cls, py::handle en, py::handle zh) {
    Names& n = names();
    if (PyUnicode_CheckExact(en.ptr()) && str_or_none(zh) && is_own(registry().multilingual, cls)) {
        // Validation stores both texts; the class's __init__ then puts the
        // English text in place of a missing or empty Chinese one.
        bool zh_given = zh.ptr() != Py_None && PyUnicode_GET_LENGTH(zh.ptr()) > 0;
        py::object d = steal(PyDict_New());
        put(d, n.zh_Hans, zh_given ? zh : en);
        put(d, n.en_US, en);
        return model_instance(cls, d, new_set({&n.zh_Hans, &n.en_US}));
    }
    py::object kw = steal(PyDict_New());
    put(kw, n.en_US, en);
    put(kw, n.zh_Hans, zh);
    return steal(PyObject_Call(cls.ptr(), n.no_args.ptr(), kw.ptr()));
}

// ------------------------------------------------------------------ ToolParameter

py::dict ToolParameterArgs::kwargs() const {
    Names& n = names();
    py::dict kw;
    put(kw, n.name, name);
    put(kw, n.label, label);
    put(kw, n.human_description, human_description);
    put(kw, n.type, type);
    put(kw, n.required, required);
    put(kw, n.form, form);
    put(kw, n.llm_description, llm_description);
    put(kw, n.default_, default_);
    return kw;
}

bool tool_parameter_direct(py::handle cls, const ToolParameterArgs& a) {
    Registry& r = registry();
    if (!PyUnicode_CheckExact(a.name.ptr()) || !exact(a.label, r.label_cls) ||
        !(a.human_description.is_none() || exact(a.human_description, r.label_cls)) ||
        !exact(a.type, r.type_enum) || !exact(a.form, r.form_enum) || !PyBool_Check(a.required.ptr()) ||
        !str_or_none(a.llm_description))
        return false;
    // Optional[Union[float, int, str]]: an exact float, int or str is kept as
    // it is; a bool becomes the float of its value.
    PyObject* d = a.default_.ptr();
    if (!(d == Py_None || PyUnicode_CheckExact(d) || PyLong_CheckExact(d) || PyFloat_CheckExact(d) ||
          PyBool_Check(d)))
        return false;
    return is_own(r.tool_parameter, cls);
}

py::object tool_parameter_made(const ToolParameterArgs& a, py::handle type) {
    Names& n = names();
    py::object default_ = a.default_;
    if (PyBool_Check(default_.ptr())) default_ = steal(PyFloat_FromDouble(default_.ptr() == Py_True ? 1.0 : 0.0));
    py::object d = steal(PyDict_New());
    put(d, n.name, a.name);
    put(d, n.label, a.label);
    put(d, n.human_description, a.human_description);
    put(d, n.placeholder, Py_None);
    put(d, n.type, type);
    put(d, n.form, a.form);
    put(d, n.llm_description, a.llm_description);
    put(d, n.required, a.required);
    put(d, n.default_, default_);
    put(d, n.min, Py_None);
    put(d, n.max, Py_None);
    put(d, n.options, Py_None);
    return model_instance(registry().tool_parameter.cls, d,
                          new_set({&n.name, &n.label, &n.human_description, &n.type, &n.form, &n.llm_description,
                                   &n.required, &n.default_}));
}

// ------------------------------------------------------------------ ApiToolBundle

py::dict BundleArgs::kwargs() const {
    Names& n = names();
    py::dict kw;
    put(kw, n.server_url, server_url);
    put(kw, n.method, method);
    put(kw, n.summary, summary);
    put(kw, n.operation_id, operation_id);
    put(kw, n.parameters, parameters);
    put(kw, n.returns, returns);
    put(kw, n.author, author);
    put(kw, n.icon, icon);
    put(kw, n.openapi, openapi);
    return kw;
}

py::object api_tool_bundle(py::handle cls, const BundleArgs& a) {
    Names& n = names();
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

    py::object d = steal(PyDict_New());
    put(d, n.server_url, a.server_url);
    put(d, n.method, a.method);
    put(d, n.summary, a.summary);
    put(d, n.operation_id, a.operation_id);
    put(d, n.parameters, list_copy(a.parameters));
    put(d, n.returns, list_copy(a.returns));
    put(d, n.author, a.author);
    put(d, n.icon, a.icon);
    put(d, n.openapi, steal(PyDict_Copy(a.openapi.ptr())));
    return model_instance(cls, d,
                          new_set({&n.server_url, &n.method, &n.summary, &n.operation_id, &n.parameters, &n.returns,
                                   &n.author, &n.icon, &n.openapi}));
}

}  // namespace mirovex_models
