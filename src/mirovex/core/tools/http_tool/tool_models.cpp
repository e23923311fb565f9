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
        fields{"__pydantic_fields__"}, annotation{"annotation"};
    py::tuple no_args{0};
};

// Held for the life of the process (never destroyed: it may outlive the
// interpreter's objects at exit).
Names& names() {
    static Names* n = new Names();
    return *n;
}

// The field names of a model as its validation stores them: the key objects
// of __dict__, in declaration order, and the objects it puts in the fields set
// for the fields passed. They are taken from one instance that the class
// validated, so a direct instance shares them (as every validated one does).
struct Layout {
    std::vector<py::object> keys;     // every field
    std::vector<py::object> members;  // the fields that the parser passes

    // `made` was validated with every field named in `passed`.
    void take(py::handle made, std::initializer_list<const char*> passed) {
        Names& n = names();
        keys.clear();
        members.clear();
        py::object d = mx::steal(PyObject_GetAttr(made.ptr(), n.dict.ptr()));
        for (py::handle key : d) keys.push_back(py::reinterpret_borrow<py::object>(key));
        py::object set = mx::steal(PyObject_GenericGetAttr(made.ptr(), n.fields_set.ptr()));
        for (const char* name : passed) {
            py::str wanted(name);
            py::object found;
            for (py::handle m : set)
                if (PyObject_RichCompareBool(m.ptr(), wanted.ptr(), Py_EQ) == 1)
                    found = py::reinterpret_borrow<py::object>(m);
            if (!found) mx::raise(PyExc_RuntimeError, std::string("field not set: ") + name);
            members.push_back(found);
        }
    }
    PyObject* key(std::size_t i) const { return keys[i].ptr(); }
};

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
    Layout multilingual_layout, tool_parameter_layout, bundle_layout;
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

// A new instance of `cls` holding what validation stores: `values` for the
// fields of `layout` in order, the set of the names passed, no extra and no
// private values.
py::object model_instance(py::handle cls, const Layout& layout, std::initializer_list<py::handle> values) {
    Names& n = names();
    py::object dict = steal(PyDict_New());
    std::size_t i = 0;
    for (py::handle v : values)
        if (PyDict_SetItem(dict.ptr(), layout.key(i++), v.ptr()) < 0) fail();
    py::object fields_set = steal(PySet_New(nullptr));
    for (const py::object& m : layout.members)
        if (PySet_Add(fields_set.ptr(), m.ptr()) < 0) fail();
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

void put(py::handle d, const char* key, py::handle value) {
    if (PyDict_SetItemString(d.ptr(), key, value.ptr()) < 0) fail();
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
    r.multilingual = OwnClass();
    r.tool_parameter = OwnClass();
    r.label_cls = py::object();
    py::object text = multilingual_text(py::arg("en_US") = "", py::arg("zh_Hans") = "");
    r.multilingual_layout.take(text, {"zh_Hans", "en_US"});
    r.multilingual.set(multilingual_text);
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
    r.tool_parameter_layout.take(parameter, {"name", "label", "human_description", "type", "form",
                                             "llm_description", "required", "default"});
    r.tool_parameter.set(tool_parameter);
}

void register_bundle(py::handle api_tool_bundle, py::handle tool_parameter) {
    Registry& r = registry();
    r.bundle = OwnClass();
    py::object bundle = api_tool_bundle(py::arg("server_url") = "", py::arg("method") = "",
                                        py::arg("summary") = py::none(), py::arg("operation_id") = "",
                                        py::arg("parameters") = py::none(), py::arg("returns") = py::none(),
                                        py::arg("author") = "", py::arg("icon") = py::none(),
                                        py::arg("openapi") = py::dict());
    r.bundle_layout.take(bundle, {"server_url", "method", "summary", "operation_id", "parameters", "returns",
                                  "author", "icon", "openapi"});
    r.bundle.set(api_tool_bundle);
    r.bundle_item = py::reinterpret_borrow<py::object>(tool_parameter);
}

// ------------------------------------------------------------------ MultilingualText

py::object multilingual_text(py::handle cls, py::handle en, py::handle zh) {
    Names& n = names();
    Registry& r = registry();
    if (PyUnicode_CheckExact(en.ptr()) && str_or_none(zh) && is_own(r.multilingual, cls)) {
        // Validation stores both texts; the class's __init__ then puts the
        // English text in place of a missing or empty Chinese one.
        bool zh_given = zh.ptr() != Py_None && PyUnicode_GET_LENGTH(zh.ptr()) > 0;
        return model_instance(cls, r.multilingual_layout, {zh_given ? zh : en, en});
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
    Registry& r = registry();
    py::object default_ = a.default_;
    if (PyBool_Check(default_.ptr())) default_ = steal(PyFloat_FromDouble(default_.ptr() == Py_True ? 1.0 : 0.0));
    // name, label, human_description, placeholder, type, form, llm_description,
    // required, default, min, max, options
    return model_instance(r.tool_parameter.cls, r.tool_parameter_layout,
                          {a.name, a.label, a.human_description, Py_None, type, a.form, a.llm_description,
                           a.required, default_, Py_None, Py_None, Py_None});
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
    py::object openapi = steal(PyDict_Copy(a.openapi.ptr()));
    return model_instance(cls, r.bundle_layout,
                          {a.server_url, a.method, a.summary, a.operation_id, list_copy(a.parameters),
                           list_copy(a.returns), a.author, a.icon, openapi});
}

}  // namespace mirovex_models
