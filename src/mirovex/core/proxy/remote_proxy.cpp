// Proxies of remote MCP servers that keep their listings (no module body here).
#include "mirovex/core/proxy/remote_proxy.hpp"

#include <array>

#include <set>

#include "runtime/classes.hpp"
#include "runtime/stop_bound.hpp"
#include "runtime/stop_notice.hpp"
#include "runtime/text.hpp"
#include "runtime/tls.hpp"
#include "runtime/toolkit_private.hpp"

namespace remote_proxy {

using mx::Outcome;
using mx::Task;
namespace tk = mx::toolkit;

namespace {

// What the methods keep: the names they use, looked up once per module.
struct Kept {
    explicit Kept(const py::object& k) : k(k) {}
    py::object operator[](const char* name) const { return k[py::str(name)]; }
    const py::object& k;
};

// One kind of listing: its slot among a proxy's listings, the client's method
// that fetches it, the class (key in the kept names) and factory of its items.
struct Kind {
    std::size_t slot;
    const char* list;
    const char* component;
    const char* from;
};
constexpr Kind kTools{0, "list_tools", "Tool", "from_mcp_tool"};
constexpr Kind kResources{1, "list_resources", "Resource", "from_mcp_resource"};
constexpr Kind kTemplates{2, "list_resource_templates", "Template", "from_mcp_template"};
constexpr Kind kPrompts{3, "list_prompts", "Prompt", "from_mcp_prompt"};
constexpr std::size_t kKinds = 4;

// How fastmcp's proxy managers key what a remote lists.
py::object item_key(const Kind* kind, py::handle item) {
    if (kind == &kResources) return mx::str_of(item.attr("uri"));
    if (kind == &kTemplates) return item.attr("uriTemplate");
    return item.attr("name");
}

double now(const Kept& k) { return k["monotonic"]().cast<double>(); }

// The event loop running in this thread, or None.
py::object running_loop(const Kept& k) {
    Outcome loop = mx::attempt([&] { return k["get_running_loop"](); });
    if (loop.ok()) return std::move(loop).get();
    loop.pass_base_exceptions();
    return py::none();
}

// The text of an error, or its type's name when it has none.
py::str text_of(py::handle error) {
    py::str text = mx::str_of(error);
    if (!mx::truth(text)) text = py::str(py::type::handle_of(error).attr("__name__"));
    return text;
}

// Why a remote counts as unreachable: the error's text, or the bound for a
// time-out.
py::str reason_of(const Kept& k, py::handle error) {
    if (py::isinstance(error, k["TimeoutError"]) && !mx::truth(mx::str_of(error)))
        return mx::compose({"no answer within ", py::int_(static_cast<long>(kLookupSeconds)), " s"});
    return text_of(error);
}

// Ends the session of `client`, whose session runs in `loop`, from whatever
// thread asks (a proxy dropped by the collector may be finalised anywhere).
// A loop that no longer runs takes its connections with it.
void end_here(py::object client);

void end_session(const Kept& k, py::object client, py::object loop) {
    py::object here = running_loop(k);
    if (loop.is_none() || loop.is(here)) {
        if (!here.is_none()) end_here(std::move(client));
        return;
    }
    if (!mx::truth(loop.attr("is_closed")()) && mx::truth(loop.attr("is_running")()))
        loop.attr("call_soon_threadsafe")(k["end_here"], client);
}

// The ends of kept sessions under way (tasks), for a server that ends to wait for.
const py::object& ending() {
    return mx::process_value([] { return py::object(py::set()); });
}

void end_here(py::object client) {
    py::object task =
        mx::spawn(mx::to_awaitable(mx::quietly(client.attr("__aexit__")(py::none(), py::none(), py::none()))));
    ending().attr("add")(task);
    task.attr("add_done_callback")(ending().attr("discard"));
}

// ---------------------------------------------------------------- one proxy's state

class Remote;

// The proxies' states whose kept session is open (the interpreter's lock
// guards it), for a stop to end them all.
std::set<Remote*>& with_sessions() {
    static std::set<Remote*> remotes;
    return remotes;
}

// A stop of the program ends the kept sessions of the loop that stops, and
// none is kept after it (see Remote::close).
const py::object& end_at_stop();

// What a proxy made here is for: a mount, whose remote fails soft; another
// proxy of a remote, whose failures reach the caller; the pass-through of the
// stdio proxy, whose calls go to its one child session.
enum class Mode { mounted, listed, through };

// Everything one proxy knows of its remote, and the rules that keep it right:
//
//  * listings: what the remote listed of each kind, with the time its
//    request went out (`as_of`); a listing answers lookups for kFreshSeconds
//    from then. A lookup that finds none fresh joins the request under way
//    only if that request went out at most kFreshSeconds before the lookup
//    began; otherwise it sends one of its own (which later lookups join). A
//    listing never replaces one whose request went out later.
//  * the kept session that carries the listings (streamable HTTP only): one
//    opening at a time; counted while a listing uses it; closed once
//    `idle_seconds` passed without a lookup, at once by `close` (also when the
//    program is told to stop), and replaced when the remote has forgotten it.
//    A closed proxy keeps no session: what it still lists goes in sessions of
//    its own.
//  * a mounted remote that fails is down: its listings go, lookups answer
//    from nothing until kRetrySeconds have passed, and the tools it listed
//    last answer with the error that names it.
//
// The components and managers of the proxy hold it as `_mount`; it holds no
// reference back to the proxy, so a dropped proxy can close it.
class Remote {
public:
    Remote(py::object names_, Mode mode_, py::object name_, py::object url_, py::object base_, py::object factory_,
           py::object lookup_transport_)
        : names(std::move(names_)),
          mode(mode_),
          name(std::move(name_)),
          url(std::move(url_)),
          base(std::move(base_)),
          factory(std::move(factory_)),
          lookup_transport(std::move(lookup_transport_)),
          idle_seconds(kept()["idle_seconds"].cast<double>()),
          session(py::none()),
          session_loop(py::none()),
          opening(py::none()),
          idle_timer(py::none()),
          reason(py::str("")),
          known(mx::builtin("frozenset")()) {
        for (auto& listing : listings) listing.items = py::none();
        for (auto& request : pending) request.task = py::none();
    }

    ~Remote() { with_sessions().erase(this); }

    static Remote& of(py::handle self) { return self.cast<Remote&>(); }
    Kept kept() const { return Kept(names); }
    bool soft() const { return mode == Mode::mounted; }

    // "MCP server 'name' at URL cannot be reached: reason" for a mount, "MCP
    // server at URL cannot be reached: reason" for another proxy; for a log
    // line (`clip`), with name, URL and reason cut to the bound of logged text.
    py::str unreachable(py::handle why, bool clip = false) const {
        auto part = [clip](py::handle text) -> py::object {
            return clip ? mx::clipped(text) : py::reinterpret_borrow<py::object>(text);
        };
        if (soft())
            return mx::compose({"MCP server ", py::repr(part(name)), " at ", part(url), " cannot be reached: ", part(why)});
        return mx::compose({"MCP server at ", part(url), " cannot be reached: ", part(why)});
    }
    // The error for a request whose text the remote could not be sent.
    py::str uncarriable() const {
        py::str to = soft() ? mx::compose({"MCP server ", py::repr(name), " at ", url}) : mx::compose({"MCP server at ", url});
        return mx::compose({"The request cannot be sent to ", to,
                            ": it holds text that cannot be sent as UTF-8 (a lone surrogate)"});
    }

