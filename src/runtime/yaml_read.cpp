// Reading YAML: see yaml_read.hpp.
#include "runtime/yaml_read.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "runtime/runtime.hpp"
#include "runtime/text.hpp"

namespace mx {
namespace {

// Every text may expand to this many nodes, a longer one to this many per
// character. A YAML text without aliases holds at most about one node per
// character, so no such text is refused.
constexpr std::uint64_t kLeastBudget = 100'000;
constexpr std::uint64_t kNodesPerCharacter = 2;

// The deepest nesting that the fast path builds. The pure-Python loader
// composes recursively (two frames a level): a deeper document is left to it,
// so that it reads or fails exactly as it always has.
constexpr std::size_t kFastDepth = 200;

inline py::object borrowed(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// The parts of PyYAML that the reader uses, looked up once.
struct Yaml {
    py::object SafeLoader, ComposerError, ScalarNode, SequenceNode, MappingNode;
    py::object CParser;  // None without libyaml
    PyObject *StreamStart, *StreamEnd, *DocumentStart, *DocumentEnd, *Alias, *Scalar, *SequenceStart,
        *SequenceEnd, *MappingStart, *MappingEnd;
    py::str anchor{"anchor"}, tag{"tag"}, implicit{"implicit"}, value{"value"}, start_mark{"start_mark"},
        end_mark{"end_mark"}, style{"style"}, flow_style{"flow_style"}, get_event{"get_event"},
        bang{"!"};

    Yaml() {
        py::object yaml = import("yaml");
        SafeLoader = yaml.attr("SafeLoader");
        ComposerError = import("yaml.composer").attr("ComposerError");
        py::object nodes = import("yaml.nodes");
        ScalarNode = nodes.attr("ScalarNode");
        SequenceNode = nodes.attr("SequenceNode");
        MappingNode = nodes.attr("MappingNode");
        CParser = py::none();
        try {
            CParser = import("yaml._yaml").attr("CParser");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
        py::object events = import("yaml.events");
        auto type = [&](const char* name) { return py::object(events.attr(name)).release().ptr(); };
        StreamStart = type("StreamStartEvent");
        StreamEnd = type("StreamEndEvent");
        DocumentStart = type("DocumentStartEvent");
        DocumentEnd = type("DocumentEndEvent");
        Alias = type("AliasEvent");
        Scalar = type("ScalarEvent");
        SequenceStart = type("SequenceStartEvent");
        SequenceEnd = type("SequenceEndEvent");
        MappingStart = type("MappingStartEvent");
        MappingEnd = type("MappingEndEvent");
    }
};

const Yaml& yaml_parts() {
    return process_value([] { return Yaml(); });
}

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
        if (walked > budget) return borrowed(top.node);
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

std::uint64_t budget_for(std::uint64_t length) { return std::max(kLeastBudget, kNodesPerCharacter * length); }

// What `yaml.safe_load` does, with the count between composing and constructing.
YamlRead read_pure(const Yaml& y, py::handle stream) {
    py::object loader = y.SafeLoader(stream);
    YamlRead result{py::none(), py::object()};
    try {
        py::object root = loader.attr("get_single_node")();
        if (!root.is_none()) {
            std::uint64_t length = loader.attr("index").cast<std::uint64_t>();
            std::uint64_t budget = budget_for(length);
            if (py::object node = over_budget(root, y.ScalarNode, budget)) {
                py::object problem =
                    compose({"found aliases that expand the document to more than ", py::int_(budget),
                             " nodes, the most for a text of ", py::int_(length), " characters"});
                result.refused = y.ComposerError(py::none(), py::none(), problem, node.attr("start_mark"));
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

// Whether libyaml reads `text` as the pure loader does, as far as a look at
// its characters tells: libyaml takes tabs as blanks where the pure loader
// refuses them, a block scalar's header followed by a comment without a
// blank, and a byte order mark after the start. (A lone "!" tag, which the two resolve differently, is seen on the
// events.)
bool same_reading(py::handle text) {
    auto scan = [](auto at, Py_ssize_t n) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto c = at(i);
            if (c == '\t') return false;
            if (c == '#') {
                // Back over a block scalar header's indicators ("|2-#").
                Py_ssize_t j = i - 1;
                while (j >= 0 && j >= i - 2 && (at(j) == '+' || at(j) == '-' || (at(j) >= '1' && at(j) <= '9'))) --j;
                if (j >= 0 && (at(j) == '|' || at(j) == '>')) return false;
            }
            if (i > 0 && (c == 0xfeff || (c == 0xbf && i > 1 && at(i - 1) == 0xbb && at(i - 2) == 0xef)))
                return false;
        }
        return true;
    };
    if (PyBytes_Check(text.ptr())) {
        const char* data = PyBytes_AS_STRING(text.ptr());
        return scan([data](Py_ssize_t i) { return static_cast<Py_UCS4>(static_cast<unsigned char>(data[i])); },
                    PyBytes_GET_SIZE(text.ptr()));
    }
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    return scan([kind, data](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); }, PyUnicode_GET_LENGTH(text.ptr()));
}

// A collection being composed, and for a mapping the key read before its value.
struct Open {
    py::object node;
    PyObject* items;  // the node's `value` list (borrowed from the node)
    bool mapping;
    bool flow;
    py::object key;
};

// The node graph of `text` (a str or bytes of `length` characters) built
// from libyaml's events as the pure loader's composer builds it, then
// constructed by `loader`. False, with nothing built, for whatever the pure
// loader is to read instead: an error of any kind, a document beyond the
// budget, a nesting deeper than kFastDepth.
bool read_fast(const Yaml& y, py::handle text, std::uint64_t length, YamlRead& out) {
    if (!same_reading(text)) return false;
    py::object loader = y.SafeLoader(py::str(""));
    try {
        // Resolvers by path are looked up on the way down the document, which
        // only the pure composer does.
        if (truth(loader.attr("yaml_path_resolvers"))) return false;
        py::object parser = y.CParser(text);
        py::object get_event = parser.attr(y.get_event);
        py::object resolve = loader.attr("resolve");
        py::object scalar_tag = loader.attr("DEFAULT_SCALAR_TAG");
        py::object sequence_tag = loader.attr("DEFAULT_SEQUENCE_TAG");
        py::object mapping_tag = loader.attr("DEFAULT_MAPPING_TAG");
        auto next = [&] { return steal(PyObject_CallNoArgs(get_event.ptr())); };
        auto is = [](const py::object& event, PyObject* type) {
            return reinterpret_cast<PyObject*>(Py_TYPE(event.ptr())) == type;
        };

        if (!is(next(), y.StreamStart)) return false;
        py::object event = next();
        py::object root = py::none();
        if (!is(event, y.StreamEnd)) {
            if (!is(event, y.DocumentStart)) return false;
            py::dict anchors;
            // The tag of each plain scalar text met so far: the implicit
            // resolvers give a text the same tag wherever it stands.
            py::dict plain_tags;
            std::vector<Open> open;
            std::size_t flows = 0;  // the flow collections among them
            bool done = false;
            // Places a finished node where the open collection takes it.
            auto place = [&](py::object node) {
                if (open.empty()) {
                    root = std::move(node);
                    done = true;
                    return;
                }
                Open& top = open.back();
                if (!top.mapping) {
                    if (PyList_Append(top.items, node.ptr()) < 0) fail();
                } else if (!top.key) {
                    top.key = std::move(node);
                } else {
                    py::object pair = steal(PyTuple_Pack(2, top.key.ptr(), node.ptr()));
                    top.key = py::object();
                    if (PyList_Append(top.items, pair.ptr()) < 0) fail();
                }
            };
            // An anchor already in use is an error that the pure loader tells.
            auto anchor_free = [&](const py::object& anchor) {
                return anchor.is_none() || !PyDict_Contains(anchors.ptr(), anchor.ptr());
            };
            while (!done) {
                event = next();
                PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(event.ptr()));
                if (type == y.Scalar) {
                    py::object anchor = event.attr(y.anchor);
                    if (!anchor_free(anchor)) return false;
                    py::object value = event.attr(y.value);
                    py::object tag = event.attr(y.tag);
                    if (tag.equal(y.bang)) return false;
                    if (tag.is_none()) {
                        py::object implicit = event.attr(y.implicit);
                        if (!PyTuple_Check(implicit.ptr()) || PyTuple_GET_SIZE(implicit.ptr()) != 2) return false;
                        if (!truth(PyTuple_GET_ITEM(implicit.ptr(), 0))) {
                            tag = scalar_tag;
                        } else if (PyObject* known = PyDict_GetItemWithError(plain_tags.ptr(), value.ptr())) {
                            tag = borrowed(known);
                        } else {
                            if (PyErr_Occurred()) fail();
                            tag = resolve(y.ScalarNode, value, implicit);
                            plain_tags[value] = tag;
                        }
                    }
                    py::object style = event.attr(y.style);
                    // In a flow collection the pure loader ends a plain scalar at a "?".
                    if (flows > 0 && PyUnicode_Check(style.ptr()) && PyUnicode_GET_LENGTH(style.ptr()) == 0 &&
                        PyUnicode_FindChar(value.ptr(), '?', 0, PyUnicode_GET_LENGTH(value.ptr()), 1) != -1)
                        return false;
                    py::object node = steal(PyObject_CallFunctionObjArgs(
                        y.ScalarNode.ptr(), tag.ptr(), value.ptr(), event.attr(y.start_mark).ptr(),
                        event.attr(y.end_mark).ptr(), style.ptr(), nullptr));
                    if (!anchor.is_none()) anchors[anchor] = node;
                    place(std::move(node));
                } else if (type == y.SequenceStart || type == y.MappingStart) {
                    if (open.size() >= kFastDepth) return false;
                    py::object anchor = event.attr(y.anchor);
                    if (!anchor_free(anchor)) return false;
                    bool mapping = type == y.MappingStart;
                    py::object tag = event.attr(y.tag);
                    if (tag.equal(y.bang)) return false;
                    if (tag.is_none()) tag = mapping ? mapping_tag : sequence_tag;
                    py::list items;
                    py::object flow_style = event.attr(y.flow_style);
                    bool flow = truth(flow_style);
                    py::object node = steal(PyObject_CallFunctionObjArgs(
                        (mapping ? y.MappingNode : y.SequenceNode).ptr(), tag.ptr(), items.ptr(),
                        event.attr(y.start_mark).ptr(), Py_None, flow_style.ptr(), nullptr));
                    if (!anchor.is_none()) anchors[anchor] = node;
                    open.push_back(Open{node, items.ptr(), mapping, flow, py::object()});
                    flows += flow;
                } else if (type == y.SequenceEnd || type == y.MappingEnd) {
                    if (open.empty()) return false;
                    py::object node = std::move(open.back().node);
                    flows -= open.back().flow;
                    open.pop_back();
                    node.attr(y.end_mark) = event.attr(y.end_mark);
                    place(std::move(node));
                } else if (type == y.Alias) {
                    PyObject* node = PyDict_GetItemWithError(anchors.ptr(), event.attr(y.anchor).ptr());
                    if (!node) {
                        if (PyErr_Occurred()) fail();
                        return false;  // an undefined alias
                    }
                    place(borrowed(node));
                } else {
                    return false;
                }
            }
            if (!is(next(), y.DocumentEnd)) return false;
            // A second document is an error that the pure loader tells.
            if (!is(next(), y.StreamEnd)) return false;
        }
        if (!root.is_none()) {
            if (over_budget(root, y.ScalarNode, budget_for(length))) return false;
            out.value = loader.attr("construct_document")(root);
        } else {
            out.value = py::none();
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    loader.attr("dispose")();
    return true;
}

// The characters of a text, or -1 for bytes that the pure loader would decode
// as UTF-16 (the fast path leaves those to it).
Py_ssize_t characters(py::handle text) {
    if (PyUnicode_Check(text.ptr())) return PyUnicode_GET_LENGTH(text.ptr());
    const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(text.ptr()));
    Py_ssize_t n = PyBytes_GET_SIZE(text.ptr());
    if (n >= 2 && ((data[0] == 0xff && data[1] == 0xfe) || (data[0] == 0xfe && data[1] == 0xff))) return -1;
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < n; ++i) count += (data[i] & 0xc0) != 0x80;
    return count;
}

bool is_text(py::handle o) { return PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr()); }

}  // namespace

YamlRead read_yaml(py::handle stream) {
    const Yaml& y = yaml_parts();
    if (y.CParser.is_none()) return read_pure(y, stream);
    YamlRead result{py::none(), py::object()};
    if (is_text(stream)) {
        Py_ssize_t length = characters(stream);
        if (length >= 0 && read_fast(y, stream, static_cast<std::uint64_t>(length), result)) return result;
        return read_pure(y, stream);
    }
    // A file: read whole for the fast path; anything that path leaves is
    // read again, from the same place, by the pure loader, which names the
    // file in its errors as it always has.
    py::object place;
    try {
        place = stream.attr("tell")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return read_pure(y, stream);
    }
    try {
        py::object text = stream.attr("read")();
        if (is_text(text)) {
            Py_ssize_t length = characters(text);
            if (length >= 0 && read_fast(y, text, static_cast<std::uint64_t>(length), result)) return result;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    stream.attr("seek")(place);
    return read_pure(y, stream);
}

py::object load_yaml(py::handle stream) {
    YamlRead read = read_yaml(stream);
    if (read.refused) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(read.refused.ptr())), read.refused.ptr());
        fail();
    }
    return read.value;
}

}  // namespace mx
