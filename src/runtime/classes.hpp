// Methods and functions of the served modules, built one way.
//
// A `Builder` makes the genuine Python functions of one module or one class
// (name, qualified name, module, docstring, signature, annotations) whose body
// is C++. Calls are bound to the parameter list in C++; a call that does not
// bind raises the TypeError that a Python function of that name and parameter
// list raises, in the interpreter's own words
// ("make_request() got multiple values for argument 'method'").
//
//   mx::Builder b(ns, "MCPManager");              // owner "" for module functions
//   cls_ns["get_tool"] = b.method(
//       mx::Def("get_tool", {{"self", {}, {}}, {"tool_name", str_t, {}}}, Tool, py::str("doc"))
//           .keep(server),                         // optional, see below
//       [](mx::Bound& a) -> py::object { return a[0].attr("mcp").attr("get_tool")(a[1]); });
//   b.coroutine(mx::Def(...), [](mx::Bound a) -> mx::Task { co_return ...; });
//
// `Bound` holds the values by parameter position (`a[1]`) or name
// (`a["tool_name"]`); a `*args` parameter holds a tuple, a `**kwargs` one a
// dict, defaults are applied.
//
// State: Python objects that a method needs (a server, the module namespace,
// a cache that refers back to the class) go into `.keep()` and reach the body as
// `a.kept`; several go in by name, `.keep({{"ns", ns}, {"server", server}})`,
// and are read as `a.kept["ns"]`. They are held by the function through a `functools.partial`, where
// the collector sees them, so cycles through them are freed. A lambda capture
// is invisible to the collector: capture only C++ data and objects that can
// never point back (interned names, types of other packages).
//
// A method patched on the class is honoured where a sibling is called through
// the class: `mx::patched(cls, name, original)` gives the class attribute when
// it is no longer the function built here (call it), else an empty handle
// (stay in C++). Where a sibling is called through the instance (`self.name(...)`),
// `mx::patched_method(self, name, original)` does the same with the
// interpreter's own lookup, so a subclass, a patch on the class or a value in
// the instance's `__dict__` is honoured as Python code would honour it.
#pragma once

#include "runtime/runtime.hpp"

namespace mx {
namespace py = pybind11;

namespace detail {
struct ParamTable;
}

// The arguments of one call bound to the parameter list.
class Bound {
public:
    const py::object& operator[](std::size_t i) const { return values[i]; }
    // By parameter name (the program's own names).
    const py::object& operator[](std::string_view name) const;

    std::vector<py::object> values;
    py::object kept;  // what the definition keeps (None when nothing)
    std::shared_ptr<const detail::ParamTable> params;
};

using Body = std::function<py::object(Bound&)>;
using AsyncBody = std::function<Task(Bound)>;
// A body that takes the call as it comes and checks it itself (`kept`, then
// the call's positional and keyword arguments).
using UnboundBody = std::function<py::object(py::handle kept, py::args, py::kwargs)>;

// The definition of one function: name, parameters, return annotation and
// docstring, plus what it keeps.
struct Def {
    Def(std::string name_, std::vector<Param> params_, py::object returns_ = {}, py::object doc_ = {})
        : name(std::move(name_)), params(std::move(params_)), returns(std::move(returns_)), doc(std::move(doc_)) {}
    // State the function keeps (see above).
    Def& keep(py::object state) {
        kept = std::move(state);
        return *this;
    }
    // State kept by name: a dict the body reads as `a.kept["name"]`.
    Def& keep(std::initializer_list<std::pair<const char*, py::object>> named) {
        py::dict state;
        for (const auto& [name, value] : named) state[name] = value;
        return keep(std::move(state));
    }

    std::string name;
    std::vector<Param> params;  // `self`/`cls` included
    py::object returns;         // empty handle: no return annotation
    py::object doc;             // empty handle: None
    py::object kept;            // empty handle: None
};

// A parameter list with its signature and what the call entry binds by.
class Binder {
public:
    Binder(const std::vector<Param>& params, py::object returns);

    // The `inspect.Signature` of the parameter list.
    const py::object& signature() const { return signature_; }

private:
    friend class Builder;
    std::shared_ptr<detail::ParamTable> params_;
    py::object signature_;
    py::tuple defaults_;
};

class Builder {
public:
    // Functions of the module whose namespace is `globals`, qualified under
    // `owner` ("Class" or "Outer.Inner"; empty for module-level functions).
    Builder(py::dict globals, std::string owner = {});

    py::object function(const Def& def, Body body) const;
    py::object coroutine(const Def& def, AsyncBody body) const;
    // The function without the binder: the signature is only published.
    py::object unbound(const Def& def, UnboundBody body) const;
    // Aliases that read better inside a class body.
    py::object method(const Def& def, Body body) const { return function(def, std::move(body)); }

    const std::string& module() const { return module_; }
    const py::dict& globals() const { return globals_; }
    std::string qualname(const std::string& name) const { return owner_.empty() ? name : owner_ + "." + name; }

private:
    mx::FnMeta meta(const Def& def, const Binder& binder) const;
    py::object impl(const Def& def, const Binder& binder, Body body, AsyncBody async_body,
                    UnboundBody unbound_body) const;
    py::dict globals_;
    std::string module_;
    std::string owner_;
};

// `owner.<name>` when it is no longer `original` (a method patched on the
// class); an empty handle while it still is.
py::object patched(py::handle owner, py::handle name, py::handle original);

// `self.<name>` when it is not `original` bound to `self` (for a static
// method: `original` itself); an empty handle while it is, so the caller may
// run the method's C++ body directly.
py::object patched_method(py::handle self, py::handle name, py::handle original);

}  // namespace mx
