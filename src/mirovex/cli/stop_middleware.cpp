// The middleware that serves a stop in order (launcher_options.hpp,
// stop_middleware): event streams end at the stop, requests still running a
// little before the server's own bound runs out are answered by it.
#include "mirovex/cli/stop_middleware.hpp"

#include "mirovex/cli/launcher_options.hpp"
#include "mirovex/core/proxy/remote_proxy.hpp"
#include "runtime/stop_bound.hpp"
#include "runtime/stop_notice.hpp"

namespace launcher {

namespace {

// When the requests still running are answered, from the stop: before the
// server's own bound (kGracefulSeconds, counted from a little later, when it
// has seen the stop) runs out, so that it has none of them left to cancel.
constexpr double kCutSeconds = mx::kGracefulSeconds - 0.2;

// The JSON-RPC error that a request cut by a stop is answered with.
constexpr long kCutCode = -32603;
constexpr const char* kCutText = "The server is stopping: the request was ended before it completed";

bool is_http(py::handle scope, const char* method) {
    return py::str(scope["type"]).equal(py::str("http")) && py::str(scope["method"]).equal(py::str(method));
}

// A GET that asks for an event stream: a client's stream for the server's own
// messages, which stays open for as long as the session and carries no call.
bool opens_event_stream(py::handle scope) {
    if (!is_http(scope, "GET")) return false;
    for (py::handle header : scope["headers"]) {
        py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(header));
        if (py::bytes(pair[0]).equal(py::bytes("accept")) &&
            mx::truth(pair[1].attr("__contains__")(py::bytes("text/event-stream"))))
            return true;
    }
    return false;
}

py::dict disconnect() {
    py::dict message;
    message["type"] = "http.disconnect";
    return message;
}

py::dict body_message(py::bytes body, bool more) {
    py::dict message;
    message["type"] = "http.response.body";
    message["body"] = body;
    message["more_body"] = more;
    return message;
}

// ---------------------------------------------------------------- event streams

// The stream's `receive`: the client's next message, or its leaving once the
// program was told to stop.
mx::Task receive_until_stop(py::object receive) {
    py::object stopped = mx::stop_future();
    if (mx::truth(stopped.attr("done")())) co_return disconnect();
    py::object asyncio = mx::import("asyncio");
    py::object pending = asyncio.attr("ensure_future")(receive());
    py::list waited;
    waited.append(pending);
    waited.append(stopped);
    mx::Outcome done =
        co_await mx::hold(asyncio.attr("wait")(waited, py::arg("return_when") = asyncio.attr("FIRST_COMPLETED")));
    if (!done.ok()) pending.attr("cancel")();
    std::move(done).get();
    if (mx::truth(pending.attr("done")())) co_return pending.attr("result")();
    pending.attr("cancel")();
    co_return disconnect();
}

// The stream's `send`: notes whether the response began and whether it ended.
mx::Task send_noting(py::object send, py::dict state, py::object message) {
    py::str type = message["type"];
    if (type.equal(py::str("http.response.start"))) {
        state["started"] = true;
    } else if (type.equal(py::str("http.response.body")) &&
               !mx::truth(message.attr("get")("more_body", false))) {
        state["complete"] = true;
    }
    co_return co_await send(message);
}

mx::Task serve_event_stream(py::object app, py::object scope, py::object receive, py::object send) {
    py::dict state;
    state["started"] = false;
    state["complete"] = false;
    py::object stream_receive = py::cpp_function([receive] { return mx::to_awaitable(receive_until_stop(receive)); });
    py::object stream_send = py::cpp_function(
        [send, state](py::object message) { return mx::to_awaitable(send_noting(send, state, message)); });
    co_await app(scope, stream_receive, stream_send);
    // The stream ended because its client "left": its last chunk closes the
    // response, so that the connection ends in order.
    if (mx::truth(state["started"]) && !mx::truth(state["complete"]) && mx::stop_seen())
        co_await send(body_message(py::bytes(""), false));
    co_return py::none();
}

// ---------------------------------------------------------------- requests that run

// The loop's state for its requests: the future that is done when the ones
// still running are to be cut (kCutSeconds after the stop), and how many run
// ("running"). Kept with the loop's stop future, and as long as it.
py::dict cutting() {
    const py::object& kept =
        mx::process_value([] { return py::object(mx::import("weakref").attr("WeakKeyDictionary")()); });
    py::object stopped = mx::stop_future();
    py::object known = kept.attr("get")(stopped);
    if (!known.is_none()) return known;
    py::object loop = stopped.attr("get_loop")();
    py::dict state;
    state["cut"] = loop.attr("create_future")();
    state["running"] = 0;
    py::object cut_now = py::cpp_function([state] {
        py::object cut = state["cut"];
        if (mx::truth(cut.attr("done")())) return;
        // One line for the stop, whatever it cut.
        if (state["running"].cast<long>() > 0)
            mx::import("logging").attr("getLogger")("uvicorn.error").attr("warning")(
                "Stopping: %d request(s) still running were answered that the server is stopping", state["running"]);
        cut.attr("set_result")(py::none());
    });
    stopped.attr("add_done_callback")(py::cpp_function(
        [cut_now](py::object stopped) { stopped.attr("get_loop")().attr("call_later")(kCutSeconds, cut_now); }));
    kept[stopped] = state;
    return state;
}

void count_running(py::dict state, long change) { state["running"] = state["running"].cast<long>() + change; }

// What one request noted: the JSON-RPC id of its call, how far its response
// went, and whether the middleware answered it.
struct Call {
    py::list chunks;  // the request's body, while it comes
    py::object id = py::none();
    bool started = false;
    bool event_stream = false;
    bool complete = false;
    bool answered = false;
};

// The request's `receive`: notes the id of the call that its body holds.
mx::Task receive_noting(py::object receive, std::shared_ptr<Call> call) {
    py::object message = co_await receive();
    if (!py::str(message["type"]).equal(py::str("http.request"))) co_return message;
    call->chunks.append(message.attr("get")("body", py::bytes("")));
    if (mx::truth(message.attr("get")("more_body", false))) co_return message;
    py::object body = py::bytes("").attr("join")(call->chunks);
    call->chunks = py::list();
    mx::Outcome parsed = mx::attempt([&] { return mx::import("json").attr("loads")(body); });
    if (!parsed.ok()) {
        parsed.pass_base_exceptions();
        co_return message;
    }
    py::object request = std::move(parsed).get();
    if (py::isinstance<py::dict>(request) && mx::contains(request, py::str("method")) &&
        mx::contains(request, py::str("id")))
        call->id = request["id"];
    co_return message;
}

// The request's `send`: notes how far the response went; after the
// middleware answered, what the cancelled handler still sends goes nowhere.
mx::Task send_noting_call(py::object send, std::shared_ptr<Call> call, py::object message) {
    if (call->answered) co_return py::none();
    py::str type = message["type"];
    if (type.equal(py::str("http.response.start"))) {
        call->started = true;
        for (py::handle header : message.attr("get")("headers", py::list())) {
            py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(header));
            if (py::bytes(pair[0]).attr("lower")().equal(py::bytes("content-type")) &&
                mx::truth(pair[1].attr("startswith")(py::bytes("text/event-stream"))))
                call->event_stream = true;
        }
    } else if (type.equal(py::str("http.response.body")) && !mx::truth(message.attr("get")("more_body", false))) {
        call->complete = true;
    }
    co_return co_await send(message);
}

