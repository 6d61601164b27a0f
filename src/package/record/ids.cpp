// Where the current context stands in a recording, for inject(): the span
// open there, and the node whose extra holds the trace it belongs to. Read
// without making a lane, so that asking from a thread or task that has not
// recorded leaves the recording as it was.
#include "util/pybind.hpp"

#include "package/record/ids.hpp"
#include "package/record/lane.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

namespace orvel::package::record {

namespace {

PyObject* ids_str_context = nullptr;   // "context"
PyObject* ids_str_trace_id = nullptr;  // "trace_id"
PyObject* ids_str_own_lane = nullptr;  // "_own_lane"
// The key of the thread token in the thread state dict, which lane.cpp sets
// when a thread first records; it must stay the same string as there.
PyObject* ids_str_thread = nullptr;      // "orvel.thread"
PyObject* ids_context_type = nullptr;    // orvel.context.TraceContext, once imported
PyObject* ids_str_span_extra = nullptr;  // "_span_extra"

bool holds_trace(const Node& node) noexcept {
    if (!node.extra || !PyDict_Check(node.extra.ptr())) {
        return false;
    }
    return PyDict_GetItemWithError(node.extra.ptr(), ids_str_trace_id) != nullptr;
}

// The path from a child of `root` down to `target`, both included; empty when
// `target` is not under `root` (a top-level span the sink took already).
// The newest top-level nodes are searched first: the one a lane hangs under
// is most often still open or just closed. Nodes may be shared, so each is
// searched once.
std::vector<const Node*> path_to(const Node& root, const Node* target) {
    struct Frame {
        const Node* node;
        std::size_t next;
    };
    std::vector<Frame> stack;
    std::unordered_set<const Node*> seen;
    for (std::size_t i = root.nodes.size(); i-- > 0;) {
        stack.assign(1, Frame{root.nodes[i].get(), 0});
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.node == target) {
                std::vector<const Node*> path;
                path.reserve(stack.size());
                for (const Frame& g : stack) {
                    path.push_back(g.node);
                }
                return path;
            }
            if (f.next < f.node->nodes.size()) {
                const Node* child = f.node->nodes[f.next++].get();
                if (seen.insert(child).second) {
                    stack.push_back(Frame{child, 0});
                }
            } else {
                stack.pop_back();
            }
        }
    }
    return {};
}

// The lane whose stack holds what is open in the current context (a new
// reference), or null: null with no error set when nothing of the recording
// is open here.
LaneObject* lane_here(RecorderObject* rec) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(rec->var, nullptr, &value) < 0) {
        return nullptr;
    }
    auto* lane = reinterpret_cast<LaneObject*>(value);
    if (lane != nullptr && lane->rec == nullptr) {
        Py_CLEAR(lane);  // left by a recorder that is gone
    }
    if (lane != nullptr) {
        // The context's own lane, with the traced generator running in it;
        // or the lane it inherited, under whose open span its own would go.
        if (lane_is_current(lane) && lane->redirect != nullptr) {
            LaneObject* gen = lane->redirect;
            Py_INCREF(gen);
            Py_DECREF(lane);
            lane = gen;
        }
        return lane;
    }
    // Nothing inherited: a task of its own records at the top level, where
    // nothing is open for it; other code records on the thread's own lane.
    PyObject* own =
        PyObject_CallMethodNoArgs(reinterpret_cast<PyObject*>(rec), ids_str_own_lane);
    if (own == nullptr) {
        return nullptr;
    }
    const int is_own = PyObject_IsTrue(own);
    Py_DECREF(own);
    if (is_own != 0) {
        return nullptr;
    }
    PyObject* tdict = PyThreadState_GetDict();
    if (tdict == nullptr) {
        return nullptr;
    }
    PyObject* token = PyDict_GetItemWithError(tdict, ids_str_thread);
    if (token == nullptr) {
        return nullptr;  // the thread never recorded
    }
    PyObject* top = PyDict_GetItemWithError(rec->threads, token);
    Py_XINCREF(top);
    return reinterpret_cast<LaneObject*>(top);
}

