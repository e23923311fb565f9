#include "runtime/tls.hpp"

#include "runtime/runtime.hpp"

namespace mx::tls {

namespace {

// What every client of the factory gets, looked up once: the client class and
// the default time-out (each client copies the time-out it is given).
struct ClientDefaults {
    py::object client_class;
    py::object timeout;
};

const ClientDefaults& client_defaults() {
    return mx::process_value([] {
        py::object httpx = mx::import("httpx");
        return ClientDefaults{httpx.attr("AsyncClient"), httpx.attr("Timeout")(30.0)};
    });
}

// Called for every MCP session (fastmcp opens a fresh one per proxied request),
// so it does no more than build the client.
py::object make_client(py::object headers, py::object timeout, py::object auth) {
    return make_mcp_http_client(client_defaults().client_class, std::move(headers), std::move(timeout), std::move(auth));
}

}  // namespace

py::object make_mcp_http_client(py::handle client_class, py::object headers, py::object timeout, py::object auth) {
    py::dict kwargs;
    kwargs["follow_redirects"] = true;
    kwargs["timeout"] = timeout.is_none() ? client_defaults().timeout : timeout;
    if (!headers.is_none()) kwargs["headers"] = headers;
    if (!auth.is_none()) kwargs["auth"] = auth;
    kwargs["verify"] = context();
    return py::reinterpret_borrow<py::object>(client_class)(**kwargs);
}

py::object context() {
    // Loading the CA bundle releases the interpreter lock; a thread that asks
    // meanwhile waits for the one context.
    return mx::process_value([] { return py::object(mx::import("httpx").attr("create_ssl_context")()); });
}

py::object mcp_http_client_factory() {
    return mx::process_value([] {
        return py::object(py::cpp_function(&make_client, py::name("create_mcp_http_client"),
                                           py::arg("headers") = py::none(), py::arg("timeout") = py::none(),
                                           py::arg("auth") = py::none()));
    });
}

namespace {

// fastmcp's transport for `target`. fastmcp first asks the file system
// whether a text names a script; for a text longer than a path can be, the
// file system refuses the question ("File name too long") instead of
// answering no, and fastmcp fails. Such a text names no file: an http(s) URL
// then gets the transport fastmcp gives any URL.
py::object inferred(py::handle transports, py::handle target) {
    try {
        return transports.attr("infer_transport")(target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) || !PyUnicode_Check(target.ptr()) ||
            !mx::truth(target.attr("startswith")("http")))
            throw;
    }
    py::object kind = mx::import("fastmcp.mcp_config").attr("infer_transport_type_from_url")(target);
    const char* transport = py::str("sse").equal(kind) ? "SSETransport" : "StreamableHttpTransport";
    return transports.attr(transport)(py::arg("url") = target);
}

}  // namespace

py::object client_target(py::handle target) {
    py::object transports = mx::import("fastmcp.client.transports");
    py::object transport = inferred(transports, target);
    if (transport.is(target)) return transport;  // a transport given by the caller stays as it is
    bool http = py::isinstance(transport, transports.attr("StreamableHttpTransport")) ||
                py::isinstance(transport, transports.attr("SSETransport"));
    if (http && transport.attr("httpx_client_factory").is_none())
        transport.attr("httpx_client_factory") = mcp_http_client_factory();
    return transport;
}

bool takes_context(py::handle kwargs) {
    for (const char* key : {"verify", "cert", "trust_env"})
        if (mx::contains(kwargs, key)) return false;
    return true;
}

}  // namespace mx::tls
