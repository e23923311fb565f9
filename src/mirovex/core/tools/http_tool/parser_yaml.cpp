// YAML input of the parser, with a bound on what its aliases may expand to.
//
// An alias makes the loaded document share one object in many places. Loading
// stays cheap, but everything that walks the document afterwards (the walk of
// its operations and parameters, the JSON text of the plugin attempt, the
// caller's own use of the bundles) pays for every place: a few hundred bytes
// of nested aliases stand for billions of nodes. So the text is composed
// first (the YAML reader's node graph, linear in the text), the nodes that the
// document would have with every alias written out are counted on that graph,
// and only a document within the budget is constructed.
#include "mirovex/core/tools/http_tool/parser_state.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace mirovex_parser {
namespace {

// Every text may expand to this many nodes, a longer one to this many per
// character. A YAML text without aliases holds at most about one node per
// character, so no such text is refused.
constexpr std::uint64_t kLeastBudget = 100'000;
constexpr std::uint64_t kNodesPerCharacter = 2;

// The nodes under `root` with every alias written out (a node reached along
// several paths counts once per path), counted until they pass `budget`. The
// node being counted when the count passes it is returned (an empty handle
// when it never does). An alias back to a node that holds it (a recursive
// document) counts as one node: a walk of the document's finite shape does not
// follow it. The count of a node under such an alias is then true only inside
// the holder it leads back to: reached on another path, the walk goes through
// the whole holder again. So such a node is counted afresh on every path.
py::object over_budget(py::handle root, py::handle scalar_type, std::uint64_t budget) {
    // A node being counted, and its count so far.
    struct Frame {
        PyObject* node;
        py::object children;  // the node's `value`: nodes, or (key, value) pairs
        std::vector<PyObject*> parts;  // the nodes under it, keys and values alike
        std::size_t next = 0;
        std::uint64_t total = 1;
        // The place on the stack of the lowest frame that an alias under this
        // node leads back to (none: the largest value); when that is below the
        // node's own place, its count holds only under that frame's node.
        std::size_t back_to = SIZE_MAX;
    };
    // What is known of a node: its count once counted, or while it is being
    // counted, its place on the stack.
    struct Known {
        bool open;
        std::uint64_t value;
    };
    std::unordered_map<PyObject*, Known> known;
    std::vector<Frame> stack;
    std::uint64_t walked = 0;  // every node counted so far: the count of `root` so far

    // The count of `node` when it is known (1 for an alias back to a node being
    // counted); else 0, and its frame is pushed.
    auto enter = [&](PyObject* node) -> std::uint64_t {
        auto found = known.find(node);
        if (found != known.end()) {
            if (!found->second.open) return found->second.value;
            Frame& top = stack.back();
            top.back_to = std::min<std::size_t>(top.back_to, found->second.value);
            return 1;
        }
        py::object children;
        if (!PyObject_TypeCheck(node, reinterpret_cast<PyTypeObject*>(scalar_type.ptr())))
            children = steal(PyObject_GetAttrString(node, "value"));
        if (!children || !PyList_Check(children.ptr())) {
            known.emplace(node, Known{false, 1});
            return 1;
        }
        Frame frame{node, children, {}};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
            PyObject* child = PyList_GET_ITEM(children.ptr(), i);
            if (PyTuple_Check(child)) {
                for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(child); ++j) frame.parts.push_back(PyTuple_GET_ITEM(child, j));
            } else {
                frame.parts.push_back(child);
            }
        }
        known.emplace(node, Known{true, stack.size()});
        stack.push_back(std::move(frame));
        return 0;
    };
    auto add = [&](Frame& frame, std::uint64_t n) { frame.total = n > budget ? budget + 1 : frame.total + n; };

    if (enter(root.ptr()) != 0) return py::object();
    walked = 1;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (walked > budget) return borrow(top.node);
        if (top.next < top.parts.size()) {
            std::uint64_t n = enter(top.parts[top.next++]);
            walked += n == 0 ? 1 : std::min(n, budget + 1);
            if (n != 0) add(stack.back(), n);  // `top` is still the last frame
            continue;
        }
        Frame done = std::move(top);
        stack.pop_back();
        if (done.back_to < stack.size()) {
            // Its count holds only below a holder of it: walked again on each path.
            known.erase(done.node);
            stack.back().back_to = std::min(stack.back().back_to, done.back_to);
        } else {
            known[done.node] = Known{false, done.total};
        }
        if (!stack.empty()) add(stack.back(), done.total);
    }
    return py::object();
}

}  // namespace

YamlLoad load_yaml(Parser& p, py::handle text) {
    py::object load = p.global("safe_load");
    if (!load.is(p.safe_load)) return YamlLoad{load(text), py::object()};

    // What `yaml.safe_load` does, with the count between composing and constructing.
    py::object yaml = p.yaml;
    py::object loader = yaml.attr("SafeLoader")(text);
    YamlLoad result{py::none(), py::object()};
    try {
        py::object root = loader.attr("get_single_node")();
        if (!root.is_none()) {
            std::uint64_t length = loader.attr("index").cast<std::uint64_t>();
            std::uint64_t budget = std::max(kLeastBudget, kNodesPerCharacter * length);
            py::object nodes = yaml.attr("nodes");
            if (py::object node = over_budget(root, nodes.attr("ScalarNode"), budget)) {
                py::object problem = mx::compose(
                    {"found aliases that expand the document to more than ", py::int_(budget),
                     " nodes, the most for a text of ", py::int_(length), " characters"});
                result.refused = yaml.attr("composer").attr("ComposerError")(py::none(), py::none(), problem,
                                                                             node.attr("start_mark"));
            } else {
                result.value = loader.attr("construct_document")(root);
            }
        }
    } catch (...) {
        loader.attr("dispose")();
        throw;
    }
    loader.attr("dispose")();
    return result;
}

}  // namespace mirovex_parser
