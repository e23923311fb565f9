// mirovex.core.split_define.decorators: decorator factories that register
// tools, resources and prompts on a server with the descriptions of one
// section of a descriptions file.
#include "runtime/runtime.hpp"

namespace py = pybind11;
using mx::Param;
using mx::ParamKind;

namespace {

// `template` with every "{placeholder}" replaced by `value`.
std::string format_text(std::string text, const std::string& placeholder, const std::string& value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

struct Scope {
    py::dict ns;
    std::string module;
};

py::object function(const Scope& s, const std::string& name, const std::string& qualname, py::object doc,
                    std::vector<Param> params, py::object ret, std::function<py::object(py::dict)> impl) {
    mx::FnMeta m;
    m.name = name;
    m.qualname = qualname;
    m.module = s.module;
    m.globals = s.ns;
    m.doc = std::move(doc);
    m.signature = mx::make_signature(params, ret);
    py::object sig = m.signature;
    return mx::make_function(m, [sig, impl = std::move(impl)](py::args a, py::kwargs k) -> py::object {
        return impl(mx::bind_arguments(sig, a, k));
    });
}

// The declared default of the parameter `name` when it is one of the last
// positional parameters that own `func.__defaults__`; None otherwise.
py::object declared_default(py::handle func, py::handle name) {
    py::object defaults = func.attr("__defaults__");
    if (defaults.is_none() || !truthy(defaults)) return py::none();
    try {
        py::object code = func.attr("__code__");
        py::object index = code.attr("co_varnames").attr("index")(name);
        auto idx = index.cast<Py_ssize_t>();
        auto argcount = code.attr("co_argcount").cast<Py_ssize_t>();
        auto first = argcount - static_cast<Py_ssize_t>(py::len(defaults));
        if (idx < argcount && idx >= first) return defaults.attr("__getitem__")(idx - first);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const py::cast_error&) {
    }
    return py::none();
}

// ---------------------------------------------------------------- tool

py::object make_tool_decorator(const Scope& s, py::object mcp, py::object tool_configs, py::object register_) {
    py::dict ns = s.ns;
    std::string module = s.module;
    return function(
        s, "tool", "create_tool_decorator.<locals>.tool", py::none(), {{"func", ns["F"], {}}}, ns["F"],
        [ns, module, mcp, tool_configs, register_](py::dict b) -> py::object {
            py::object func = b["func"];
            py::object name = func.attr("__name__");
            py::object config = tool_configs.attr("get")(name);
            if (config.is_none()) {
                ns["logging"].attr("warning")(format_text("Tool '{name}' 未在 descriptions.yaml 的 tools 中找到配置", "{name}", text_of(name)));
                return register_(mcp, func);
            }
            py::object description = config.attr("get")("description", "");
            if (truthy(description)) func.attr("__doc__") = description;

            py::object hints = ns["get_type_hints"](func);
            py::dict annotations;
            py::object param_configs = config.attr("get")("parameters", py::dict());
            for (auto item : hints.attr("items")()) {
                py::object pname = item[py::int_(0)];
                py::object ptype = item[py::int_(1)];
                if (py::isinstance<py::str>(pname) && text_of(pname) == "return") continue;
                py::object entry = param_configs.attr("get")(pname, "");
                py::object pdesc = PyDict_Check(entry.ptr()) ? entry.attr("get")("description", "")
                                                            : py::object(py::str(entry));
                py::object pdefault = declared_default(func, pname);
                py::object field = ns["Field"](py::arg("description") = pdesc, py::arg("default") = pdefault);
                annotations[pname] = ns["Annotated"][py::make_tuple(ptype, field)];
            }

            mx::FnMeta wm;
            wm.name = "wrapper";
            wm.qualname = "create_tool_decorator.<locals>.tool.<locals>.wrapper";
            wm.module = module;
            wm.globals = ns;
            py::object wrapper = mx::make_function(wm, [func](py::args a, py::kwargs k) -> py::object {
                return func(*a, **k);
            });
            ns["wraps"](func)(wrapper);
            wrapper.attr("__annotations__") = annotations;
            if (hints.contains("return")) annotations["return"] = hints["return"];
            wrapper.attr("__doc__") = func.attr("__doc__");
            register_(mcp, wrapper);
            return wrapper;
        });
}

// ---------------------------------------------------------------- resource

py::object make_resource_decorator(const Scope& s, py::object mcp, py::object resource_configs,
                                   py::object register_) {
    py::object opt_str = py::module_::import("operator").attr("or_")(builtin("str"), py::none());
    Scope scope = s;
    return function(
        s, "resource", "create_resource_decorator.<locals>.resource", py::none(), {{"uri", opt_str, py::none()}},
        {}, [scope, mcp, resource_configs, register_](py::dict b) -> py::object {
            py::object uri = b["uri"];
            py::object F = scope.ns["F"];
            return function(
                scope, "decorator", "create_resource_decorator.<locals>.resource.<locals>.decorator", py::none(),
                {{"func", F, {}}}, F, [mcp, resource_configs, register_, uri](py::dict d) -> py::object {
                    py::object func = d["func"];
                    py::object key = func.attr("__name__");
                    py::object config = resource_configs.attr("get")(key, py::dict());
                    py::object the_uri = truthy(uri) ? uri : py::object(config.attr("get")("uri"));
                    if (!truthy(the_uri))
                        mx::raise(PyExc_ValueError, format_text("Resource '{key}' 必须在 YAML 中配置 uri 或在装饰器中传入 uri", "{key}", text_of(key)));
                    py::object description = config.attr("get")("description");
                    if (truthy(description)) func.attr("__doc__") = description;
                    return register_(mcp, the_uri)(func);
                });
        });
}

// ---------------------------------------------------------------- prompt

py::object make_prompt_decorator(const Scope& s, py::object mcp, py::object prompt_configs, py::object cls,
                                 py::object original) {
    py::object Any = s.ns["Any"];
    Scope scope = s;
    // The decorator puts itself back on the server after each registration.
    auto self_ref = std::make_shared<py::object>();
    py::object prompt = function(
        s, "prompt", "create_prompt_decorator.<locals>.prompt", py::none(),
        {{"args", Any, {}, ParamKind::var_positional}, {"kwargs", Any, {}, ParamKind::var_keyword}}, Any,
        [scope, mcp, prompt_configs, cls, original, self_ref](py::dict b) -> py::object {
            py::tuple args = b["args"];
            py::dict options = b["kwargs"];
            py::object F = scope.ns["F"];
            py::object actual = function(
                scope, "actual_decorator", "create_prompt_decorator.<locals>.prompt.<locals>.actual_decorator",
                py::none(), {{"func", F, {}}}, F,
                [mcp, prompt_configs, cls, original, self_ref, options](py::dict d) -> py::object {
                    py::object func = d["func"];
                    py::object name = func.attr("__name__");
                    py::object config = prompt_configs.attr("get")(name);
                    if (config.is_none())
                        mx::raise(PyExc_KeyError,
                                  py::str(format_text("Prompt '{name}' 未在 descriptions.yaml 的 prompts 中找到配置", "{name}", text_of(name))));
                    py::object desc = config.attr("get")("description");
                    if (truthy(desc)) func.attr("__doc__") = desc;
                    mcp.attr("prompt") = original.attr("__get__")(mcp, cls);
                    py::object result = mcp.attr("prompt")(**options)(func);
                    mcp.attr("prompt") = *self_ref;
                    return result;
                });
            if (args.size() > 0) return actual(args[0]);
            return actual;
        });
    *self_ref = prompt;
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
    ns["F"] = ns["TypeVar"]("F", py::arg("bound") = Callable[py::make_tuple(py::ellipsis(), Any)]);
    py::object F = ns["F"];

    Scope s{ns, text_of(ns["__name__"])};
    py::object section = Dict[py::make_tuple(builtin("str"), Dict)];
    py::list takes_f;
    takes_f.append(F);
    py::object decorator_of_f = Callable[py::make_tuple(takes_f, F)];

    ns["create_tool_decorator"] = function(
        s, "create_tool_decorator", "create_tool_decorator", py::str("返回一个 tool 装饰器，注入描述后调用父类的原始 tool 注册"),
        {{"mcp", {}, {}}, {"tool_configs", section, {}}}, decorator_of_f, [s](py::dict b) -> py::object {
            py::object mcp = b["mcp"];
            py::object register_ = mcp.attr("__class__").attr("tool");
            return make_tool_decorator(s, mcp, b["tool_configs"], register_);
        });

    ns["create_resource_decorator"] = function(
        s, "create_resource_decorator", "create_resource_decorator", py::str("返回 resource 装饰器,支持uri参数，描述用docstring"),
        {{"mcp", {}, {}}, {"resource_configs", section, {}}}, {}, [s](py::dict b) -> py::object {
            py::object mcp = b["mcp"];
            py::object register_ = mcp.attr("__class__").attr("resource");
            return make_resource_decorator(s, mcp, b["resource_configs"], register_);
        });

    ns["create_prompt_decorator"] = function(
        s, "create_prompt_decorator", "create_prompt_decorator", py::str("返回 prompt 装饰器"),
        {{"mcp", {}, {}}, {"prompt_configs", section, {}}}, decorator_of_f, [s](py::dict b) -> py::object {
            py::object mcp = b["mcp"];
            py::object cls = mcp.attr("__class__");
            py::object original = cls.attr("prompt");
            return make_prompt_decorator(s, mcp, b["prompt_configs"], cls, original);
        });
}

}  // namespace

MX_MODULE_BODY("mirovex.core.split_define.decorators", body);
