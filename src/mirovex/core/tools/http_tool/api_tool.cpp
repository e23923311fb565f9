// mirovex.core.tools.http_tool.api_tool: `ApiTool` performs one API tool bundle's
// operation as one HTTP request (sent through the sibling `ssrf_proxy`) and
// turns the response into text.
//
// The methods behave like Python code of the module: they work on the caller's
// own objects with the interpreter's operations (so lookups raise the usual
// KeyError / TypeError), reach each other through `self`, and look the module
// names (`json`, `urlencode`, `httpx`, `ssrf_proxy`, `API_TOOL_DEFAULT_TIMEOUT`)
// up at call time.
#include <array>

#include "runtime/classes.hpp"
#include "runtime/text.hpp"

namespace py = pybind11;
using mx::Param;

namespace {

using mx::builtin;
using mx::compose;
using mx::contains;
using mx::truth;

// The texts that the methods look up or compare with on every call, made once
// and never freed (a method may run until the interpreter ends).
struct Names {
    py::str dot{"."}, name{"name"}, type{"type"}, anyOf{"anyOf"}, in_{"in"}, requestBody{"requestBody"},
        content{"content"}, schema{"schema"}, default_{"default"}, dotdot{".."}, http{"http"}, https{"https"},
        GET{"GET"}, integer{"integer"}, int_{"int"}, number{"number"}, string{"string"}, boolean{"boolean"},
        true_{"true"}, one{"1"}, false_{"false"}, zero{"0"}, null_{"null"}, object{"object"}, array{"array"},
        path{"path"}, query{"query"}, cookie{"cookie"}, header{"header"}, json_type{"application/json"},
        form_type{"application/x-www-form-urlencoded"}, items{"items"}, split{"split"}, port{"port"},
        scheme{"scheme"}, host{"host"}, Response{"Response"}, next_request{"next_request"}, get{"get"},
        request{"request"}, url{"url"}, method{"method"}, Cookies{"Cookies"},
        extract_cookies{"extract_cookies"}, TooManyRedirects{"TooManyRedirects"}, Headers{"Headers"},
        headers{"headers"}, pop{"pop"}, set{"set"}, jar{"jar"}, set_cookie{"set_cookie"}, lower{"lower"},
        history{"history"}, api_bundle{"api_bundle"}, parameters{"parameters"}, required{"required"},
        replace{"replace"}, loads{"loads"}, status_code{"status_code"}, text{"text"}, json{"json"},
        dumps{"dumps"}, strip{"strip"}, openapi{"openapi"}, operation_id{"operation_id"}, httpx{"httpx"},
        ssrf_proxy{"ssrf_proxy"}, params{"params"}, cookies{"cookies"}, data{"data"}, timeout{"timeout"},
        follow_redirects{"follow_redirects"}, urlencode{"urlencode"},
        API_TOOL_DEFAULT_TIMEOUT{"API_TOOL_DEFAULT_TIMEOUT"}, head{"head"}, post{"post"}, put{"put"},
        delete_{"delete"}, patch{"patch"}, apostrophe{"'"}, dquote{"\""}, encoded_dot{"%2E"}, underscore{"_"},
        properties{"properties"}, str{"str"}, float_{"float"}, Content_Type{"Content-Type"}, empty{""},
        decode{"decode"}, latin_1{"latin-1"};
    std::vector<py::str> neutral_headers{"accept",           "accept-charset", "accept-encoding", "accept-language",
                                         "cache-control",    "content-language", "content-type",  "pragma",
                                         "user-agent"};
};
const Names* N = nullptr;

// `a == b` / `a != b` / `a <= b` as the operators give them (no identity shortcut).
bool compare(py::handle a, py::handle b, int op) {
    return truth(mx::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}
bool equals(py::handle a, py::handle text) { return compare(a, text, Py_EQ); }

[[noreturn]] void raise_missing(py::handle name) {
    mx::raise(PyExc_ValueError, compose({"Missing required parameter ", name}));
}

// ---------------------------------------------------------------- what the methods keep

// The methods, in source order.
enum Method { M_ASSEMBLING, M_GET_VALUE, M_DO_REQUEST, M_ANY_OF, M_TYPE, M_VALIDATE, M_COUNT };

const char* const kMethodNames[M_COUNT] = {
    "assembling_request",           "get_parameter_value",         "do_http_request",
    "_convert_body_property_any_of", "_convert_body_property_type", "validate_and_parse_response",
};

// The names of the methods as Python strings (interned once, never freed).
PyObject* method_name(Method m) {
    const auto& names = mx::process_value([] {
        std::array<py::object, M_COUNT> made;
        for (int i = 0; i < M_COUNT; ++i) made[i] = mx::steal(PyUnicode_InternFromString(kMethodNames[i]));
        return made;
    });
    return names[m].ptr();
}

// What every method keeps, by name: the module namespace (`ns`),
// `urllib.parse.quote` and `urlsplit`, and under each method's own name the
// function built for it (so a method can tell whether `self.<sibling>` is
// still the one built here). It is read at each use: it is a Python object
// that code running meanwhile may change.
struct Kept {
    explicit Kept(py::handle state) : state_(py::reinterpret_borrow<py::object>(state)) {}
    py::object operator[](const char* name) const { return state_[name]; }
    py::dict ns() const {
        py::object ns = (*this)["ns"];
        if (!PyDict_Check(ns.ptr()))
            mx::raise(PyExc_TypeError, "ApiTool method called without the state it was made with");
        return py::reinterpret_borrow<py::dict>(ns);
    }
    py::object original(Method m) const { return state_[py::handle(method_name(m))]; }

private:
    py::object state_;
};

// `self.<m>` when a subclass, a patch on the class or the instance gives
// another callable for it; an empty handle while the C++ body may run.
py::object sibling(const Kept& k, py::handle self, Method m) {
    return mx::patched_method(self, method_name(m), k.original(m));
}

// Runs `fn`; a ValueError or TypeError (subclasses included) it raises makes
// `on_error` run instead. Other exceptions pass.
template <class F, class G>
py::object guarded(F fn, G on_error) {
    try {
        return fn();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    return on_error();
}

// `int(value)`, `str(value)`...: the builtin of that name called with `value`.
py::object call_builtin(py::handle name, py::handle value) {
    return mx::steal(PyObject_CallOneArg(builtin(name).ptr(), value.ptr()));
}

// `int(value)` for "number" when the text form has no point, else `float(value)`.
py::object number_of(py::handle value) {
    return call_builtin(contains(mx::str_of(value), N->dot) ? N->float_ : N->int_, value);
}

// ---------------------------------------------------------------- what may go out

// True when `text` (a str) holds one of the characters of `banned`.
bool holds_any(py::handle text, std::u32string_view banned) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (banned.find(static_cast<char32_t>(PyUnicode_READ(kind, data, i))) != std::u32string_view::npos)
            return true;
    }
    return false;
}

// A cookie value (or name) with a separator or a line break would add
// cookies or headers of its own.
void check_cookies(py::dict cookies) {
    constexpr std::u32string_view banned(U";,\r\n\0", 5);
    for (auto [name, value] : mx::items(cookies)) {
        if (py::isinstance<py::str>(name) && holds_any(name, banned))
            mx::raise(PyExc_ValueError, compose({"Invalid cookie name ", py::repr(name)}));
        if (py::isinstance<py::str>(value) && holds_any(value, banned))
            mx::raise(PyExc_ValueError,
                      compose({"Invalid value for cookie ", name, ": ';', ',', CR, LF and NUL are not allowed"}));
    }
}

// The indexes of the "." and ".." segments of a URL's path.
py::list dot_segments(py::handle urlsplit, py::handle url) {
    py::list found;
    py::list segments = urlsplit(url).attr(N->path).attr(N->split)("/");
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(segments.size()); ++i) {
        py::object s = segments[i];
        if (equals(s, N->dot) || equals(s, N->dotdot)) found.append(i);
    }
    return found;
}

