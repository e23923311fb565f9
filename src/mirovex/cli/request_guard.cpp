// The commands' mends of the MCP SDK's streamable-HTTP server (mcp 1.21).
//
// Both replace a method of an SDK class for the whole process, once, and
// call the SDK's own method for everything they do not change:
//
//  * StreamableHTTPSessionManager._handle_stateful_request registers a new
//    transport and starts a task for it for every request without a session
//    id, before the transport looks at the request; the transport then
//    refuses all of them but an `initialize` and stays registered for good.
//    Here such a request goes through the transport's own checks first, in
//    the transport's order, on a transport that is never connected or
//    registered, so its refusal is the transport's own answer; only an
//    `initialize` that passed them goes on to the SDK, which opens its
//    session as before.
//  * StreamableHTTPServerTransport._create_event_data and
//    _create_json_response write a message as JSON; one whose text holds a
//    lone surrogate (a tool name that a client spelled "\ud800", a tool's
//    result) fails there, and the SDK then drops the answer: the request is
//    never answered. Here the message is written again with those characters
//    replaced by U+FFFD.
#include "mirovex/cli/request_guard.hpp"

#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "runtime/toolkit_private.hpp"

namespace launcher {

namespace {

namespace py = pybind11;
using mx::Task;

const py::dict& sdk() {
    return mx::process_value([] {
        py::dict k;
        py::object http = mx::import("mcp.server.streamable_http");
        k["Transport"] = http.attr("StreamableHTTPServerTransport");
        k["EventMessage"] = http.attr("EventMessage");
        k["SESSION_HEADER"] = http.attr("MCP_SESSION_ID_HEADER");
        k["Manager"] = mx::import("mcp.server.streamable_http_manager").attr("StreamableHTTPSessionManager");
        k["Request"] = mx::import("starlette.requests").attr("Request");
        k["uuid4"] = mx::import("uuid").attr("uuid4");
        py::object json = mx::import("json");
        k["loads"] = json.attr("loads");
        k["JSONDecodeError"] = json.attr("JSONDecodeError");
        k["ValidationError"] = mx::import("pydantic").attr("ValidationError");
        k["SerializationError"] = mx::import("pydantic_core").attr("PydanticSerializationError");
        py::object types = mx::import("mcp.types");
        for (const char* name : {"JSONRPCMessage", "JSONRPCRequest", "PARSE_ERROR", "INVALID_PARAMS", "INTERNAL_ERROR"})
            k[name] = types.attr(name);
        k["HTTPStatus"] = mx::import("http").attr("HTTPStatus");
        return k;
    });
}

// ---------------------------------------------------------------- requests without a session

py::object status(const char* name) { return sdk()["HTTPStatus"].attr(name); }

// The transport's JSON-RPC error answer.
py::object error_response(py::handle transport, py::handle message, const char* http_status, const char* code = nullptr) {
    py::object create = transport.attr(mx::toolkit::kCreateErrorResponse);
    if (!code) return create(message, status(http_status));
    return create(message, status(http_status), sdk()[code]);
}

Task ready(py::object value) { co_return value; }

// A `receive` that gives the body already read, then the client's next messages.
py::object replaying(py::object body, py::object receive) {
    auto given = std::make_shared<bool>(false);
    return py::cpp_function([body, receive, given]() -> py::object {
        if (*given) return receive();
        *given = true;
        py::dict message;
        message["type"] = "http.request";
        message["body"] = body;
        message["more_body"] = false;
        return mx::to_awaitable(ready(message));
    });
}

// A POST's checks as the transport makes them, each answered with the
// transport's refusal. Gives the body of an `initialize` that passed them,
// None when the request was answered here.
Task check_post(py::object transport, py::object request, py::object scope, py::object receive, py::object send) {
    const py::dict& k = sdk();
    if (!mx::truth(co_await transport.attr(mx::toolkit::kValidateAcceptHeader)(request, scope, send))) co_return py::none();
    if (!mx::truth(transport.attr(mx::toolkit::kCheckContentType)(request))) {
        py::object refusal = error_response(
            transport, py::str("Unsupported Media Type: Content-Type must be application/json"), "UNSUPPORTED_MEDIA_TYPE");
        co_await refusal(scope, receive, send);
        co_return py::none();
    }
    py::object body = co_await request.attr("body")();
    py::object refusal, message;
    try {
        py::object raw = k["loads"](body);
        try {
            message = k["JSONRPCMessage"].attr("model_validate")(raw);
        } catch (py::error_already_set& e) {
            if (!e.matches(k["ValidationError"])) throw;
            refusal = error_response(transport, mx::compose({"Validation error: ", mx::str_of(e.value())}),
                                     "BAD_REQUEST", "INVALID_PARAMS");
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(k["JSONDecodeError"])) throw;
        refusal = error_response(transport, mx::compose({"Parse error: ", mx::str_of(e.value())}), "BAD_REQUEST",
                                 "PARSE_ERROR");
    }
    if (refusal) {
        co_await refusal(scope, receive, send);
        co_return py::none();
    }
    py::object root = message.attr("root");
    if (py::isinstance(root, k["JSONRPCRequest"]) && py::str(root.attr("method")).equal(py::str("initialize")))
        co_return body;
    // Without a session id: "Bad Request: Missing session ID".
    co_await transport.attr(mx::toolkit::kValidateRequestHeaders)(request, send);
    co_return py::none();
}

Task guarded_request(py::object original, py::object manager, py::object scope, py::object receive, py::object send) {
    const py::dict& k = sdk();
    py::object request = k["Request"](scope, receive);
    if (!request.attr("headers").attr("get")(k["SESSION_HEADER"]).is_none())
        co_return co_await original(manager, scope, receive, send);
    py::object transport =
        k["Transport"](py::arg("mcp_session_id") = k["uuid4"]().attr("hex"),
                       py::arg("is_json_response_enabled") = manager.attr("json_response"),
                       py::arg("event_store") = manager.attr("event_store"),
                       py::arg("security_settings") = manager.attr("security_settings"));
    py::str method = request.attr("method");
    bool post = method.equal(py::str("POST"));
    py::object validated = mx::toolkit::transport_security(transport).attr("validate_request")(request, py::arg("is_post") = post);
    py::object refused = co_await validated;
    if (!refused.is_none()) {
        co_await refused(scope, receive, send);
        co_return py::none();
    }
    if (post) {
        mx::Outcome checked = co_await mx::hold(check_post(transport, request, scope, receive, send));
        checked.pass_base_exceptions();
        if (!checked.ok()) {
            py::object failed = error_response(
                transport, mx::compose({"Error handling POST request: ", mx::str_of(checked.error())}),
                "INTERNAL_SERVER_ERROR", "INTERNAL_ERROR");
            co_await failed(scope, receive, send);
            co_return py::none();
        }
        py::object body = std::move(checked).get();
        if (body.is_none()) co_return py::none();
        co_return co_await original(manager, scope, replaying(body, receive), send);
    }
    if (method.equal(py::str("GET"))) {
        py::object accepts = transport.attr(mx::toolkit::kCheckAcceptHeaders)(request);
        if (!mx::truth(accepts[py::int_(1)])) {
            py::object refusal =
                error_response(transport, py::str("Not Acceptable: Client must accept text/event-stream"), "NOT_ACCEPTABLE");
            co_await refusal(scope, receive, send);
            co_return py::none();
        }
        co_await transport.attr(mx::toolkit::kValidateRequestHeaders)(request, send);
    } else if (method.equal(py::str("DELETE"))) {
        co_await transport.attr(mx::toolkit::kValidateRequestHeaders)(request, send);
    } else {
        co_await transport.attr(mx::toolkit::kHandleUnsupportedRequest)(request, send);
    }
    co_return py::none();
}

// ---------------------------------------------------------------- text that cannot be written

// `message` (a JSONRPCMessage) with its lone surrogates replaced, when they
// are why writing it failed with `error`; else an empty object.
py::object carriable_message(const py::error_already_set& error, py::handle message) {
    const py::dict& k = sdk();
    if (!error.matches(k["SerializationError"])) return {};
    py::object tree =
        message.attr("model_dump")(py::arg("mode") = "json", py::arg("by_alias") = true, py::arg("exclude_none") = true);
    if (mx::carriable_deep(tree)) return {};
    return k["JSONRPCMessage"].attr("model_validate")(mx::carriable_copy(tree));
}

// `Transport.<name> = wrapper`: a genuine function, so that it binds as a method.
void replace_method(py::handle owner, const char* name, std::function<py::object(py::object, py::args, py::kwargs)> wrapper) {
    py::object original = owner.attr(name);
    mx::FnMeta meta;
    meta.name = name;
    meta.qualname = std::string(py::str(owner.attr("__qualname__"))) + "." + name;
    meta.module = "mirovex.cli";
    owner.attr(name) = mx::make_function_from(
        meta, py::cpp_function([original, wrapper](py::args a, py::kwargs kw) { return wrapper(original, a, kw); }));
}

// Calls the SDK's writer (`self`, then the message: an EventMessage when
// `event`, else a JSONRPCMessage or None); a message it could not write for
// a lone surrogate in its text is written again with its text made carriable.
py::object write_carriable(py::object original, py::args a, py::kwargs kw, bool event) {
    try {
        return original(*a, **kw);
    } catch (py::error_already_set& e) {
        if (py::len(a) < 2 || a[1].is_none()) throw;
        py::object given = a[1];
        py::object replaced = carriable_message(e, event ? given.attr("message") : given);
        if (!replaced) throw;
        py::list args(a);
        args[1] = event ? sdk()["EventMessage"](replaced, given.attr("event_id")) : replaced;
        return original(*py::tuple(args), **kw);
    }
}

}  // namespace

void guard_requests() {
    mx::process_value([] {
        const py::dict& k = sdk();
        py::object manager = k["Manager"];
        py::object original = manager.attr(mx::toolkit::kHandleStatefulRequest);
        mx::FnMeta meta;
        meta.name = mx::toolkit::kHandleStatefulRequest;
        meta.qualname = std::string("StreamableHTTPSessionManager.") + mx::toolkit::kHandleStatefulRequest;
        meta.module = "mirovex.cli";
        manager.attr(mx::toolkit::kHandleStatefulRequest) = mx::make_coroutine_function(meta, [original](py::args a, py::kwargs) {
            return guarded_request(original, a[0], a[1], a[2], a[3]);
        });
        py::object transport = k["Transport"];
        replace_method(transport, mx::toolkit::kCreateEventData, [](py::object original, py::args a, py::kwargs kw) {
            return write_carriable(std::move(original), a, kw, true);
        });
        replace_method(transport, mx::toolkit::kCreateJsonResponse, [](py::object original, py::args a, py::kwargs kw) {
            return write_carriable(std::move(original), a, kw, false);
        });
        return true;
    });
}

}  // namespace launcher
