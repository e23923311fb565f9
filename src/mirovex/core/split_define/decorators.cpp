// mirovex.core.split_define.decorators: decorator factories that register
// tools, resources and prompts on a server with the descriptions of one
// section of a descriptions file.
#include "mirovex/core/split_define/descriptions.hpp"
#include "runtime/classes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"

namespace py = pybind11;
using mx::Param;
using mx::ParamKind;

namespace {

using mx::builtin;

// A genuine function whose kept state, a dict by name that holds the module
// namespace under "ns", lives where the collector sees it: a server holds its
// decorators and they hold the server. `owner` qualifies the name ("" at
// module level).
py::object function(py::dict ns, std::string owner, const std::string& name, py::object doc,
                    std::vector<Param> params, py::object ret, py::dict state, mx::Body body) {
    return mx::Builder(ns, std::move(owner))
        .function(mx::Def(name, std::move(params), std::move(ret), std::move(doc)).keep(state), std::move(body));
}

// The default that the field of parameter `name` gets: the declared default
// when it is one of the last positional parameters that own
// `func.__defaults__`; an empty handle (no default: the field stays required)
// for a named parameter that the function declares without a default; None
// for everything else (keyword-only parameters with a default, variadic
// parameters, names that are no parameter of the function) and whenever the
// lookup fails.
py::object field_default(py::handle func, py::handle name) {
    // Read before the try, so a callable without `__defaults__` raises AttributeError from here
    // instead of getting None.
    py::object defaults = func.attr("__defaults__");
    try {
        py::object code = func.attr("__code__");
        py::object varnames = code.attr("co_varnames");
        // co_varnames lists the positional parameters first, then the keyword-only ones, then the
        // variadic names, then locals; the index comparisons below rely on that order.
        auto argcount = code.attr("co_argcount").cast<Py_ssize_t>();
        auto kwonlycount = code.attr("co_kwonlyargcount").cast<Py_ssize_t>();
        if (!mx::contains(varnames, name)) return py::none();
        auto idx = varnames.attr("index")(name).cast<Py_ssize_t>();
        if (idx < argcount) {
            Py_ssize_t count = defaults.is_none() ? 0 : static_cast<Py_ssize_t>(py::len(defaults));
            // Defaults fill the last positional slots. For `def f(a, b=1, c=2)`, argcount is 3 and
            // defaults is (1, 2), so first is 1. Then `c` (index 2) gets defaults[1] = 2, and `a`
            // (index 0) gets the empty handle and stays required.
            auto first = argcount - count;
            if (idx >= first) return defaults.attr("__getitem__")(idx - first);
            return py::object();
        }
        // A keyword-only parameter missing from `__kwdefaults__` has no default and stays
        // required. One with a default falls through to None.
        if (idx < argcount + kwonlycount) {
            py::object kwdefaults = py::getattr(func, "__kwdefaults__", py::none());
            if (kwdefaults.is_none() || !mx::contains(kwdefaults, name)) return py::object();
        }
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are swallowed; others, such as KeyboardInterrupt, propagate.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const py::cast_error&) {
    }
    return py::none();
}

// ---------------------------------------------------------------- tool

// State: ns, mcp, tool_configs, register.
py::object tool_body(mx::Bound& b) {
    py::dict ns = b.kept["ns"];
    py::object mcp = b.kept["mcp"], tool_configs = b.kept["tool_configs"], register_ = b.kept["register"];
    py::object func = b["func"];
    py::object name = func.attr("__name__");
    py::str section("tools");
    py::object file = descriptions::file_of(mcp);
    // The empty default makes this `tool_configs.get(name)`, so a missing entry gives None.
    py::object config = descriptions::get(tool_configs, name, {}, section, file);
    if (config.is_none()) {
        ns["logging"].attr("warning")(mx::compose(
            {"Tool '", name, "' 未在 descriptions.yaml 的 tools 中找到配置", descriptions::file_suffix(file)}));
        // Without an entry the function is registered as written, and the registration's result is
        // what the decorator returns.
        return register_(mcp, func);
    }
    py::str entry_place = descriptions::place(section, name);
    py::object description = descriptions::get(config, py::str("description"), py::str(""), entry_place, file);
    // An empty or missing description keeps the function's own docstring.
    if (mx::truth(description)) func.attr("__doc__") = description;

    // get_type_hints evaluates string annotations, so one that cannot be resolved raises here.
    // Only annotated parameters get a Field.
    py::object hints = ns["get_type_hints"](func);
    py::dict annotations;
    py::str parameters("parameters");
    py::object param_configs = descriptions::get(config, parameters, py::dict(), entry_place, file);
    py::str parameters_place = descriptions::place(entry_place, parameters);
    // Entries for names that are not annotated parameters are not read.
    if (PyDict_Check(param_configs.ptr()))
        for (auto [pname, pentry] : mx::items(param_configs))
            if (!mx::contains(hints, pname) || py::str("return").equal(pname))
                descriptions::warn_unread(
                    descriptions::place(parameters_place, pname),
                    mx::compose({"is not read; ", name, " has no annotated parameter ", mx::format(pname)}), file);
    for (auto item : hints.attr("items")()) {
        py::object pname = item[py::int_(0)];
        py::object ptype = item[py::int_(1)];
        if (PyUnicode_Check(pname.ptr()) && PyUnicode_CompareWithASCIIString(pname.ptr(), "return") == 0) continue;
        py::object entry = descriptions::get(param_configs, pname, py::str(""), parameters_place, file);
        // A dict entry gives its `description`. Any other entry, such as a bare string or a
        // number, is converted to text and used as the description itself. A missing entry gives
        // "".
        py::object pdesc =
            PyDict_Check(entry.ptr()) ? entry.attr("get")("description", "") : py::object(py::str(entry));
        py::object pdefault = field_default(func, pname);
        // An empty pdefault leaves the Field required; otherwise the default, which may be None,
        // is passed through.
        py::object field = pdefault ? ns["Field"](py::arg("description") = pdesc, py::arg("default") = pdefault)
                                    : ns["Field"](py::arg("description") = pdesc);
        // Each hint becomes `Annotated[type, Field(...)]`, keyed by the parameter name.
        annotations[pname] = ns["Annotated"][py::make_tuple(ptype, field)];
    }

    // The pass-through wrapper: a genuine function that calls `func` with
    // the arguments it received.
    mx::FnMeta wm;
    wm.name = "wrapper";
    // The qualname is fixed text, the same wherever the decorator is created.
    wm.qualname = "create_tool_decorator.<locals>.tool.<locals>.wrapper";
    wm.module = py::str(ns["__name__"]).cast<std::string>();
    wm.globals = ns;
    py::object wrapper = mx::make_function_from(wm, func);
    // functools.wraps copies name, qualname, module, doc, annotations and `__dict__` from `func`
    // and sets `__wrapped__`. The assignments below then replace the annotations and the doc.
    ns["wraps"](func)(wrapper);
    wrapper.attr("__annotations__") = annotations;
    // The return hint goes into the dict just assigned to the wrapper, after the parameters, so it
    // comes last.
    if (mx::contains(hints, "return")) annotations["return"] = hints["return"];
    // Carries the description set on `func` above, or else func's own docstring.
    wrapper.attr("__doc__") = func.attr("__doc__");
    // `register_` is the class attribute `tool`, called with `mcp` as self. It therefore reaches
    // the base registration, not this decorator, which the server's instance attribute `tool`
    // holds. Its result is dropped and the wrapper is returned.
    register_(mcp, wrapper);
    return wrapper;
}

// ---------------------------------------------------------------- resource

// State: ns, mcp, resource_configs, register, uri.
py::object resource_decorator_body(mx::Bound& d) {
    py::object mcp = d.kept["mcp"], resource_configs = d.kept["resource_configs"], register_ = d.kept["register"],
               uri = d.kept["uri"];
    py::object func = d["func"];
    py::object key = func.attr("__name__");
    py::str section("resources");
    py::object file = descriptions::file_of(mcp);
    // A missing entry gives an empty dict, so the reads below give their defaults instead of
    // failing.
    py::object config = descriptions::get(resource_configs, key, py::dict(), section, file);
    py::str entry_place = descriptions::place(section, key);
    py::object the_uri = uri;
    // A uri given to the decorator wins. Only without one (None or "") is the entry's `uri` read,
    // and it must then be text.
    if (!mx::truth(uri)) {
        the_uri = descriptions::get(config, py::str("uri"), {}, entry_place, file);
        if (mx::truth(the_uri))
            descriptions::require_text(the_uri, descriptions::place(entry_place, py::str("uri")), file);
    }
    // When neither source gave a uri, a ValueError is raised whose note names the file.
    if (!mx::truth(the_uri))
        descriptions::raise_naming_file(PyExc_ValueError,
                                        mx::compose({"Resource '", key, "' 必须在 YAML 中配置 uri 或在装饰器中传入 uri"}),
                                        file);
    py::object description = descriptions::get(config, py::str("description"), {}, entry_place, file);
    if (mx::truth(description)) func.attr("__doc__") = description;
    // The class attribute `resource`, called with `mcp` as self, takes the uri and returns a
    // decorator that is applied to `func`.
    return register_(mcp, the_uri)(func);
}

// State: ns, mcp, resource_configs, register.
py::object resource_body(mx::Bound& b) {
    py::dict ns = b.kept["ns"];
    py::object F = ns["F"];
    // Each `resource(uri=...)` call works on its own copy of the kept state, so one call's uri
    // does not reach another decorator.
    py::dict state = py::dict(b.kept).attr("copy")();
    state["uri"] = b["uri"];
    return function(ns, "create_resource_decorator.<locals>.resource", "decorator", py::none(),
                    {{"func", F, {}}}, F, state, resource_decorator_body);
}

// ---------------------------------------------------------------- prompt

// State: ns, mcp, prompt_configs, cls, original, prompt, options.
py::object actual_decorator_body(mx::Bound& d) {
    py::object mcp = d.kept["mcp"], prompt_configs = d.kept["prompt_configs"], cls = d.kept["cls"],
               original = d.kept["original"];
    py::dict options = d.kept["options"];
    py::object func = d["func"];
    py::object name = func.attr("__name__");
    py::str section("prompts");
    py::object file = descriptions::file_of(mcp);
    py::object config = descriptions::get(prompt_configs, name, {}, section, file);
    // Unlike a tool, a prompt without an entry is refused with a KeyError naming the file.
    if (config.is_none())
        descriptions::raise_naming_file(
            PyExc_KeyError, mx::compose({"Prompt '", name, "' 未在 descriptions.yaml 的 prompts 中找到配置"}), file);
    py::object desc = descriptions::get(config, py::str("description"), {}, descriptions::place(section, name), file);
    if (mx::truth(desc)) func.attr("__doc__") = desc;
    // During the registration call, the instance attribute `prompt` is the class's original method
    // bound to `mcp`, which shadows this decorator. Afterwards the decorator kept as "prompt" is
    // put back.
    mcp.attr("prompt") = original.attr("__get__")(mcp, cls);
    // The keyword arguments given to `@mcp.prompt(...)` are passed on as registration options.
    py::object result = mcp.attr("prompt")(**options)(func);
    mcp.attr("prompt") = d.kept["prompt"];
    return result;
}

// State: ns, mcp, prompt_configs, cls, original, prompt.
py::object prompt_body(mx::Bound& b) {
    py::dict ns = b.kept["ns"];
    py::tuple args = b["args"];
    py::object F = ns["F"];
    py::dict state = py::dict(b.kept).attr("copy")();
    state["options"] = b["kwargs"];
    py::object actual = function(ns, "create_prompt_decorator.<locals>.prompt", "actual_decorator", py::none(),
                                 {{"func", F, {}}}, F, state, actual_decorator_body);
    // `@mcp.prompt` without parentheses passes the function as the first positional argument and
    // gets the result directly. `@mcp.prompt(...)` passes none and gets the decorator. Positional
    // arguments past the first are not used.
    if (args.size() > 0) return actual(args[0]);
    return actual;
}

// ---------------------------------------------------------------- factory bodies

// The factories keep the namespace, "ns", and give each decorator they make
// what it works with, by name.
py::dict decorator_state(py::dict ns, py::handle mcp, const char* section, py::handle configs,
                         py::handle register_) {
    py::dict state;
    state["ns"] = ns;
    state["mcp"] = mcp;
    // The configs go under the key that the decorator body reads, such as "tool_configs".
    state[section] = configs;
    state["register"] = register_;
    return state;
}

py::object create_tool_body(mx::Bound& b) {
    py::dict ns = b.kept["ns"];
    py::object mcp = b["mcp"];
    // Looked up on the class, because the server's instance attribute `tool` later holds this
    // decorator itself.
    py::object register_ = mcp.attr("__class__").attr("tool");
    py::object F = ns["F"];
    return function(ns, "create_tool_decorator.<locals>", "tool", py::none(), {{"func", F, {}}}, F,
                    decorator_state(ns, mcp, "tool_configs", b["tool_configs"], register_), tool_body);
}

py::object create_resource_body(mx::Bound& b) {
    py::dict ns = b.kept["ns"];
    py::object mcp = b["mcp"];
    py::object register_ = mcp.attr("__class__").attr("resource");
    // `str | None` is the annotation of `uri`, whose default is None.
    py::object opt_str = py::module_::import("operator").attr("or_")(builtin("str"), py::none());
    return function(ns, "create_resource_decorator.<locals>", "resource", py::none(),
                    {{"uri", opt_str, py::none()}}, {},
                    decorator_state(ns, mcp, "resource_configs", b["resource_configs"], register_), resource_body);
}

py::object create_prompt_body(mx::Bound& b) {
    py::dict ns = b.kept["ns"];
    py::object mcp = b["mcp"];
    py::object cls = mcp.attr("__class__");
    // Taken from the class before the instance attribute `prompt` shadows it, so each registration
    // can bind it again.
    py::object original = cls.attr("prompt");
    py::object Any = ns["Any"];
    py::dict state;
    state["ns"] = ns;
    state["mcp"] = mcp;
    state["prompt_configs"] = b["prompt_configs"];
    state["cls"] = cls;
    state["original"] = original;
    // The decorator puts itself back on the server after each registration.
    state["prompt"] = py::none();
    py::object prompt = function(
        ns, "create_prompt_decorator.<locals>", "prompt", py::none(),
        {{"args", Any, {}, ParamKind::var_positional}, {"kwargs", Any, {}, ParamKind::var_keyword}}, Any, state,
        prompt_body);
    // Set only once the function exists, since it cannot be put in the state before it is built.
    state["prompt"] = prompt;
    return prompt;
}

// ---------------------------------------------------------------- factories

void body(py::dict ns) {
    mx::import_from(ns, "functools", {"wraps"});
    mx::import_from(ns, "typing", {"Any", "Callable", "Dict", "TypeVar", "get_type_hints", "Annotated"});
    mx::import_from(ns, "pydantic", {"Field"});
    ns["logging"] = mx::import_module(ns, "logging");

    py::object Any = ns["Any"];
    py::object Callable = ns["Callable"];
    py::object Dict = ns["Dict"];
    // F is a TypeVar bounded by `Callable[..., Any]`; the annotations below use it for a decorator
    // that returns what it takes.
    ns["F"] = ns["TypeVar"]("F", py::arg("bound") = Callable[py::make_tuple(py::ellipsis(), Any)]);
    py::object F = ns["F"];

    // `Dict[str, Dict]` is the annotation of each factory's section argument.
    py::object section = Dict[py::make_tuple(builtin("str"), Dict)];
    py::list takes_f;
    takes_f.append(F);
    // This builds `Callable[[F], F]`; Callable's argument types must be a list, hence `takes_f`.
    py::object decorator_of_f = Callable[py::make_tuple(takes_f, F)];
    py::dict state;
    state["ns"] = ns;

    ns["create_tool_decorator"] =
        function(ns, "", "create_tool_decorator", py::str("返回一个 tool 装饰器，注入描述后调用父类的原始 tool 注册"),
                 {{"mcp", {}, {}}, {"tool_configs", section, {}}}, decorator_of_f, state, create_tool_body);
    // Unlike the other two factories, this one has no return annotation.
    ns["create_resource_decorator"] =
        function(ns, "", "create_resource_decorator", py::str("返回 resource 装饰器,支持uri参数，描述用docstring"),
                 {{"mcp", {}, {}}, {"resource_configs", section, {}}}, {}, state, create_resource_body);
    ns["create_prompt_decorator"] =
        function(ns, "", "create_prompt_decorator", py::str("返回 prompt 装饰器"),
                 {{"mcp", {}, {}}, {"prompt_configs", section, {}}}, decorator_of_f, state, create_prompt_body);
}

}  // namespace

MX_MODULE_BODY("mirovex.core.split_define.decorators", body);