// ---------------------------------------------------------------- redirects

// httpx's comparison of origins: scheme, host and port (the scheme's default
// port when none is given).
py::object port_or_default(py::handle url) {
    py::object port = url.attr(N->port);
    if (!port.is_none()) return port;
    py::object scheme = url.attr(N->scheme);
    if (equals(scheme, N->http)) return py::int_(80);
    if (equals(scheme, N->https)) return py::int_(443);
    return py::none();
}

bool same_origin(py::handle a, py::handle b) {
    return compare(a.attr(N->scheme), b.attr(N->scheme), Py_EQ) && compare(a.attr(N->host), b.attr(N->host), Py_EQ) &&
           compare(port_or_default(a), port_or_default(b), Py_EQ);
}

// httpx's own limit of a redirect chain.
constexpr Py_ssize_t kMaxRedirects = 20;

// The caller's headers that carry no credential: they follow a redirect to
// another origin. Every other header of the caller may hold one (an API key
// under a name of the service's choosing) and does not.
bool neutral_header(py::handle name) {
    py::object key = name.attr(N->lower)();
    for (const py::str& neutral : N->neutral_headers)
        if (equals(key, neutral)) return true;
    return false;
}

// A header name as httpx's header mapping takes it (it cannot look bytes up).
py::object header_key(py::handle name) {
    if (PyBytes_Check(name.ptr())) return name.attr(N->decode)(N->latin_1);
    return py::reinterpret_borrow<py::object>(name);
}

