// Direct construction of the tool models (see tool_models.hpp).
#include "mirovex/core/tools/http_tool/tool_models.hpp"

#include <array>

namespace mirovex_models {
namespace {

using mx::fail;
using mx::steal;

// Names, made once for the process.
struct Names {
    // What a class call runs, then the four slots that validation sets (in
    // this order: the descriptors are used by position).
    std::array<py::str, 7> machinery{py::str("__init__"), py::str("__new__"), py::str("__setattr__"),
                                     py::str("__dict__"), py::str("__pydantic_extra__"),
                                     py::str("__pydantic_private__"), py::str("__pydantic_fields_set__")};
    py::str fields{"__pydantic_fields__"}, annotation{"annotation"};
    py::tuple no_args{0};
};
enum Slot { S_DICT = 3, S_EXTRA, S_PRIVATE, S_FIELDS_SET };

// Held for the life of the process (never destroyed: it may outlive the
// interpreter's objects at exit).
Names& names() {
    static Names* n = new Names();
    return *n;
}

// A model class this package made, as it was when it was registered: what its
// call runs and where validation stores its values, and the field names as
// validation stores them (the key objects of __dict__ in declaration order, and
// the fields set of the names the parser passes). The names are taken from one
// instance that the class validated, so a direct instance shares them, as
// every validated one does. The references are the process's: a module run
// again registers its new classes in their place.
struct OwnModel {
    py::object cls;
    std::array<py::object, 7> machinery;  // the class's lookups of Names::machinery
    unsigned int checked_tag = 0;         // the type's version when last found unchanged
    std::vector<py::object> keys;         // every field
    py::object fields_set;                // the names passed, as a set to copy

    // `sample`, an instance of `c` validated with every field named in `passed`.
    void set(py::handle c, py::handle sample, std::initializer_list<const char*> passed) {
        Names& n = names();
        *this = OwnModel();
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(c.ptr());
        for (std::size_t i = 0; i < machinery.size(); ++i) {
            PyObject* found = _PyType_Lookup(t, n.machinery[i].ptr());
            if (!found) return;  // not a model as expected: never made directly
            machinery[i] = py::reinterpret_borrow<py::object>(found);
        }
        for (std::size_t i = S_DICT; i < machinery.size(); ++i)
            if (!Py_TYPE(machinery[i].ptr())->tp_descr_set) return;
        py::object d = steal(PyObject_GetAttr(sample.ptr(), n.machinery[S_DICT].ptr()));
        for (py::handle key : d) keys.push_back(py::reinterpret_borrow<py::object>(key));
        py::object set = steal(PyObject_GenericGetAttr(sample.ptr(), n.machinery[S_FIELDS_SET].ptr()));
        if (PyObject_Length(set.ptr()) != static_cast<Py_ssize_t>(passed.size())) return;
        for (const char* name : passed)
            if (!mx::contains(set, py::str(name))) return;
        fields_set = steal(PySet_New(set.ptr()));
        cls = py::reinterpret_borrow<py::object>(c);
    }
};

struct Registry {
    OwnModel multilingual, tool_parameter, bundle;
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

// `cls` is `own.cls`, and its call still runs the machinery it had: the
// metaclass's call is type's, and what the class resolves __new__, __init__,
// __setattr__ and the slots to is what it resolved them to. A type's version
// changes with any assignment to it or to a base, so an unchanged version
// spares the lookups.
bool is_own(OwnModel& own, py::handle cls) {
    if (!own.cls || cls.ptr() != own.cls.ptr()) return false;
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call) return false;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (own.checked_tag != 0 && version_valid(t) && t->tp_version_tag == own.checked_tag) return true;
    Names& n = names();
    for (std::size_t i = 0; i < own.machinery.size(); ++i)
        if (_PyType_Lookup(t, n.machinery[i].ptr()) != own.machinery[i].ptr()) return false;
    own.checked_tag = version_valid(t) ? t->tp_version_tag : 0;
    return true;
}

// A new instance of `own`'s class (checked by the caller) holding what
// validation stores: `values` for the fields in order, the set of the names
// passed, no extra and no private values. Validation sets the four slots as
// object.__setattr__ does, through the class's descriptors.
py::object model_instance(const OwnModel& own, std::initializer_list<py::handle> values) {
    Names& n = names();
    py::object dict = steal(PyDict_New());
    std::size_t i = 0;
    for (py::handle v : values)
        if (PyDict_SetItem(dict.ptr(), own.keys[i++].ptr(), v.ptr()) < 0) fail();
    py::object fields_set = steal(PySet_New(own.fields_set.ptr()));
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(own.cls.ptr());
    py::object self = steal(t->tp_new(t, n.no_args.ptr(), nullptr));
    auto store = [&](Slot slot, PyObject* value) {
        PyObject* descr = own.machinery[slot].ptr();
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
    r.multilingual = OwnModel();
    r.tool_parameter = OwnModel();
    r.label_cls = py::object();
    py::object text = multilingual_text(py::arg("en_US") = "", py::arg("zh_Hans") = "");
    r.multilingual.set(multilingual_text, text, {"zh_Hans", "en_US"});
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
                          "default"});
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
                  "openapi"});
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
        return model_instance(r.multilingual, {zh_given ? zh : en, en});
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
    return model_instance(r.tool_parameter,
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
    return model_instance(r.bundle,
                          {a.server_url, a.method, a.summary, a.operation_id, list_copy(a.parameters),
                           list_copy(a.returns), a.author, a.icon, openapi});
}

}  // namespace mirovex_models