    // What the remote lists of one kind without asking it at `t`: the kept
    // listing while it is fresh, nothing from a mounted remote that is down;
    // else None.
    py::object known_listing(double t, const Kind* kind) const {
        if (soft() && down && t < retry_at) return py::dict();
        const Listing& listing = listings[kind->slot];
        if (!listing.items.is_none() && t < listing.as_of + kFreshSeconds) return listing.items;
        return py::none();
    }

    // The request of `kind` that a lookup beginning at `t` may join, or None.
    py::object joinable(const Kept& k, double t, const Kind* kind) const {
        const Pending& request = pending[kind->slot];
        if (request.task.is_none() || mx::truth(request.task.attr("done")())) return py::none();
        if (!request.task.attr("get_loop")().is(running_loop(k))) return py::none();
        if (request.sent_at < t - kFreshSeconds) return py::none();
        return request.task;
    }
    void sent(const Kind* kind, double t, py::object task) { pending[kind->slot] = Pending{t, std::move(task)}; }

    // Keeps what a request sent at `as_of` brought, unless a later one's is kept.
    void keep_listing(const Kind* kind, double as_of, py::object items) {
        Listing& listing = listings[kind->slot];
        if (!listing.items.is_none() && listing.as_of > as_of) return;
        listing = Listing{as_of, items};
        if (soft()) {
            down = false;
            // What the remote offered last, to tell its own tools while it is down.
            if (kind == &kTools) known = mx::builtin("frozenset")(items);
        }
    }

    // The remote cannot be reached: its listings and its kept session go,
    // lookups answer from nothing until kRetrySeconds have passed. Going
    // down is logged once.
    void mark_down(const Kept& k, py::str why) {
        reason = why;
        retry_at = now(k) + kRetrySeconds;
        for (auto& listing : listings) listing.items = py::none();
        if (!session.is_none()) drop_session(k, session);
        if (!down) {
            down = true;
            k["warning"](unreachable(reason, true));
        }
    }
    // The text that names the remote while it is down, or None.
    py::object down_text() const { return soft() && down ? py::object(unreachable(reason)) : py::object(py::none()); }
    bool known_tool(py::handle key) const { return mx::contains(known, key); }

    // Forgets the listing session `client` (the kept one, or one that failed
    // in the running loop) and ends it.
    void drop_session(const Kept& k, py::object client) {
        py::object loop = py::none();
        if (session.is(client)) {
            loop = session_loop;
            session = py::none();
            session_loop = py::none();
            with_sessions().erase(this);
        }
        end_session(k, std::move(client), std::move(loop));
    }

    // `client` is the kept session now, in `loop` (the running one).
    void keep_session(py::object client, py::object loop) {
        session = std::move(client);
        session_loop = std::move(loop);
        with_sessions().insert(this);
        py::object stopped = mx::stop_future();
        stopped.attr("remove_done_callback")(end_at_stop());
        stopped.attr("add_done_callback")(end_at_stop());
    }

    // A listing starts or ends using the kept session.
    void start_using() { ++using_count; }
    void stop_using(const Kept& k, py::handle self) {
        --using_count;
        used_at = now(k);
        if (!session.is_none()) arm_idle(k, self, idle_seconds);
    }

    // Ends the kept session once it has gone idle_seconds without a lookup;
    // otherwise looks again when that time is up.
    void arm_idle(const Kept& k, py::handle self, double delay) {
        if (!idle_timer.is_none() || closed) return;
        idle_timer = k["get_running_loop"]().attr("call_later")(delay, k["idle_check"], self);
    }
    static void idle_check(py::object self) {
        Remote& r = of(self);
        Kept k = r.kept();
        r.idle_timer = py::none();
        if (r.session.is_none()) return;
        double idle = now(k) - r.used_at;
        if (r.using_count == 0 && idle >= r.idle_seconds)
            r.drop_session(k, r.session);
        else
            r.arm_idle(k, self, std::max(r.idle_seconds - idle, 0.1));
    }

    // The proxy is gone (deleted, or dropped): its kept session ends now, and
    // none is opened again.
    void close() {
        Kept k = kept();
        closed = true;
        if (!idle_timer.is_none() && running_loop(k).is(session_loop)) idle_timer.attr("cancel")();
        idle_timer = py::none();
        if (!session.is_none()) drop_session(k, session);
    }

    int traverse(visitproc visit, void* arg) const {
        for (const py::object* o : {&names, &name, &url, &base, &factory, &lookup_transport, &session, &session_loop,
                                    &opening, &idle_timer, &reason, &known})
            Py_VISIT(o->ptr());
        for (const auto& listing : listings) Py_VISIT(listing.items.ptr());
        for (const auto& request : pending) Py_VISIT(request.task.ptr());
        return 0;
    }
    void clear() {
        with_sessions().erase(this);
        for (py::object* o : {&names, &name, &url, &base, &factory, &lookup_transport, &session, &session_loop,
                              &opening, &idle_timer, &reason, &known})
            *o = py::object();
        for (auto& listing : listings) listing.items = py::object();
        for (auto& request : pending) request.task = py::object();
    }

    py::object names;  // the module's kept names (Kept)
    const Mode mode;
    py::object name, url;  // what names the remote (None when nothing does)
    py::object base;       // the proxy's own client, copied for listings
    py::object factory;    // the proxy's client factory, for calls
    py::object lookup_transport;  // the transport of kept sessions, or None
    double idle_seconds;

    // The kept listing session, the loop it runs in, the task opening it.
    py::object session, session_loop, opening;
    py::object idle_timer;
    long using_count = 0;
    double used_at = 0;
    bool closed = false;