// _open_span(rec): (node, holder, tree) for the innermost span open in the
// current context, or None. `holder` is the nearest node at or above `node`
// whose extra has "trace_id", else the top-level node above it; `tree` is the
// top-level tree, whose extra may carry the recorder's remote parent.
PyObject* open_span_here(PyObject* /*module*/, PyObject* arg) {
    if (!PyObject_TypeCheck(arg, &RecorderType)) {
        PyErr_Format(PyExc_TypeError, "_open_span() takes a Recorder, not %.100s",
                     Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    auto* rec = reinterpret_cast<RecorderObject*>(arg);
    if (!rec_ready(rec)) {
        return nullptr;
    }
    LaneObject* lane = lane_here(rec);
    if (lane == nullptr) {
        if (PyErr_Occurred()) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (!lane->tree) {  // emptied: its recorder is going
        Py_DECREF(lane);
        Py_RETURN_NONE;
    }
    PyObject* out = nullptr;
    try {
        const bool top_lane = lane->top_tree == nullptr;
        const Tree& top_tree = top_lane ? *lane->tree : *lane->top_tree;
        const Node* root = top_tree.root.get();
        const auto& stk = lane->tree->stk;
        // The lane's own part of the path: its stack, bottom first, up to the
        // innermost node; a task node that holds nothing yet is no span yet,
        // and the span it hangs under stands for it.
        std::vector<const Node*> own;
        const Node* below = nullptr;  // the node the lane's own part hangs under
        if (stk.empty() && lane->base) {
            own.push_back(lane->base.get());
        }
        for (const NodePtr& n : stk) {
            own.push_back(n.get());
        }
        if (!own.empty() && own.front() == root) {
            own.erase(own.begin());
        }
        if (own.size() == 1 && lane->grows && own.front() == lane->base.get() &&
            lane->base->nodes.empty()) {
            own.clear();
            below = lane->parent.get();
        } else if (!top_lane && !own.empty()) {
            below = own.front();
        }
        const Node* node = own.empty() ? below : own.back();
        if (node == nullptr || node == root) {
            Py_DECREF(lane);
            Py_RETURN_NONE;
        }
        const Node* holder = nullptr;
        for (auto it = own.rbegin(); it != own.rend() && holder == nullptr; ++it) {
            if (holds_trace(**it)) {
                holder = *it;
            }
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (holder == nullptr && top_lane) {
            holder = own.front();
        }
        // A lane hung at the top level hands each span that closes on its base
        // to the sink alone, as a top-level span: the trace starts there, not
        // at the lane's node, which the sink does not write as a span.
        if (holder == nullptr && rec->sink != nullptr && lane->sink_level &&
            own.size() > 1 && own.front() == lane->base.get()) {
            holder = own[1];
        }
        if (holder == nullptr) {
            std::vector<const Node*> path = path_to(*root, below);
            for (auto it = path.rbegin(); it != path.rend() && holder == nullptr;
                 ++it) {
                if (holds_trace(**it)) {
                    holder = *it;
                }
            }
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            if (holder == nullptr) {
                // Cut off from the top level (the sink took the span it hung
                // under): the highest node still known holds the trace.
                holder =
                    path.empty() ? (own.empty() ? below : own.front()) : path.front();
            }
        }
        const py::object n = py::cast(NodePtr(const_cast<Node*>(node)));
        const py::object h = py::cast(NodePtr(const_cast<Node*>(holder)));
        out = PyTuple_Pack(3, n.ptr(), h.ptr(), lane->top);
    } catch (...) {
        set_error_from_exception();
        out = nullptr;
    }
    Py_DECREF(lane);
    return out;
}

PyMethodDef ids_methods[] = {
    {"_open_span", open_span_here, METH_O,
     "_open_span(recorder): (node, holder, tree) for the innermost span open in "
     "the current context, or None; `holder` is the nearest node at or above it "
     "whose extra has \"trace_id\", else its top-level node, and `tree` the "
     "top-level tree."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

bool names_context(PyObject* kwnames) noexcept {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (key == ids_str_context ||
            (PyUnicode_GET_LENGTH(key) == 7 &&
             PyUnicode_CompareWithASCIIString(key, "context") == 0)) {
            return true;
        }
    }
    return false;
}

int take_context(PyObject* attrs) {
    PyObject* ctx = PyDict_GetItemWithError(attrs, ids_str_context);
    if (ctx == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    Py_INCREF(ctx);
    if (PyDict_DelItem(attrs, ids_str_context) != 0) {
        Py_DECREF(ctx);
        return -1;
    }
    if (ctx == Py_None) {
        Py_DECREF(ctx);
        return 0;
    }
    if (ids_context_type == nullptr) {
        PyObject* mod = PyImport_ImportModule("orvel.context");
        if (mod != nullptr) {
            ids_context_type = PyObject_GetAttrString(mod, "TraceContext");
            Py_DECREF(mod);
        }
        if (ids_context_type == nullptr) {
            Py_DECREF(ctx);
            return -1;
        }
    }
    const int is_context = PyObject_IsInstance(ctx, ids_context_type);
    if (is_context <= 0) {
        if (is_context == 0) {
            PyErr_Format(PyExc_TypeError,
                         "span() context must be an orvel.TraceContext or None, "
                         "not %.100s",
                         Py_TYPE(ctx)->tp_name);
        }
        Py_DECREF(ctx);
        return -1;
    }
    PyObject* entries = PyObject_CallMethodNoArgs(ctx, ids_str_span_extra);
    Py_DECREF(ctx);
    if (entries == nullptr) {
        return -1;
    }
    const int rc = PyDict_Update(attrs, entries);
    Py_DECREF(entries);
    return rc;
}

void register_ids(py::module_& m) {
    for (auto [slot, text] : {std::pair{&ids_str_context, "context"},
                              {&ids_str_trace_id, "trace_id"},
                              {&ids_str_own_lane, "_own_lane"},
                              {&ids_str_thread, "orvel.thread"},
                              {&ids_str_span_extra, "_span_extra"}}) {
        *slot = PyUnicode_InternFromString(text);
        if (*slot == nullptr) {
            throw py::error_already_set();
        }
    }
    if (PyModule_AddFunctions(m.ptr(), ids_methods) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace orvel::package::record