// Follows the redirects of `response` hop by hop, each hop sent through the
// `ssrf_proxy` function of its method. httpx builds each next request (method,
// URL, headers). Once a hop leaves the origin of the first request, what may
// carry a credential or a parameter value is not sent again: the header
// parameters still in `headers`, `cookies`, every header of the caller but
// the neutral ones, and Authorization, Proxy-Authorization and Cookie. A hop
// to another origin that would carry the request body again (a 307 or 308, or
// a 301 or 302 that keeps the method) is not followed: its redirect response
// is the result, as for a redirect that is not followed at all. Cookies that
// the servers set on the way are kept as httpx keeps them.
py::object follow_redirects(py::dict ns, py::object response, py::object data, py::list private_headers,
                            py::handle headers, py::dict cookies, py::object timeout) {
    py::object httpx = ns[N->httpx];
    if (!py::isinstance(response, httpx.attr(N->Response))) return response;
    py::object next = response.attr(N->next_request);
    if (next.is_none()) return response;

    py::list strip;
    // Header names whose value is still the one a parameter put there.
    for (py::handle pair : mx::each(private_headers)) {
        py::object name = pair[py::int_(0)];
        py::object now = headers.attr(N->get)(name);
        if (now.is(pair[py::int_(1)])) strip.append(header_key(name));
    }
    for (py::handle name : mx::each(headers)) {
        py::object key = header_key(name);
        if (py::isinstance<py::str>(key) && !neutral_header(key)) strip.append(key);
    }
    for (const char* name : {"Authorization", "Proxy-Authorization"}) strip.append(name);

    py::object first_url = response.attr(N->request).attr(N->url);
    py::object previous_method = response.attr(N->request).attr(N->method);
    py::object jar = httpx.attr(N->Cookies)();
    py::list history;
    bool left = false;
    while (!next.is_none()) {
        jar.attr(N->extract_cookies)(response);
        history.append(response);
        if (static_cast<Py_ssize_t>(history.size()) > kMaxRedirects) {
            py::object error = httpx.attr(N->TooManyRedirects)("Exceeded maximum allowed redirects.",
                                                               py::arg("request") = next);
            mx::raise(httpx.attr(N->TooManyRedirects), error);
        }
        py::object url = next.attr(N->url);
        left = left || !same_origin(url, first_url);

        py::object hop_headers = httpx.attr(N->Headers)(next.attr(N->headers));
        hop_headers.attr(N->pop)("Cookie", py::none());
        py::object hop_cookies = httpx.attr(N->Cookies)();
        if (left) {
            for (py::handle name : mx::each(strip)) hop_headers.attr(N->pop)(name, py::none());
        } else {
            for (auto [name, value] : mx::items(cookies)) hop_cookies.attr(N->set)(name, value);
        }
        for (py::handle cookie : jar.attr(N->jar)) hop_cookies.attr(N->jar).attr(N->set_cookie)(cookie);

        py::object method = next.attr(N->method);
        if (compare(method, previous_method, Py_NE) && equals(method, N->GET)) data = py::none();
        previous_method = method;
        if (!data.is_none() && truth(data) && !same_origin(url, first_url)) return response;

        py::object send = ns[N->ssrf_proxy].attr(method.attr(N->lower)());
        py::dict kw;
        kw[N->params] = py::none();
        kw[N->headers] = hop_headers;
        kw[N->cookies] = hop_cookies;
        kw[N->data] = data;
        kw[N->timeout] = timeout;
        kw[N->follow_redirects] = false;
        response = send(py::str(url), **kw);
        if (!py::isinstance(response, httpx.attr(N->Response))) return response;
        response.attr(N->history) = py::list(history);
        next = response.attr(N->next_request);
    }
    return response;
}