    // A mounted remote found unreachable.
    bool down = false;
    py::object reason;
    double retry_at = 0;
    py::object known;  // the tool names it listed last

private:
    struct Listing {
        double as_of = 0;
        py::object items;  // key -> component, or None
    };
    struct Pending {
        double sent_at = 0;
        py::object task;  // the refresh, or None
    };
    std::array<Listing, kKinds> listings;
    std::array<Pending, kKinds> pending;
};

// Closes the proxies whose kept session runs in `loop`.
void close_kept_in(py::handle loop) {
    std::vector<Remote*> stopping;
    for (Remote* r : with_sessions())
        if (r->session_loop.is(loop)) stopping.push_back(r);
    for (Remote* r : stopping)
        if (with_sessions().count(r)) r->close();
}

const py::object& end_at_stop() {
    return mx::process_value([] {
        return py::object(py::cpp_function([](py::object stopped) { close_kept_in(stopped.attr("get_loop")()); }));
    });
}

Task end_kept_sessions() {
    py::object asyncio = mx::import("asyncio");
    py::object loop = asyncio.attr("get_running_loop")();
    close_kept_in(loop);
    py::list under_way;
    for (py::handle task : ending())
        if (task.attr("get_loop")().is(loop) && !mx::truth(task.attr("done")())) under_way.append(task);
    if (py::len(under_way) > 0) co_await asyncio.attr("wait")(under_way, py::arg("timeout") = kEndSeconds);
    co_return py::none();
}

const py::object& remote_type() {
    return mx::process_value([] {
        return py::object(mx::collected_class<Remote>(mx::runtime_scope(), "remote_proxy_state"));
    });
}

py::object new_remote(py::object names, Mode mode, py::handle name, py::handle url, py::handle base,
                      py::handle factory, py::handle lookup_transport) {
    remote_type();
    auto made = std::make_unique<Remote>(std::move(names), mode, py::reinterpret_borrow<py::object>(name),
                                         py::reinterpret_borrow<py::object>(url), py::reinterpret_borrow<py::object>(base),
                                         py::reinterpret_borrow<py::object>(factory),
                                         py::reinterpret_borrow<py::object>(lookup_transport));
    return py::cast(std::move(made));
}

// ---------------------------------------------------------------- listings

// A client for listings: a copy of the proxy's own that forwards nothing (a
// listing has no caller to forward the remote's requests and messages to),
// over the transport for kept sessions when there is one.
py::object listing_client(const Remote& r) {
    py::object client = r.base.attr("new")();
    // A copy: the copied client shares the dict with the proxy's own.
    py::object kwargs = mx::builtin("dict")(tk::session_kwargs(client));
    for (const char* handler : {"sampling_callback", "list_roots_callback", "elicitation_callback", "logging_callback"})
        if (mx::contains(kwargs, handler)) kwargs[handler] = py::none();
    tk::set_session_kwargs(client, kwargs);
    if (!r.lookup_transport.is_none()) client.attr("transport") = r.lookup_transport;
    return client;
}

// Awaits `awaitable` (a request over `client`'s session) until it ends, or
// until the session does: a request whose answer can no longer come (the
// remote died, its connection failed) is never answered by the mcp client,
// which only ends the session or hands the transport's error to its message
// handler (`broken` is then done with it). Such an end is a ConnectionError
// whose text is the cause.
Task until_session_ends(py::object kept, py::object client, py::object awaitable, py::object broken) {
    Kept k(kept);
    py::object runner = tk::session_task(client);
    if (runner.is_none() && broken.is_none()) {
        py::object result = co_await awaitable;
        co_return result;
    }
    py::object request = k["ensure_future"](awaitable);
    py::list waiters;
    waiters.append(request);
    if (!runner.is_none()) waiters.append(runner);
    if (!broken.is_none()) waiters.append(broken);
    Outcome waited = co_await mx::hold(k["wait"](waiters, py::arg("return_when") = k["FIRST_COMPLETED"]));
    if (waited.ok() && mx::truth(request.attr("done")())) co_return request.attr("result")();
    request.attr("cancel")();
    Outcome stopped = co_await mx::hold(k["wait"](py::make_tuple(request)));
    if (!waited.ok()) waited.raise_again();
    stopped.pass_base_exceptions();
    py::object cause = py::none();
    if (!broken.is_none() && mx::truth(broken.attr("done")()))
        cause = broken.attr("result")();
    else if (!runner.is_none() && !mx::truth(runner.attr("cancelled")()))
        cause = runner.attr("exception")();
    py::object error = mx::builtin("ConnectionError")(cause.is_none() ? py::str("the MCP session ended") : text_of(cause));
    if (!cause.is_none()) error.attr("__cause__") = cause;
    mx::raise(mx::builtin("ConnectionError"), error);
}

// The client's listing of one kind; a remote that offers none of that kind
// lists nothing.
Task list_items(py::object kept, py::object client, const Kind* kind) {
    Kept k(kept);
    Outcome listed = co_await mx::hold(client.attr(kind->list)());
    if (listed.failed_with(k["McpError"]) &&
        py::object(listed.error().attr("error").attr("code")).equal(k["METHOD_NOT_FOUND"]))
        co_return py::list();
    co_return std::move(listed).get();
}

// Opens the kept session that carries the remote's listings.
Task open_session(py::object self, py::object loop) {
    Remote& r = Remote::of(self);
    Kept k = r.kept();
    py::object client = listing_client(r);
    Outcome entered = co_await mx::hold(client.attr("__aenter__")());
    r.opening = py::none();
    std::move(entered).get();
    if (r.closed) {
        end_session(k, client, loop);
        mx::raise(PyExc_RuntimeError, "the proxy was closed");
    }
    r.keep_session(client, loop);
    co_return client;
}

// The kept listing session, opened first when there is none (one opening at
// a time, whoever waits for it).
Task kept_session(py::object self) {
    Remote& r = Remote::of(self);
    Kept k = r.kept();
    py::object loop = k["get_running_loop"]();
    py::object client = r.session;
    if (!client.is_none()) {
        if (r.session_loop.is(loop) && mx::truth(client.attr("is_connected")())) co_return client;
        r.drop_session(k, client);
    }
    py::object opening = r.opening;
    if (opening.is_none() || !opening.attr("get_loop")().is(loop)) {
        opening = mx::spawn(mx::to_awaitable(open_session(self, loop)));
        r.opening = opening;
    }
    py::object opened = co_await k["shield"](opening);
    co_return opened;
}

// The remote's listing of one kind over the kept session; a session kept from
// before may be one the remote has forgotten (it restarted), so a failure
// there is tried once more in a new session.
Task list_kept(py::object self, const Kind* kind) {
    Remote& r = Remote::of(self);
    Kept k = r.kept();
    for (int attempt = 0;; ++attempt) {
        bool was_open = !r.session.is_none();
        py::object client = co_await mx::to_awaitable(kept_session(self));
        Outcome listed = co_await mx::hold(
            until_session_ends(r.names, client, mx::to_awaitable(list_items(r.names, client, kind)), py::none()));
        if (listed.ok()) co_return py::make_tuple(client, std::move(listed).get());
        listed.pass_base_exceptions();
        r.drop_session(k, client);
        if (!was_open || attempt > 0 || r.closed) listed.raise_again();
    }
}

// The remote's listing of one kind in a session of its own.
Task list_once(py::object self, const Kind* kind) {
    Remote& r = Remote::of(self);
    py::object client = listing_client(r);
    co_await client.attr("__aenter__")();
    Outcome listed = co_await mx::hold(list_items(r.names, client, kind));
    co_await client.attr("__aexit__")(py::none(), py::none(), py::none());
    co_return py::make_tuple(client, std::move(listed).get());
}

// The remote's items of one kind as the components the proxy offers, keyed
// as fastmcp keys them (the first of a repeated key wins, as there).
Task fetch(py::object self, const Kind* kind) {
    Remote& r = Remote::of(self);
    Kept k = r.kept();
    // A closed proxy keeps no session; other transports list in sessions of
    // their own.
    bool keeps = !r.lookup_transport.is_none() && !r.closed;
    // (An if, not a conditional expression: GCC destroys a Task made in one
    // branch of `?:` inside a co_await twice.)
    py::object listing;
    if (keeps)
        listing = mx::to_awaitable(list_kept(self, kind));
    else
        listing = mx::to_awaitable(list_once(self, kind));
    r.start_using();
    Outcome listed = co_await mx::hold(std::move(listing));
    r.stop_using(k, self);
    py::object got = std::move(listed).get();

    py::object client = got[py::int_(0)];
    py::dict items;
    py::object make = k[kind->component].attr(kind->from);
    for (py::handle item : py::object(got[py::int_(1)])) {
        py::object key = item_key(kind, item);
        if (mx::contains(items, key)) continue;
        py::object component = make(client, item);
        component.attr("_mount") = self;
        items[key] = component;
    }
    co_return items;
}

// Fetches a listing whose request goes out at `sent_at` and keeps it; run as
// a task of its own, shared by the lookups that join it. A mounted remote
// that fails is marked down and lists nothing.
Task refresh(py::object self, const Kind* kind, double sent_at) {
    Remote& r = Remote::of(self);
    Kept k = r.kept();
    py::object fetching = mx::to_awaitable(fetch(self, kind));
    if (r.soft()) fetching = k["wait_for"](fetching, py::float_(kLookupSeconds));
    Outcome fetched = co_await mx::hold(std::move(fetching));
    if (!fetched.ok()) {
        // Cancellation and other BaseExceptions pass; so does every failure
        // of a proxy that is not mounted.
        fetched.pass_base_exceptions();
        if (!r.soft()) fetched.raise_again();
        // A mount deleted meanwhile is no longer asked: its failure tells nothing.
        if (!r.closed) r.mark_down(k, reason_of(k, fetched.error()));
        co_return py::dict();
    }
    py::object items = std::move(fetched).get();
    r.keep_listing(kind, sent_at, items);
    co_return items;
}

// What the remote lists of one kind: the fresh listing, else what a request
// sent at most kFreshSeconds before this lookup began brings (one request
// for all who ask meanwhile).
Task listing(py::object self, const Kind* kind) {
    Remote& r = Remote::of(self);
    Kept k = r.kept();
    double began = now(k);
    py::object known = r.known_listing(began, kind);
    if (!known.is_none()) co_return known;
    py::object request = r.joinable(k, began, kind);
    if (request.is_none()) {
        request = mx::spawn(mx::to_awaitable(refresh(self, kind, began)));
        r.sent(kind, began, request);
    }
    py::object fresh = co_await k["shield"](request);
    co_return fresh;
}

// ---------------------------------------------------------------- calls

// True when the caller of the request being served (if any) takes the
// remote's requests for its roots.
bool caller_takes_roots(const Kept& k) {
    Outcome session = mx::attempt([&] { return py::object(k["get_context"]().attr("session")); });
    if (!session.ok()) {
        session.pass_base_exceptions();
        return false;
    }
    return mx::truth(std::move(session).get().attr("check_client_capability")(k["roots_capability"]));
}

// A client of the proxy's own factory for one call, read or render, and the
// future that its transport's failure sets (None for the pass-through).
//
// Unlike a kept listing session, its session opens the stream for the
// remote's own messages: a remote asks for roots on that stream alone (not
// with the call's answer), whatever the session offered, and a question sent
// while no such stream is open is dropped by the remote, whose request then
// waits for ever. A session whose caller takes no roots offers none, so such
// a question is refused at once, without asking the caller.
py::tuple call_client(const Kept& k, const Remote& r, py::object client) {
    if (r.mode == Mode::through) return py::make_tuple(client, py::none());
    py::object broken = k["get_running_loop"]().attr("create_future")();
    // A copy: the copies share the dict with the proxy's own.
    py::dict kwargs = mx::builtin("dict")(tk::session_kwargs(client));
    kwargs["message_handler"] = k["partial"](k["watch_transport"], broken, kwargs.attr("get")("message_handler"));
    if (!caller_takes_roots(k)) kwargs["list_roots_callback"] = py::none();
    tk::set_session_kwargs(client, kwargs);
    return py::make_tuple(client, broken);
}

// A call session opened (see call_client). For a mounted remote, a session
// that cannot be opened within kLookupSeconds marks the remote down and is
// `error_type` naming it.
Task call_session(py::object self, py::object error_type) {
    Remote& r = Remote::of(self);
    Kept k = r.kept();
    py::object client = r.factory();
    if (mx::truth(k["isawaitable"](client))) client = co_await client;
    py::tuple session = call_client(k, r, client);
    if (!r.soft()) {
        co_await client.attr("__aenter__")();
        co_return session;
    }
    Outcome entered = co_await mx::hold(k["wait_for"](client.attr("__aenter__")(), py::float_(kLookupSeconds)));
    if (!entered.ok()) {
        entered.pass_base_exceptions();
        r.mark_down(k, reason_of(k, entered.error()));
        mx::raise_in_handler(error_type, r.unreachable(r.reason), *entered.failure());
    }
    co_return session;
}

// Checks a tool's structured result against its output schema as the MCP
// client session does after a call (same errors, same texts), with the
// schema's validator made once per listing instead of once per call.
void check_output(const Kept& k, py::handle tool, py::handle result) {
    py::object schema = tool.attr("output_schema");
    if (schema.is_none()) return;
    py::object name = tool.attr("name");
    py::object content = result.attr("structured_content");
    if (content.is_none())
        mx::raise(PyExc_RuntimeError, mx::compose({"Tool ", name, " has an output schema but did not return structured content"}));
    py::object validator = py::getattr(tool, "_output_validator", py::none());
    if (validator.is_none()) {
        py::object cls = k["validator_for"](schema);
        Outcome made = mx::attempt([&] {
            cls.attr("check_schema")(schema);
            return cls(schema);
        });
        if (!made.ok() && !made.failed_with(k["SchemaError"])) made.raise_again();
        validator = made.ok() ? std::move(made).get() : made.error();
        tool.attr("_output_validator") = validator;
    }
    if (py::isinstance(validator, k["SchemaError"]))
        mx::raise(PyExc_RuntimeError, mx::compose({"Invalid schema for tool ", name, ": ", validator}));
    py::object error = k["best_match"](validator.attr("iter_errors")(content));
    if (!error.is_none())
        mx::raise(PyExc_RuntimeError, mx::compose({"Invalid structured content returned by tool ", name, ": ", error}));
}

// `base_class.method(copy, *args)` on a copy of the component `self` that
// works through `client`. A tool's session is told not to check the result
// (it would list the remote's tools for the schema first); check_output does.
Task run_component(py::object kept, py::object self, py::object client, const char* base_class, const char* method,
                   py::tuple args, bool tool) {
    Kept k(kept);
    bool check = false;
    if (tool) {
        py::object schemas = tk::tool_output_schemas(client.attr("session"));
        if (py::isinstance<py::dict>(schemas)) {
            schemas[self.attr("name")] = py::none();
            check = true;
        }
    }
    py::object copy = self.attr("model_copy")();
    tk::set_component_client(copy, client);
    py::object result = co_await k[base_class].attr(method)(copy, *args);
    if (check) check_output(k, self, result);
    co_return result;
}

// What one call, read or render does over its session's client.
using Step = std::function<Task(py::object client)>;

bool connection_closed(const Kept& k, const Outcome& done) {
    return done.failed_with(k["McpError"]) &&
           py::object(done.error().attr("error").attr("code")).equal(k["CONNECTION_CLOSED"]);
}

// Runs `step` in a call session of its own (call_session), ended after. The
// caller's text (`text`) that could not be sent is refused first; a request
// that the end of its session or a failed connection leaves unanswered is
// `error_type` naming the remote.
Task in_call(py::object self, const char* error_name, py::object text, Step step) {
    Remote& r = Remote::of(self);
    Kept k = r.kept();
    py::object error_type = k[error_name];
    bool remote = r.mode != Mode::through;
    if (remote && !mx::carriable_deep(text)) mx::raise(error_type, r.uncarriable());
    py::tuple session = co_await mx::to_awaitable(call_session(self, error_type));
    py::object client = session[0];
    Outcome done = mx::attempt([&] { return mx::to_awaitable(step(client)); });
    if (done.ok()) {
        py::object request = std::move(done).get();
        if (remote) request = mx::to_awaitable(until_session_ends(r.names, client, request, session[1]));
        done = co_await mx::hold(std::move(request));
    }
    co_await mx::to_awaitable(mx::quietly(client.attr("__aexit__")(py::none(), py::none(), py::none())));
    if (remote && (done.failed_with(PyExc_ConnectionError) || connection_closed(k, done)))
        mx::raise_in_handler(error_type, r.unreachable(text_of(done.error())), *done.failure());
    co_return std::move(done).get();
}

Task in_component_call(py::object kept, py::object self, const char* error_name, const char* base_class,
                       const char* method, py::tuple args, py::object text, bool tool) {
    Step step = [kept, self, base_class, method, args, tool](py::object client) {
        return run_component(kept, self, std::move(client), base_class, method, args, tool);
    };
    return in_call(self.attr("_mount"), error_name, std::move(text), std::move(step));
}

// The local items of a manager (`super(base, self).method()`), then the
// remote's items of `kind` whose keys are not among them.
Task merged(py::object kept, py::object self, const char* base, const char* method, const Kind* kind) {
    Kept k(kept);
    py::dict all = co_await mx::builtin("super")(k[base], self).attr(method)();
    py::dict remote = co_await mx::to_awaitable(listing(self.attr("_mount"), kind));
    for (auto item : remote)
        if (!mx::contains(all, item.first)) all[item.first] = item.second;
    co_return all;
}

// The text or bytes of what a remote read gave.
Task read_contents(py::object kept, py::object client, py::object uri) {
    Kept k(kept);
    py::object result = co_await client.attr("read_resource")(uri);
    py::object first = result[py::int_(0)];
    if (py::isinstance(first, k["TextResourceContents"])) co_return first.attr("text");
    if (py::isinstance(first, k["BlobResourceContents"])) co_return first.attr("blob");
    mx::raise(k["ResourceError"], mx::compose({"Unsupported content type: ", mx::builtin("type")(first)}));
}

// ProxyResourceManager.read_resource, with the remote read in a call session.
Task read_remote(py::object kept, py::object self, py::object uri) {
    Kept k(kept);
    Outcome local = co_await mx::hold(mx::builtin("super")(k["ProxyResourceManager"], self).attr("read_resource")(uri));
    if (!local.failed_with(k["NotFoundError"])) co_return std::move(local).get();
    Step step = [kept, uri](py::object client) { return read_contents(kept, std::move(client), uri); };
    py::object read = co_await mx::to_awaitable(in_call(self.attr("_mount"), "ResourceError", uri, std::move(step)));
    co_return read;
}

// ---------------------------------------------------------------- routing calls among mounts

// The listing of `manager` (a mount's tool manager) that its lookups answer
// from, when the listing is all it offers: a manager of a proxy made here,
// with no tools of its own and no transformations, whose remote is not down.
// Else None: only the manager's own lookup tells what a name stands for.
py::object plain_remote(const Kept& k, py::handle manager) {
    if (!py::isinstance(manager, k["ToolManager"])) return py::none();
    if (mx::truth(tk::local_tools(manager)) || mx::truth(manager.attr("transformations"))) return py::none();
    py::object remote = manager.attr("_mount");
    if (!py::isinstance(remote, remote_type()) || Remote::of(remote).down) return py::none();
    return remote;
}

// A call of the tool `context.message.name` on `server`, routed by the kept
// listings of its mounts instead of asking each mount to look the name up
// (which costs every mount that lacks it a raised not-found). The outcome is
// the toolkit's: the mounts are looked at from the last mounted to the first,
// a prefixed mount only for names under its prefix; the first whose listing
// (fresh, or fetched as its own lookup would fetch it) has the name, and
// whose tool `server` lets through, serves the call. When a mount looked at
// on the way is one whose listing is not all it offers (not a proxy made
// here, tools of its own, transformations, a remote that is down), when no
// mount lists the name, or when the mount found no longer has it, the call
// takes the toolkit's own way (`call_next`), which also serves the server's
// own tools and says "Unknown tool".
Task routed_call(py::object kept, py::object server, py::object context, py::object call_next) {
    Kept k(kept);
    py::object message = context.attr("message");
    py::str name = message.attr("name");
    py::object arguments = message.attr("arguments");
    if (!mx::truth(arguments)) arguments = py::dict();
    py::list mounts = mx::builtin("list")(tk::mounted_servers(server));
    for (Py_ssize_t i = py::len(mounts) - 1; i >= 0; --i) {
        py::object entry = mounts[i];
        py::object try_name = name;
        py::object prefix = entry.attr("prefix");
        if (mx::truth(prefix)) {
            py::str head = mx::compose({prefix, "_"});
            if (!mx::truth(name.attr("startswith")(head))) continue;
            try_name = name[py::slice(py::len(head), py::len(name), 1)];
        }
        py::object mounted = entry.attr("server");
        py::object remote = plain_remote(k, tk::tool_manager(mounted));
        if (remote.is_none()) break;
        py::object tools = Remote::of(remote).known_listing(now(k), &kTools);
        if (tools.is_none()) {
            tools = co_await mx::to_awaitable(listing(remote, &kTools));
            // Gone down while listing: its own lookup tells its tools apart.
            if (Remote::of(remote).down) break;
        }
        if (!mx::contains(tools, try_name)) continue;
        if (!tk::component_enabled(server, py::object(tools[try_name]))) continue;
        Outcome done = co_await mx::hold(tk::call_tool_through_middleware(mounted, try_name, arguments));
        if (done.failed_with(k["NotFoundError"])) break;
        co_return std::move(done).get();
    }
    py::object result = co_await call_next(context);
    co_return result;
}

// The tool that carries a call of `key` to the server behind a pass-through
// proxy, whatever the name.
py::object passed_tool(const Kept& k, py::handle manager, py::handle key) {
    py::object tool = k["Tool"](py::arg("client") = py::none(), py::arg("name") = key, py::arg("parameters") = py::dict());
    tool.attr("_mount") = manager.attr("_mount");
    return tool;
}

// ToolManager.call_tool of a pass-through proxy. A call of a name that is not
// the proxy's own goes to the server, and fails as fastmcp's manager fails
// it, with two differences: the server's error answer is logged as one line
// whose name and answer are cut, without a traceback (both are a client's
// text of any length, an unknown name comes back in the answer, and the
// traceback would show only the proxy's own frames under the whole answer);
// and a call whose server ended while the program stops waits for the stop
// to answer it.
Task call_through(py::object kept, py::object self, py::object key, py::object arguments) {
    Kept k(kept);
    bool own = mx::truth(self.attr("transformations"));
    if (!own) {
        py::object local = co_await mx::builtin("super")(k["ProxyToolManager"], self).attr("get_tools")();
        own = mx::contains(local, key);
    }
    if (own) {
        py::object result = co_await mx::builtin("super")(k["PassThroughManager"], self).attr("call_tool")(key, arguments);
        co_return result;
    }
    Outcome done = co_await mx::hold(passed_tool(k, self, key).attr("run")(arguments));
    done.pass_base_exceptions();
    if (done.ok()) co_return std::move(done).get();
    // The program was told to stop and its child, told too, ended first: the
    // call is the stop's to answer (it says that the server stops), not a
    // failure of the server.
    if (mx::stop_seen() && connection_closed(k, done)) {
        py::object never = k["get_running_loop"]().attr("create_future")();
        co_await never;
    }
    // Logged as from the server that called the manager, as fastmcp's lines
    // are logged from its manager.
    py::object log = k["tool_log"].attr("error");
    py::object error = done.error();
    py::object name = py::repr(mx::clipped(key));
    if (done.failed_with(k["ToolError"])) {
        log(mx::compose({"Error calling tool ", name, ": ", mx::clipped(error)}), py::arg("stacklevel") = 2);
        done.raise_again();
    }
    if (done.failed_with(k["ValidationError"])) {
        log(mx::compose({"Error validating tool ", name, ": ", mx::clipped(error)}), py::arg("exc_info") = error,
            py::arg("stacklevel") = 2);
        done.raise_again();
    }
    log(mx::compose({"Error calling tool ", name}), py::arg("exc_info") = error, py::arg("stacklevel") = 2);
    py::object raised = mx::truth(self.attr("mask_error_details"))
                            ? k["ToolError"](mx::compose({"Error calling tool ", py::repr(key)}))
                            : k["ToolError"](mx::compose({"Error calling tool ", py::repr(key), ": ", error}));
    raised.attr("__cause__") = error;
    mx::raise(k["ToolError"], raised);
}

py::object make(const mx::Builder& methods, const char* name, py::handle base, const char* doc,
                const std::function<void(py::object ns)>& fill) {
    return mx::make_class(name, py::make_tuple(base), py::dict(),
                          [&](py::object cns) {
                              cns["__doc__"] = py::str(doc);
                              fill(cns);
                          },
                          methods.module());
}

const mx::Param kSelf{"self", {}, {}};

// The classes of the proxies' components and managers, made for the module
// whose names `kept` holds; the methods read them from `kept` once published.
py::dict make_classes(py::object kept) {
    Kept k(kept);
    py::dict ns = kept["__ns__"];
    py::dict made;

    mx::Builder tool(ns, "FreshSessionProxyTool");
    made["Tool"] = make(tool, "FreshSessionProxyTool", k["ProxyTool"], "A remote tool; every run in a fresh MCP session.",
                        [&](py::object cns) {
                            cns["run"] = tool.coroutine(
                                mx::Def("run", {kSelf, {"arguments", {}, {}}, {"context", {}, py::none()}}).keep(kept),
                                [](mx::Bound a) -> Task {
                                    return in_component_call(a.kept, a[0], "ToolError", "ProxyTool", "run",
                                                             py::make_tuple(a[1], a[2]), a[1], true);
                                });
                        });
    mx::Builder resource(ns, "FreshSessionProxyResource");
    made["Resource"] = make(resource, "FreshSessionProxyResource", k["ProxyResource"],
                            "A remote resource; every read in a fresh MCP session.", [&](py::object cns) {
                                cns["read"] = resource.coroutine(mx::Def("read", {kSelf}).keep(kept), [](mx::Bound a) -> Task {
                                    py::object value = tk::resource_value(a[0]);
                                    if (!value.is_none()) co_return value;
                                    py::object read = co_await mx::to_awaitable(in_component_call(
                                        a.kept, a[0], "ResourceError", "ProxyResource", "read", py::tuple(), py::none(), false));
                                    co_return read;
                                });
                            });
    mx::Builder templ(ns, "FreshSessionProxyTemplate");
    made["Template"] = make(templ, "FreshSessionProxyTemplate", k["ProxyTemplate"],
                            "A remote resource template; every resource made in a fresh MCP session.", [&](py::object cns) {
                                cns["create_resource"] = templ.coroutine(
                                    mx::Def("create_resource",
                                            {kSelf, {"uri", {}, {}}, {"params", {}, {}}, {"context", {}, py::none()}})
                                        .keep(kept),
                                    [](mx::Bound a) -> Task {
                                        return in_component_call(a.kept, a[0], "ResourceError", "ProxyTemplate",
                                                                 "create_resource", py::make_tuple(a[1], a[2], a[3]),
                                                                 py::make_tuple(a[1], a[2]), false);
                                    });
                            });
    mx::Builder prompt(ns, "FreshSessionProxyPrompt");
    made["Prompt"] = make(prompt, "FreshSessionProxyPrompt", k["ProxyPrompt"],
                          "A remote prompt; every render in a fresh MCP session.", [&](py::object cns) {
                              cns["render"] = prompt.coroutine(
                                  mx::Def("render", {kSelf, {"arguments", {}, {}}}).keep(kept), [](mx::Bound a) -> Task {
                                      return in_component_call(a.kept, a[0], "PromptError", "ProxyPrompt", "render",
                                                               py::make_tuple(a[1]), a[1], false);
                                  });
                          });

    mx::Builder tools(ns, "ListedProxyToolManager");
    made["ToolManager"] = make(
        tools, "ListedProxyToolManager", k["ProxyToolManager"], "Tools of a remote MCP server from its kept listing.",
        [&](py::object cns) {
            cns["get_tools"] = tools.coroutine(mx::Def("get_tools", {kSelf}).keep(kept), [](mx::Bound a) -> Task {
                Kept k(a.kept);
                py::object all = co_await mx::to_awaitable(merged(a.kept, a[0], "ProxyToolManager", "get_tools", &kTools));
                co_return k["apply_transformations_to_tools"](py::arg("tools") = all,
                                                              py::arg("transformations") = a[0].attr("transformations"));
            });
            cns["get_tool"] = tools.coroutine(mx::Def("get_tool", {kSelf, {"key", {}, {}}}).keep(kept), [](mx::Bound a) -> Task {
                Kept k(a.kept);
                const py::object& self = a[0];
                const py::object& key = a[1];
                py::object state = self.attr("_mount");
                py::object tools;
                // Every lookup of a call asks every mount: without local tools
                // and transformations, the tools are the remote's listing.
                if (!mx::truth(tk::local_tools(self)) && !mx::truth(self.attr("transformations")))
                    tools = Remote::of(state).known_listing(now(k), &kTools);
                if (!tools || tools.is_none()) tools = co_await self.attr("get_tools")();
                if (mx::contains(tools, key)) co_return tools[key];
                py::object down = Remote::of(state).down_text();
                if (!down.is_none() && Remote::of(state).known_tool(key)) mx::raise(k["ToolError"], down);
                mx::raise(k["NotFoundError"], mx::compose({"Tool ", py::repr(key), " not found"}));
            });
        });
    mx::Builder resources(ns, "ListedProxyResourceManager");
    made["ResourceManager"] = make(
        resources, "ListedProxyResourceManager", k["ProxyResourceManager"],
        "Resources of a remote MCP server from its kept listings.", [&](py::object cns) {
            cns["get_resources"] = resources.coroutine(mx::Def("get_resources", {kSelf}).keep(kept), [](mx::Bound a) -> Task {
                return merged(a.kept, a[0], "ProxyResourceManager", "get_resources", &kResources);
            });
            cns["get_resource_templates"] =
                resources.coroutine(mx::Def("get_resource_templates", {kSelf}).keep(kept), [](mx::Bound a) -> Task {
                    return merged(a.kept, a[0], "ProxyResourceManager", "get_resource_templates", &kTemplates);
                });
            cns["read_resource"] = resources.coroutine(
                mx::Def("read_resource", {kSelf, {"uri", {}, {}}}).keep(kept),
                [](mx::Bound a) -> Task { return read_remote(a.kept, a[0], a[1]); });
        });
    mx::Builder prompts(ns, "ListedProxyPromptManager");
    made["PromptManager"] = make(prompts, "ListedProxyPromptManager", k["ProxyPromptManager"],
                                 "Prompts of a remote MCP server from its kept listing.", [&](py::object cns) {
                                     cns["get_prompts"] =
                                         prompts.coroutine(mx::Def("get_prompts", {kSelf}).keep(kept), [](mx::Bound a) -> Task {
                                             return merged(a.kept, a[0], "ProxyPromptManager", "get_prompts", &kPrompts);
                                         });
                                 });

    // The HTTP client of a kept listing session: its GET requests (the stream
    // for the remote's own messages) are answered here with 405, as by a
    // server that offers no such stream.
    mx::Builder client(ns, "ListingHTTPClient");
    made["ListingHTTPClient"] = make(
        client, "ListingHTTPClient", k["AsyncClient"], "An HTTP client that opens no event stream.", [&](py::object cns) {
            cns["send"] = client.coroutine(
                mx::Def("send", {kSelf, {"request", {}, {}}, {"kwargs", {}, {}, mx::ParamKind::var_keyword}}).keep(kept),
                [](mx::Bound a) -> Task {
                    Kept k(a.kept);
                    const py::object& request = a[1];
                    if (py::str(request.attr("method")).equal(py::str("GET")))
                        co_return k["Response"](405, py::arg("request") = request);
                    py::dict kwargs = a[2];
                    py::object response = co_await k["AsyncClient"].attr("send")(a[0], request, **kwargs);
                    co_return response;
                });
        });
    made["lookup_http_client"] = k["partial"](
        py::cpp_function([](py::object cls, py::object headers, py::object timeout, py::object auth) {
            return mx::tls::make_mcp_http_client(cls, headers, timeout, auth);
        }, py::arg("cls"), py::arg("headers") = py::none(), py::arg("timeout") = py::none(), py::arg("auth") = py::none()),
        made["ListingHTTPClient"]);

    // On a server with mounts: a call of a tool that no mount offers says
    // which mounted remotes are down, and why, after the "Unknown tool" text.
    mx::Builder middleware(ns, "DownMountsMiddleware");
    made["DownMounts"] = make(
        middleware, "DownMountsMiddleware", k["Middleware"],
        "Names the mounted remotes that are down in the error for a tool that no mount offers.", [&](py::object cns) {
            cns["on_call_tool"] = middleware.coroutine(
                mx::Def("on_call_tool", {kSelf, {"context", {}, {}}, {"call_next", {}, {}}}).keep(kept),
                [](mx::Bound a) -> Task {
                    Kept k(a.kept);
                    const py::object& context = a[1];
                    py::object fastmcp_context = context.attr("fastmcp_context");
                    // Routed only on the server whose mounts the toolkit would
                    // walk next: the one served, with this as its innermost
                    // middleware.
                    py::object server = fastmcp_context.is_none() ? py::none() : py::object(fastmcp_context.attr("fastmcp"));
                    py::object call;
                    py::list middlewares = server.is_none() ? py::list() : py::list(server.attr("middleware"));
                    auto count = static_cast<Py_ssize_t>(py::len(middlewares));
                    if (count > 0 && py::object(middlewares[count - 1]).is(a[0]))
                        call = mx::to_awaitable(routed_call(a.kept, server, context, a[2]));
                    else
                        call = a[2](context);
                    Outcome done = co_await mx::hold(std::move(call));
                    if (!done.failed_with(k["NotFoundError"])) co_return std::move(done).get();
                    if (fastmcp_context.is_none()) done.raise_again();
                    py::list texts;
                    texts.append(mx::compose({"Unknown tool: ", py::object(context.attr("message").attr("name"))}));
                    for (py::handle entry : mx::each(tk::mounted_servers(fastmcp_context.attr("fastmcp")))) {
                        py::object remote = py::getattr(entry.attr("server"), "_mirovex_remote", py::none());
                        if (!py::isinstance(remote, remote_type())) continue;
                        py::object down = Remote::of(remote).down_text();
                        if (!down.is_none()) texts.append(down);
                    }
                    if (py::len(texts) == 1) done.raise_again();
                    mx::raise_in_handler(k["ToolError"], py::str("; ").attr("join")(texts), *done.failure());
                });
        });

    mx::Builder through(ns, "PassThroughProxyToolManager");
    made["PassThroughManager"] = make(
        through, "PassThroughProxyToolManager", k["ProxyToolManager"],
        "Tools of a proxy whose calls go to its server without a listing first.", [&](py::object cns) {
            cns["get_tool"] = through.coroutine(mx::Def("get_tool", {kSelf, {"key", {}, {}}}).keep(kept), [](mx::Bound a) -> Task {
                Kept k(a.kept);
                const py::object& key = a[1];
                // Transformations rename, hide and reshape the server's tools:
                // only its listing, transformed, tells what a name stands for.
                if (mx::truth(a[0].attr("transformations"))) {
                    py::object listed = co_await mx::builtin("super")(k["ProxyToolManager"], a[0]).attr("get_tool")(key);
                    co_return listed;
                }
                py::object local = co_await mx::builtin("super")(k["ProxyToolManager"], a[0]).attr("get_tools")();
                if (mx::contains(local, key)) co_return local[key];
                co_return passed_tool(k, a[0], key);
            });
            cns["call_tool"] = through.coroutine(
                mx::Def("call_tool", {kSelf, {"key", {}, {}}, {"arguments", {}, {}}}).keep(kept),
                [](mx::Bound a) -> Task { return call_through(a.kept, a[0], a[1], a[2]); });
        });
    return made;
}


// The classes, made with the first proxy of the module. Threads that make
// their first proxies together may each make a set; each set is whole when it
// is published (one dict update), and the last one stays.
py::object classes(py::handle names) {
    py::object kept = py::reinterpret_borrow<py::object>(names);
    if (!mx::contains(kept, "Tool")) kept.attr("update")(make_classes(kept));
    return kept;
}

// The transport of the sessions kept for `client`'s listings: a copy of its
// streamable-HTTP transport (with the package's shared HTTP client factory)
// whose clients open no stream for the remote's own messages (a listing has
// no caller to take them). Such a stream stays open as long as the session,
// costs the remote a request, and a server shutting down waits for it. None
// for other transports: their listings go in sessions of their own.
py::object lookup_transport(const Kept& k, py::handle client) {
    py::object transport = client.attr("transport");
    if (!py::isinstance(transport, k["StreamableHttpTransport"]) ||
        !py::object(transport.attr("httpx_client_factory")).is(mx::tls::mcp_http_client_factory()))
        return py::none();
    py::object copy = k["copy"](transport);
    copy.attr("httpx_client_factory") = k["lookup_http_client"];
    return copy;
}

// Gives `proxy` (made by as_proxy from `client`) the managers that keep
// listings, and its state; the state closes when the proxy is dropped.
py::object install_managers(py::handle names, py::object proxy, Mode mode, py::handle name, py::handle url,
                            py::handle client) {
    py::object kept = classes(names);
    Kept k(kept);
    py::object factory = proxy.attr("client_factory");
    py::object remote = new_remote(kept, mode, name, url, client, factory, lookup_transport(k, client));
    // As the proxy made its own managers.
    py::object tools = kept["ToolManager"](py::arg("client_factory") = factory,
                                           py::arg("transformations") = tk::tool_manager(proxy).attr("transformations"));
    py::object resources = kept["ResourceManager"](py::arg("client_factory") = factory);
    py::object prompts = kept["PromptManager"](py::arg("client_factory") = factory);
    for (py::handle manager : {tools, resources, prompts}) manager.attr("_mount") = remote;
    tk::set_managers(proxy, tools, resources, prompts);
    proxy.attr("_mirovex_remote") = remote;
    k["finalize"](proxy, k["close_remote"], remote).attr("atexit") = false;
    return proxy;
}

// `message_handler` of a call session: a transport error handed to it means
// the request's answer will not come (`broken` gets it); every message goes
// on to the client's own handler, if any.
Task nothing() { co_return py::none(); }

py::object watch_transport(py::object kept, py::object broken, py::object handler, py::object message) {
    Kept k(kept);
    if (py::isinstance(message, k["TransportError"]) && !mx::truth(broken.attr("done")()))
        broken.attr("set_result")(message);
    if (!handler.is_none()) return handler(message);
    return mx::to_awaitable(nothing());
}

// How long a kept listing session stays open unused: kIdleSeconds, or the
// seconds that MIROVEX_LISTING_IDLE_SECONDS gives (read when the module that
// makes the proxies is imported).
double idle_seconds() {
    py::object value = mx::import("os").attr("environ").attr("get")("MIROVEX_LISTING_IDLE_SECONDS");
    if (value.is_none()) return kIdleSeconds;
    Outcome seconds = mx::attempt([&] { return mx::builtin("float")(value); });
    seconds.pass_base_exceptions();
    if (!seconds.ok()) return kIdleSeconds;
    double s = std::move(seconds).get().cast<double>();
    return s > 0 && s < 1e9 ? s : kIdleSeconds;
}

}  // namespace

py::object proxy_names(py::dict ns) {
    // One set per module: the classes are made once for all its proxies.
    const py::object& made = mx::process_value([] { return py::object(py::dict()); });
    py::object module = ns.attr("get")("__name__");
    py::object found = made.attr("get")(module);
    if (!found.is_none() && py::object(found["__ns__"]).is(ns)) return found;
    py::dict kept;
    made[module] = kept;
    kept["__ns__"] = ns;
    py::object asyncio = mx::import("asyncio");
    for (const char* name : {"wait_for", "wait", "FIRST_COMPLETED", "shield", "ensure_future", "get_running_loop", "TimeoutError"})
        kept[name] = asyncio.attr(name);
    kept["copy"] = mx::import("copy").attr("copy");
    py::object httpx = mx::import("httpx");
    for (const char* name : {"AsyncClient", "Response", "TransportError"}) kept[name] = httpx.attr(name);
    kept["StreamableHttpTransport"] = mx::import("fastmcp.client.transports").attr("StreamableHttpTransport");
    kept["isawaitable"] = mx::import("inspect").attr("isawaitable");
    kept["partial"] = mx::import("functools").attr("partial");
    kept["finalize"] = mx::import("weakref").attr("finalize");
    kept["monotonic"] = mx::import("time").attr("monotonic");
    kept["warning"] = mx::import("logging").attr("warning");
    kept["idle_seconds"] = py::float_(idle_seconds());
    kept["idle_check"] = py::cpp_function(&Remote::idle_check);
    kept["close_remote"] = py::cpp_function([](py::object remote) { Remote::of(remote).close(); });
    kept["end_here"] = py::cpp_function(&end_here);
    kept["watch_transport"] = kept["partial"](py::cpp_function(&watch_transport), kept);
    py::object exceptions = mx::import("fastmcp.exceptions");
    for (const char* name : {"ToolError", "ResourceError", "PromptError", "NotFoundError"}) kept[name] = exceptions.attr(name);
    kept["McpError"] = mx::import("mcp.shared.exceptions").attr("McpError");
    kept["ValidationError"] = mx::import("pydantic").attr("ValidationError");
    kept["tool_log"] = mx::import("fastmcp.tools.tool_manager").attr("logger");
    py::object types = mx::import("mcp.types");
    for (const char* name : {"METHOD_NOT_FOUND", "CONNECTION_CLOSED", "TextResourceContents", "BlobResourceContents"})
        kept[name] = types.attr(name);
    kept["roots_capability"] = types.attr("ClientCapabilities")(py::arg("roots") = types.attr("RootsCapability")());
    kept["get_context"] = mx::import("fastmcp.server.dependencies").attr("get_context");
    kept["Middleware"] = mx::import("fastmcp.server.middleware").attr("Middleware");
    py::object jsonschema = mx::import("jsonschema");
    kept["validator_for"] = mx::import("jsonschema.validators").attr("validator_for");
    kept["best_match"] = mx::import("jsonschema.exceptions").attr("best_match");
    kept["SchemaError"] = jsonschema.attr("SchemaError");
    kept["apply_transformations_to_tools"] = mx::import("fastmcp.tools.tool_transform").attr("apply_transformations_to_tools");
    py::object proxy = mx::import("fastmcp.server.proxy");
    for (const char* name : {"ProxyToolManager", "ProxyResourceManager", "ProxyPromptManager", "ProxyTool", "ProxyResource",
                             "ProxyTemplate", "ProxyPrompt"})
        kept[name] = proxy.attr(name);
    return kept;
}

py::object mounted_proxy(py::handle ns, py::handle names, py::handle url, py::handle name) {
    py::object client = ns["ProxyClient"](mx::tls::client_target(url));
    py::object proxy = ns["FastMCP"].attr("as_proxy")(client, py::arg("name") = name);
    return install_managers(names, proxy, Mode::mounted, name, url, client);
}

py::object listed_proxy(py::handle ns, py::handle names, py::handle client, py::handle url, py::handle name) {
    py::object proxy = ns["FastMCP"].attr("as_proxy")(client, py::arg("name") = name);
    return install_managers(names, proxy, Mode::listed, name, url, client);
}

void pass_calls_through(py::handle names, py::handle proxy) {
    py::object kept = classes(names);
    py::object factory = proxy.attr("client_factory");
    py::object tools = kept["PassThroughManager"](py::arg("client_factory") = factory,
                                                  py::arg("transformations") = tk::tool_manager(proxy).attr("transformations"));
    tools.attr("_mount") = new_remote(kept, Mode::through, py::none(), py::none(), py::none(), factory, py::none());
    tk::set_tool_manager(proxy, tools);
}

py::object kept_sessions_ended() { return mx::to_awaitable(end_kept_sessions()); }

void close_mount(py::handle server) {
    py::object remote = py::getattr(server, "_mirovex_remote", py::none());
    if (py::isinstance(remote, remote_type())) Remote::of(remote).close();
}

void name_down_mounts(py::handle names, py::handle server) {
    py::object kept = classes(names);
    py::object middleware = server.attr("middleware");
    for (py::handle m : mx::each(middleware))
        if (py::isinstance(m, kept["DownMounts"])) return;
    server.attr("add_middleware")(kept["DownMounts"]());
}

}  // namespace remote_proxy
