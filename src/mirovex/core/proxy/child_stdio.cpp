// The standard input and output of a child process as an MCP connection: see
// child_stdio.hpp.
#include "mirovex/core/proxy/child_stdio.hpp"

namespace child_stdio {

#ifndef _WIN32
namespace {

using mx::Outcome;
using mx::Task;

// How long a child whose input was closed gets to end, and then one sent
// SIGTERM, before the next step (the toolkit's stdio client waits as long).
constexpr double kEndSeconds = 2.0;
constexpr double kPollSeconds = 0.05;

const py::dict& names() {
    return mx::process_value([] {
        py::dict k;
        py::object anyio = mx::import("anyio");
        for (const char* name : {"open_process", "create_memory_object_stream", "sleep", "EndOfStream",
                                 "ClosedResourceError", "BrokenResourceError"})
            k[name] = anyio.attr(name);
        k["JSONRPCMessage"] = mx::import("mcp.types").attr("JSONRPCMessage");
        k["SessionMessage"] = mx::import("mcp.shared.message").attr("SessionMessage");
        k["decoder"] = mx::import("codecs").attr("getincrementaldecoder")("utf-8");
        k["ensure_future"] = mx::import("asyncio").attr("ensure_future");
        k["wait"] = mx::import("asyncio").attr("wait");
        // The toolkit's client logs a line it cannot read under its own name.
        k["logger"] = mx::import("logging").attr("getLogger")("mcp.client.stdio");
        return k;
    });
}

bool gone(const py::error_already_set& e, py::handle k) {
    return e.matches(k["EndOfStream"]) || e.matches(k["ClosedResourceError"]) ||
           e.matches(k["BrokenResourceError"]);
}

// The child's output, line by line, as session messages into `sink`, until
// the output ends (or is not UTF-8: what follows could not be told apart).
Task read_lines(py::object output, py::object sink) {
    const py::dict& k = names();
    py::object decoder = k["decoder"]("strict");
    py::str pending("");
    for (;;) {
        py::object chunk;
        try {
            chunk = co_await output.attr("receive")();
        } catch (py::error_already_set& e) {
            if (!gone(e, k)) throw;
        }
        if (!chunk) break;
        py::object text;
        try {
            text = decoder.attr("decode")(chunk);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
            k["logger"].attr("warning")("The stdio server wrote bytes that are not UTF-8; its output is not read further");
            break;
        }
        py::list lines = (pending + text).attr("split")("\n");
        pending = lines.attr("pop")();
        for (py::handle line : lines) {
            py::object item;
            try {
                item = k["SessionMessage"](k["JSONRPCMessage"].attr("model_validate_json")(line));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                k["logger"].attr("exception")("Failed to parse JSONRPC message from server");
                item = e.value();
            }
            co_await sink.attr("send")(item);
        }
    }
    co_return py::none();
}

// read_lines, after which, however it ended, `sink` is closed: the session
// sees the child gone.
Task read_output(py::object output, py::object sink) {
    const py::dict& k = names();
    Outcome read = co_await mx::hold(read_lines(output, sink));
    sink.attr("close")();
    if (!read.ok() && read.failed_with(k["ClosedResourceError"])) co_return py::none();
    co_return std::move(read).get();
}

// Session messages from `source` to the child's input, one JSON line each,
// until either side is gone.
Task write_input(py::object source, py::object input) {
    const py::dict& k = names();
    for (;;) {
        py::object item;
        try {
            item = co_await source.attr("receive")();
        } catch (py::error_already_set& e) {
            if (!gone(e, k)) throw;
        }
        if (!item) break;
        py::object json = item.attr("message").attr("model_dump_json")(py::arg("by_alias") = true,
                                                                      py::arg("exclude_none") = true);
        try {
            co_await input.attr("send")((json + py::str("\n")).attr("encode")("utf-8"));
        } catch (py::error_already_set& e) {
            if (!gone(e, k)) throw;
            break;
        }
    }
    co_return py::none();
}

// True once the child has ended, waiting for it up to `seconds`.
Task ended_within(py::object process, double seconds) {
    const py::dict& k = names();
    for (double waited = 0; process.attr("returncode").is_none(); waited += kPollSeconds) {
        if (waited >= seconds) co_return py::bool_(false);
        co_await k["sleep"](kPollSeconds);
    }
    co_return py::bool_(true);
}

// What the connection holds while it is open.
struct Connection {
    py::object process;
    py::tuple tasks;
    py::list streams;
};

Task enter(py::object command, py::object args, py::object env, py::object cwd, py::object errlog,
           std::shared_ptr<Connection> c) {
    const py::dict& k = names();
    py::list words;
    words.append(command);
    for (py::handle word : mx::each(args)) words.append(word);
    // No session and no group of its own: the child is part of this
    // process's job. It takes a Ctrl-C once it can end quietly on it.
    {
        mx::InterruptHeldForChild held;
        c->process = co_await k["open_process"](words, py::arg("env") = env, py::arg("stderr") = errlog,
                                                py::arg("cwd") = cwd);
    }
    py::tuple read = k["create_memory_object_stream"](0);
    py::tuple write = k["create_memory_object_stream"](0);
    for (py::handle stream : {read[0], read[1], write[0], write[1]}) c->streams.append(stream);
    c->tasks = py::make_tuple(
        k["ensure_future"](mx::to_awaitable(read_output(c->process.attr("stdout"), read[0]))),
        k["ensure_future"](mx::to_awaitable(write_input(write[1], c->process.attr("stdin")))));
    co_return py::make_tuple(read[1], write[0]);
}

// Ends the child as the toolkit's client does: its input closed, then
// SIGTERM, then SIGKILL, each after a while; then the relay tasks and
// streams. A cancelled wait kills the child at once (the process's own close
// does).
Task leave(std::shared_ptr<Connection> c) {
    const py::dict& k = names();
    py::object process = c->process;
    Outcome ended = co_await mx::hold([](py::object process) -> Task {
        co_await mx::to_awaitable(mx::quietly(process.attr("stdin").attr("aclose")()));
        if (mx::truth(co_await mx::to_awaitable(ended_within(process, kEndSeconds)))) co_return py::none();
        try {
            process.attr("terminate")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ProcessLookupError)) throw;
        }
        if (mx::truth(co_await mx::to_awaitable(ended_within(process, kEndSeconds)))) co_return py::none();
        try {
            process.attr("kill")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ProcessLookupError)) throw;
        }
        co_return py::none();
    }(process));
    co_await process.attr("aclose")();
    for (py::handle task : c->tasks) task.attr("cancel")();
    co_await k["wait"](py::list(c->tasks));
    for (py::handle task : c->tasks) mx::retrieve_failure()(task);
    for (py::handle stream : c->streams) stream.attr("close")();
    co_return std::move(ended).get();
}

}  // namespace
#endif

py::object open(py::object command, py::object args, py::object env, py::object cwd, py::object errlog) {
#ifdef _WIN32
    // No process groups: the toolkit's client, which ties the child to a job
    // object there.
    py::object stdio = mx::import("mcp.client.stdio");
    py::object params = stdio.attr("StdioServerParameters")(py::arg("command") = command, py::arg("args") = args,
                                                            py::arg("env") = env, py::arg("cwd") = cwd);
    return stdio.attr("stdio_client")(params, py::arg("errlog") = errlog);
#else
    auto c = std::make_shared<Connection>();
    return mx::make_async_context_manager(
        [=]() -> Task { return enter(command, args, env, cwd, errlog, c); },
        [c](py::object, py::object, py::object) -> Task { return leave(c); });
#endif
}

}  // namespace child_stdio