// ---------------------------------------------------------------- docstrings

const char* kAssemblingDoc =
    "Assemble request headers and validate required parameters.\n"
    "\n"
    "        Args:\n"
    "            parameters: Tool parameters\n"
    "\n"
    "        Returns:\n"
    "            Request headers\n"
    "\n"
    "        Raises:\n"
    "            ValueError: If required parameters are missing\n"
    "        ";

const char* kGetValueDoc =
    "Get parameter value from parameters dict or schema default.\n"
    "\n"
    "        Args:\n"
    "            parameter: Parameter definition\n"
    "            parameters: Provided parameters\n"
    "\n"
    "        Returns:\n"
    "            Parameter value\n"
    "        ";

const char* kDoRequestDoc =
    "Do http request depending on api bundle.\n"
    "\n"
    "        Args:\n"
    "            url: Request URL\n"
    "            method: HTTP method\n"
    "            headers: Request headers\n"
    "            parameters: Request parameters\n"
    "\n"
    "        Returns:\n"
    "            HTTP response\n"
    "        ";

const char* kAnyOfDoc =
    "Convert body property with anyOf schema.\n"
    "\n"
    "        Args:\n"
    "            property_def: Property schema\n"
    "            value: Property value\n"
    "            any_of: anyOf schema options\n"
    "            max_recursive: Maximum recursion depth\n"
    "\n"
    "        Returns:\n"
    "            Converted value\n"
    "        ";

const char* kTypeDoc =
    "Convert body property type.\n"
    "\n"
    "        Args:\n"
    "            property_def: Property schema\n"
    "            value: Property value\n"
    "\n"
    "        Returns:\n"
    "            Converted value\n"
    "        ";

const char* kValidateDoc =
    "Validate and parse the response.\n"
    "\n"
    "        Args:\n"
    "            response: HTTP response\n"
    "\n"
    "        Returns:\n"
    "            Parsed response as string\n"
    "        ";

const char* kEmptyResponse = "Empty response from the tool, please check your parameters and try again.";

// ---------------------------------------------------------------- methods

py::object assembling_request(py::handle self, py::handle parameters) {
    py::dict headers;
    py::object tool_parameters = self.attr(N->api_bundle).attr(N->parameters);
    if (!truth(tool_parameters)) return headers;
    for (py::handle parameter : tool_parameters) {
        py::object name = parameter.attr(N->name);
        if (truth(parameter.attr(N->required)) && !contains(parameters, name)) raise_missing(name);
        py::object def = parameter.attr(N->default_);
        if (!def.is_none() && !contains(parameters, name)) {
            if (PyObject_SetItem(parameters.ptr(), name.ptr(), def.ptr()) < 0) throw py::error_already_set();
        }
    }
    return headers;
}

