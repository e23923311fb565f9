#include "runtime/stop_notice.hpp"

#include "runtime/stop_bound.hpp"

namespace mx {

py::object stop_future() {
    // Keyed by the loop's id and held by the loop's own wait (a future holds
    // its loop, which a weak key would never let go).
    const py::object& futures =
        process_value([] { return py::object(import("weakref").attr("WeakValueDictionary")()); });
    py::object loop = import("asyncio").attr("get_running_loop")();
    py::object key = builtin("id")(loop);
    py::object known = futures.attr("get")(key);
    if (!known.is_none() && known.attr("get_loop")().is(loop)) return known;
    py::object future = loop.attr("create_future")();
    int fd = stop_notice_fd();
    if (fd < 0) return future;
    futures[key] = future;
    // The descriptor stays readable once the stop came: the loop stops
    // waiting on it as soon as it woke up for it.
    loop.attr("add_reader")(fd, py::cpp_function([fd](py::object future) {
        future.attr("get_loop")().attr("remove_reader")(fd);
        if (!truth(future.attr("done")())) future.attr("set_result")(py::none());
    }), future);
    return future;
}

}  // namespace mx