// Answers a request cut by the stop: its call gets the JSON-RPC error, as an
// event of the stream its response began as, or as a JSON body; and the
// response ends.
mx::Task answer_cut(py::object send, std::shared_ptr<Call> call) {
    if (call->complete) co_return py::none();
    py::object json = mx::import("json");
    py::bytes reply("");
    if (!call->id.is_none()) {
        py::dict error;
        error["code"] = kCutCode;
        error["message"] = kCutText;
        py::dict message;
        message["jsonrpc"] = "2.0";
        message["id"] = call->id;
        message["error"] = error;
        reply = json.attr("dumps")(message).attr("encode")("utf-8");
    }
    if (!call->started) {
        py::list headers;
        headers.append(py::make_tuple(py::bytes("content-type"), py::bytes("application/json")));
        headers.append(py::make_tuple(py::bytes("content-length"), py::bytes(py::str(py::int_(py::len(reply))).attr("encode")())));
        py::dict start;
        start["type"] = "http.response.start";
        start["status"] = call->id.is_none() ? 503 : 200;
        start["headers"] = headers;
        co_await send(start);
        co_await send(body_message(reply, false));
        co_return py::none();
    }
    if (call->event_stream && !call->id.is_none()) {
        py::bytes event = py::bytes("").attr("join")(
            py::make_tuple(py::bytes("event: message\r\ndata: "), reply, py::bytes("\r\n\r\n")));
        co_await send(body_message(event, true));
    }
    co_await send(body_message(py::bytes(""), false));
    co_return py::none();
}