py::object get_parameter_value(py::handle parameter, py::handle parameters) {
    py::object name = parameter[N->name];
    if (contains(parameters, name)) return parameters[name];
    if (truth(parameter.attr(N->get)(N->required, false))) raise_missing(name);
    py::object schema = parameter.attr(N->get)(N->schema, py::dict());
    if (!truth(schema)) schema = py::dict();
    return schema.attr(N->get)(N->default_, N->empty);
}

py::object convert_any_of(const Kept& k, py::handle self, py::handle property_def, py::handle value,
                          py::handle any_of, py::handle max_recursive);

// `self._convert_body_property_any_of(property_def, value, any_of[, max_recursive])`.
py::object call_any_of(const Kept& k, py::handle self, py::handle property_def, py::handle value, py::handle any_of,
                       py::handle max_recursive) {
    if (py::object other = sibling(k, self, M_ANY_OF)) {
        if (!max_recursive) return other(property_def, value, any_of);
        return other(property_def, value, any_of, max_recursive);
    }
    py::object depth = max_recursive ? py::reinterpret_borrow<py::object>(max_recursive) : py::int_(10);
    return convert_any_of(k, self, property_def, value, any_of, depth);
}

py::object convert_any_of(const Kept& k, py::handle self, py::handle property_def, py::handle value,
                          py::handle any_of, py::handle max_recursive) {
    if (compare(max_recursive, py::int_(0), Py_LE)) mx::raise(PyExc_Exception, "Max recursion depth reached");
    if (!truth(any_of)) return py::reinterpret_borrow<py::object>(value);
    for (py::handle option : any_of) {
        std::optional<py::object> result;
        guarded(
            [&]() -> py::object {
                if (contains(option, N->type)) {
                    py::object option_type = option[N->type];
                    if (equals(option_type, N->integer) || equals(option_type, N->int_)) {
                        result = call_builtin(N->int_, value);
                    } else if (equals(option_type, N->number)) {
                        result = number_of(value);
                    } else if (equals(option_type, N->string)) {
                        result = call_builtin(N->str, value);
                    } else if (equals(option_type, N->boolean)) {
                        py::object text = mx::str_of(value).attr(N->lower)();
                        if (equals(text, N->true_) || equals(text, N->one))
                            result = py::bool_(true);
                        else if (equals(text, N->false_) || equals(text, N->zero))
                            result = py::bool_(false);
                    } else if (equals(option_type, N->null_)) {
                        if (!truth(value)) result = py::none();
                    }
                } else if (contains(option, N->anyOf)) {
                    py::object nested = option[N->anyOf];
                    if (py::isinstance<py::list>(nested)) {
                        py::object lower = py::reinterpret_borrow<py::object>(max_recursive) - py::int_(1);
                        result = call_any_of(k, self, property_def, value, nested, lower);
                    }
                }
                return py::none();
            },
            [] { return py::none(); });
        if (result) return *result;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object convert_type(const Kept& k, py::handle self, py::handle property_def, py::handle value) {
    py::object original = py::reinterpret_borrow<py::object>(value);
    return guarded(
        [&]() -> py::object {
            if (contains(property_def, N->type)) {
                py::object prop_type = property_def[N->type];
                if (equals(prop_type, N->integer) || equals(prop_type, N->int_)) return call_builtin(N->int_, value);
                if (equals(prop_type, N->number)) return number_of(value);
                if (equals(prop_type, N->string)) return call_builtin(N->str, value);
                if (equals(prop_type, N->boolean)) return py::bool_(truth(value));
                if (equals(prop_type, N->null_)) return original;
                if (equals(prop_type, N->object) || equals(prop_type, N->array)) {
                    if (!py::isinstance<py::str>(value)) return original;
                    py::object replaced = original.attr(N->replace)(N->apostrophe, N->dquote);
                    try {
                        return k.ns()[N->json].attr(N->loads)(replaced);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_ValueError)) throw;
                    }
                    return replaced;
                }
                return original;
            }
            if (contains(property_def, N->anyOf)) {
                py::object any_of = property_def[N->anyOf];
                if (py::isinstance<py::list>(any_of)) return call_any_of(k, self, property_def, value, any_of, {});
            }
            return original;
        },
        [&]() -> py::object { return original; });
}

