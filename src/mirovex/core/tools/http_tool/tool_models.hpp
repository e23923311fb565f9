// Direct construction of the tool models for the document parser.
//
// A large document makes tens of thousands of MultilingualText and
// ToolParameter objects and one ApiToolBundle per operation, and pydantic's
// validation of plain values dominates the parse. Where
//   * the class is the one this package made, and everything its call
//     consults is as it was when the class was registered (the metaclass
//     call, and every class of its MRO: validator, configuration, fields,
//     enumerations, __new__, every __init__ and what it runs, __setattr__), and
//   * every input is a plain value whose validation is known: an exact str,
//     bool or None, a number for a parameter's default, an exact instance of
//     the field's own model class, a list of those, a dict with str keys,
// the instance is made directly with what validation stores: __dict__ with
// every field in declaration order (defaults included), __pydantic_fields_set__
// with the names that were passed, __pydantic_extra__ and __pydantic_private__
// None. An assignment that the class's __init__ or the parser makes after
// construction is folded in only where the model would only store the value
// (its memoised handler for the field does that); otherwise it goes through
// the model's own __setattr__. Any other class or value goes through the class
// call, so pydantic validates it and raises its own errors.
#pragma once

#include "runtime/runtime.hpp"

namespace mirovex_models {

namespace py = pybind11;

// The classes as their module bodies made them.
void register_entities(py::handle multilingual_text, py::handle tool_parameter);
void register_bundle(py::handle api_tool_bundle, py::handle tool_parameter);

// `cls(en_US=en, zh_Hans=zh)`.
py::object multilingual_text(py::handle cls, py::handle en, py::handle zh);

// The keyword arguments the parser passes to ToolParameter, in its order.
struct ToolParameterArgs {
    py::object name, label, human_description, type, required, form, llm_description, default_;
    py::dict kwargs() const;
};

// `cls(**args)`, then, when `retype()` counts as true, `.type = retype()`
// (an assignment after construction, as the model runs it). `retype` is
// called after the construction, whichever way the object is made.
template <class Retype>
py::object tool_parameter(py::handle cls, const ToolParameterArgs& args, Retype retype);

// The keyword arguments the parser passes to ApiToolBundle, in its order.
struct BundleArgs {
    py::object server_url, method, summary, operation_id, parameters, returns, author, icon, openapi;
    py::dict kwargs() const;
};

// `cls(**args)`.
py::object api_tool_bundle(py::handle cls, const BundleArgs& args);

// ------------------------------------------------------------------ details

// The instance of `cls(**args)` made directly, or an empty handle when the
// class must be called.
py::object tool_parameter_direct(py::handle cls, const ToolParameterArgs& args);
// `self.type = type` on an instance made directly.
void assign_type(py::handle self, py::handle type);

template <class Retype>
py::object tool_parameter(py::handle cls, const ToolParameterArgs& args, Retype retype) {
    py::object made = tool_parameter_direct(cls, args);
    bool direct = static_cast<bool>(made);
    if (!direct) made = mx::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), args.kwargs().ptr()));
    py::object typ = retype();
    if (mx::truth(typ)) {
        if (direct)
            assign_type(made, typ);
        else
            made.attr("type") = typ;
    }
    return made;
}

}  // namespace mirovex_models