// A POST (a call, or what else is posted) served so that, still running when
// the stop's time for it is up, it is answered here and its handler cancelled.
mx::Task serve_post(py::object app, py::object scope, py::object receive, py::object send) {
    py::object asyncio = mx::import("asyncio");
    auto call = std::make_shared<Call>();
    py::object call_receive =
        py::cpp_function([receive, call] { return mx::to_awaitable(receive_noting(receive, call)); });
    py::object call_send = py::cpp_function(
        [send, call](py::object message) { return mx::to_awaitable(send_noting_call(send, call, message)); });
    py::dict state = cutting();
    py::object cut = state["cut"];
    py::object handler = asyncio.attr("ensure_future")(app(scope, call_receive, call_send));
    count_running(state, 1);
    py::list waited;
    waited.append(handler);
    waited.append(cut);
    mx::Outcome done =
        co_await mx::hold(asyncio.attr("wait")(waited, py::arg("return_when") = asyncio.attr("FIRST_COMPLETED")));
    if (!done.ok() || mx::truth(handler.attr("done")())) {
        count_running(state, -1);
        if (!done.ok()) handler.attr("cancel")();
        std::move(done).get();
        co_return handler.attr("result")();
    }
    call->answered = true;
    handler.attr("cancel")();
    py::list cancelled;
    cancelled.append(handler);
    mx::Outcome ended = co_await mx::hold(asyncio.attr("wait")(cancelled));
    count_running(state, -1);
    ended.pass_base_exceptions();
    mx::Outcome answered = co_await mx::hold(mx::to_awaitable(answer_cut(send, call)));
    answered.pass_base_exceptions();
    co_return py::none();
}

// ---------------------------------------------------------------- the server's end

// The lifespan's `receive`: before the app hears that the server shuts down,
// the kept listing sessions at remotes end (their DELETE sent).
mx::Task receive_ending_sessions(py::object receive) {
    py::object message = co_await receive();
    if (py::str(message["type"]).equal(py::str("lifespan.shutdown"))) co_await remote_proxy::kept_sessions_ended();
    co_return message;
}

mx::Task serve_stopping(py::object app, py::object scope, py::object receive, py::object send) {
    if (py::str(scope["type"]).equal(py::str("lifespan"))) {
        py::object lifespan_receive =
            py::cpp_function([receive] { return mx::to_awaitable(receive_ending_sessions(receive)); });
        co_return co_await app(scope, lifespan_receive, send);
    }
    if (opens_event_stream(scope)) co_return co_await mx::to_awaitable(serve_event_stream(app, scope, receive, send));
    if (is_http(scope, "POST")) co_return co_await mx::to_awaitable(serve_post(app, scope, receive, send));
    co_return co_await app(scope, receive, send);
}

// `app` that serves a stop in order (see stop_middleware).
py::object stopping_app(py::object app) {
    mx::FnMeta meta;
    meta.name = "app";
    meta.module = "mirovex.cli";
    return mx::make_coroutine_function(meta, [app](py::args a, py::kwargs) {
        return serve_stopping(app, a[0], a[1], a[2]);
    });
}

}  // namespace

py::object stop_middleware_factory() {
    return py::cpp_function([](py::object app) { return stopping_app(app); });
}

py::list stop_middleware() {
    py::list middleware;
    middleware.append(mx::import("starlette.middleware").attr("Middleware")(stop_middleware_factory()));
    return middleware;
}

}  // namespace launcher