py::object validate_and_parse_response(const Kept& k, py::handle response) {
    py::dict ns = k.ns();
    if (!py::isinstance(response, ns[N->httpx].attr(N->Response))) {
        mx::raise(PyExc_ValueError, compose({"Invalid response type ", mx::str_of(py::type::handle_of(response))}));
    }
    py::object status = response.attr(N->status_code);
    if (compare(status, py::int_(400), Py_GE)) {
        py::object text = response.attr(N->text);
        mx::raise(PyExc_ValueError, compose({"Request failed with status code ", status, " and ", text}));
    }
    if (!truth(response.attr(N->content))) return py::str(kEmptyResponse);
    try {
        py::object data = response.attr(N->json)();
        py::object dumps = ns[N->json].attr(N->dumps);
        try {
            return dumps(data, py::arg("ensure_ascii") = false);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return ns[N->json].attr(N->dumps)(data);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return response.attr(N->text);
}

// The text of one path value in the URL: percent-encoded as one segment. A
// value made of dots only ("." or "..") has its dots encoded as well, since
// httpx would resolve it as a dot segment and send the request elsewhere.
py::object path_segment(py::handle quote, py::handle value) {
    py::object segment = quote(mx::str_of(value), py::arg("safe") = N->empty);
    if (truth(segment) && !truth(segment.attr(N->strip)(N->dot)))
        segment = segment.attr(N->replace)(N->dot, N->encoded_dot);
    return segment;
}

py::object do_http_request(const Kept& k, py::handle self, py::object url, py::handle method_in, py::handle headers,
                           py::handle parameters) {
    py::dict ns = k.ns();
    py::object method = method_in.attr(N->lower)();
    py::dict params, path_params, body_dict, cookies;
    py::list private_headers;  // (name, value) of each header parameter, in order
    py::object bundle = self.attr(N->api_bundle);
    py::object openapi = bundle.attr(N->openapi);

    for (py::handle parameter : openapi.attr(N->get)(N->parameters, py::list())) {
        py::object value;
        if (py::object other = sibling(k, self, M_GET_VALUE))
            value = other(parameter, parameters);
        else
            value = get_parameter_value(parameter, parameters);
        py::object location = parameter[N->in_];
        if (equals(location, N->path)) {
            path_params[parameter[N->name]] = value;
        } else if (equals(location, N->query)) {
            if (compare(value, N->empty, Py_NE)) params[parameter[N->name]] = value;
        } else if (equals(location, N->cookie)) {
            cookies[parameter[N->name]] = value;
        } else if (equals(location, N->header)) {
            py::object name = parameter[N->name];
            if (PyObject_SetItem(headers.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
            private_headers.append(py::make_tuple(name, value));
        }
    }

    const py::str& content_type_key = N->Content_Type;
    if (contains(openapi, N->requestBody) && !openapi[N->requestBody].is_none()) {
        py::object request_body = openapi[N->requestBody];
        if (contains(request_body, N->content)) {
            py::object content = request_body[N->content];
            for (py::handle media_type : content) {
                if (PyObject_SetItem(headers.ptr(), content_type_key.ptr(), media_type.ptr()) < 0)
                    throw py::error_already_set();
                py::object schema = content[media_type][N->schema];
                py::object required = schema.attr(N->get)(N->required, py::list());
                py::object properties = schema.attr(N->get)(N->properties, py::dict());
                for (py::handle item : properties.attr(N->items)()) {
                    py::object name = item[py::int_(0)];
                    py::object property = item[py::int_(1)];
                    if (contains(parameters, name)) {
                        py::object given = parameters[name];
                        if (py::object other = sibling(k, self, M_TYPE))
                            body_dict[name] = other(property, given);
                        else
                            body_dict[name] = convert_type(k, self, property, given);
                    } else if (contains(required, name)) {
                        py::object operation_id = bundle.attr(N->operation_id);
                        mx::raise(PyExc_ValueError,
                                  compose({"Missing required parameter ", name, " in operation ", operation_id}));
                    } else if (contains(property, N->default_)) {
                        body_dict[name] = property[N->default_];
                    } else {
                        body_dict[name] = py::none();
                    }
                }
                break;  // only the first media type is used
            }
        }
    }

    // A path value fills its placeholder as one percent-encoded segment, so it
    // cannot change the path the request goes to. An empty value only removes
    // its placeholder; where that leaves a "." or ".." segment that httpx
    // would resolve, the call is refused.
    for (auto [name, value] : mx::items(path_params)) {
        py::str placeholder = compose({"{", name, "}"});
        py::object segment = path_segment(k["quote"], value);
        if (!truth(segment) && contains(url, placeholder)) {
            py::object marked = url.attr(N->replace)(placeholder, N->underscore);
            py::object filled = url.attr(N->replace)(placeholder, segment);
            if (compare(dot_segments(k["urlsplit"], filled), dot_segments(k["urlsplit"], marked), Py_NE))
                mx::raise(PyExc_ValueError,
                          compose({"Invalid value for path parameter ", name, ": it would change the request path"}));
        }
        url = url.attr(N->replace)(placeholder, segment);
    }

    py::object body = body_dict;
    if (contains(headers, content_type_key)) {
        py::object content_type = headers[content_type_key];
        if (equals(content_type, N->json_type))
            body = ns[N->json].attr(N->dumps)(body_dict);
        else if (equals(content_type, N->form_type))
            body = ns[N->urlencode](body_dict);
    }

    for (const py::str* name : {&N->get, &N->head, &N->post, &N->put, &N->delete_, &N->patch}) {
        if (!equals(method, *name)) continue;
        check_cookies(cookies);
        py::object send = ns[N->ssrf_proxy].attr(*name);
        py::object timeout = ns[N->API_TOOL_DEFAULT_TIMEOUT];
        py::dict kw;
        kw[N->params] = params;
        kw[N->headers] = headers;
        kw[N->cookies] = cookies;
        kw[N->data] = body;
        kw[N->timeout] = timeout;
        // Redirects are followed below, one hop at a time, so that values of
        // the tool's parameters never reach another origin.
        kw[N->follow_redirects] = false;
        py::object response = mx::steal(PyObject_Call(send.ptr(), py::make_tuple(url).ptr(), kw.ptr()));
        return follow_redirects(ns, response, body, private_headers, headers, cookies, timeout);
    }
    mx::raise(PyExc_ValueError, compose({"Invalid http method ", method}));
}

// ---------------------------------------------------------------- module body

void body(py::dict ns) {
    N = &mx::process_value([] { return Names(); });
    ns["json"] = mx::import_module(ns, "json");
    mx::import_from(ns, "os", {"getenv"});
    mx::import_from(ns, "typing", {"Any", "Dict", "List", "Union"});
    mx::import_from(ns, "urllib.parse", {"urlencode"});
    ns["httpx"] = mx::import_module(ns, "httpx");
    mx::import_from(ns, "pydantic", {"BaseModel"});
    mx::import_from(ns, "", {"ssrf_proxy"}, 1);
    mx::import_from(ns, "tool_bundle", {"ApiToolBundle"}, 1);

    py::object int_t = builtin("int");
    ns["API_TOOL_DEFAULT_TIMEOUT"] =
        py::make_tuple(int_t(ns["getenv"]("API_TOOL_DEFAULT_CONNECT_TIMEOUT", "10")),
                       int_t(ns["getenv"]("API_TOOL_DEFAULT_READ_TIMEOUT", "60")));

    py::object parse = mx::import("urllib.parse");
    py::dict kept;
    kept["ns"] = ns;
    kept["quote"] = parse.attr("quote");
    kept["urlsplit"] = parse.attr("urlsplit");

    py::object str_t = builtin("str");
    py::object Any = ns["Any"];
    py::object str_any = ns["Dict"][py::make_tuple(str_t, Any)];
    py::object list_of_schemas = ns["List"][str_any];
    py::object response_t = ns["httpx"].attr("Response");
    py::object response_or_any = ns["Union"][py::make_tuple(response_t, Any)];

    mx::Builder methods(ns, "ApiTool");
    auto def = [&](Method m, std::vector<Param> params, py::object result, const char* doc) {
        return mx::Def(kMethodNames[m], std::move(params), std::move(result), py::str(doc)).keep(kept);
    };
    std::array<py::object, M_COUNT> fns;
    fns[M_ASSEMBLING] = methods.method(
        def(M_ASSEMBLING, {{"self", {}, {}}, {"parameters", str_any, {}}}, str_any, kAssemblingDoc),
        [](mx::Bound& a) { return assembling_request(a[0], a[1]); });
    fns[M_GET_VALUE] = methods.method(
        def(M_GET_VALUE, {{"parameter", str_any, {}}, {"parameters", str_any, {}}}, Any, kGetValueDoc),
        [](mx::Bound& a) { return get_parameter_value(a[0], a[1]); });
    fns[M_DO_REQUEST] = methods.method(
        def(M_DO_REQUEST,
            {{"self", {}, {}},
             {"url", str_t, {}},
             {"method", str_t, {}},
             {"headers", str_any, {}},
             {"parameters", str_any, {}}},
            response_t, kDoRequestDoc),
        [](mx::Bound& a) { return do_http_request(Kept(a.kept), a[0], a[1], a[2], a[3], a[4]); });
    fns[M_ANY_OF] = methods.method(
        def(M_ANY_OF,
            {{"self", {}, {}},
             {"property_def", str_any, {}},
             {"value", Any, {}},
             {"any_of", list_of_schemas, {}},
             {"max_recursive", int_t, py::int_(10)}},
            Any, kAnyOfDoc),
        [](mx::Bound& a) { return convert_any_of(Kept(a.kept), a[0], a[1], a[2], a[3], a[4]); });
    fns[M_TYPE] = methods.method(
        def(M_TYPE, {{"self", {}, {}}, {"property_def", str_any, {}}, {"value", Any, {}}}, Any, kTypeDoc),
        [](mx::Bound& a) { return convert_type(Kept(a.kept), a[0], a[1], a[2]); });
    fns[M_VALIDATE] = methods.method(
        def(M_VALIDATE, {{"self", {}, {}}, {"response", response_or_any, {}}}, str_t, kValidateDoc),
        [](mx::Bound& a) { return validate_and_parse_response(Kept(a.kept), a[1]); });
    for (int m = 0; m < M_COUNT; ++m) kept[py::handle(method_name(static_cast<Method>(m)))] = fns[m];

    py::object staticmethod = builtin("staticmethod");
    ns["ApiTool"] = mx::make_class(
        "ApiTool", py::make_tuple(ns["BaseModel"]), py::dict(),
        [&](py::object cls) {
            py::dict ann;
            ann["api_bundle"] = ns["ApiToolBundle"];
            cls["__annotations__"] = ann;
            for (int m = 0; m < M_COUNT; ++m)
                cls[kMethodNames[m]] = m == M_GET_VALUE ? staticmethod(fns[m]) : fns[m];
        },
        methods.module());
}

}  // namespace

MX_MODULE_BODY("mirovex.core.tools.http_tool.api_tool", body);
