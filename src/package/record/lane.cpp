// The lane type: one thread's or task's stack of open spans, made for a
// context the first time it records.
#include "util/pybind.hpp"

#include "package/record/lane.hpp"
#include "package/record/names.hpp"

#include <limits>
#include <new>
#include <vector>

namespace orvel::package::record {

namespace {

PyObject* str_lane_meta = nullptr;  // "_lane_meta"
PyObject* str_error = nullptr;      // "error"
PyObject* str_thread = nullptr;     // "orvel.thread": the thread token's key
PyObject* str_own_lane = nullptr;   // "_own_lane"

// Context variables of recorders that are gone, for the next ones. Never
// released: the interpreter may still hold contexts that use them at exit.
std::vector<PyObject*> free_vars;

// The calling thread's token (borrowed: its state dict holds it), which keys
// the thread's top-level lane in each recorder's table of threads. An object
// of its own rather than the thread's id, which a later thread may reuse.
PyObject* thread_token() {
    PyObject* tdict = PyThreadState_GetDict();
    if (tdict == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no thread state dict to record in");
        return nullptr;
    }
    PyObject* token = PyDict_GetItemWithError(tdict, str_thread);
    if (token != nullptr || PyErr_Occurred()) {
        return token;
    }
    token = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (token == nullptr) {
        return nullptr;
    }
    const int rc = PyDict_SetItem(tdict, str_thread, token);
    Py_DECREF(token);
    return rc == 0 ? token : nullptr;
}

void unlink(LaneObject* lane) noexcept {
    RecorderObject* rec = lane->rec;
    if (lane->prev != nullptr) {
        lane->prev->next = lane->next;
    } else {
        rec->lanes = lane->next;
    }
    if (lane->next != nullptr) {
        lane->next->prev = lane->prev;
    }
    lane->rec = nullptr;
    lane->prev = nullptr;
    lane->next = nullptr;
}

PyObject* str_error_message = nullptr;  // "error.message"

void lane_dealloc(PyObject* self) {
    auto* lane = reinterpret_cast<LaneObject*>(self);
    if (lane->rec != nullptr) {
        if (lane->rec->stream != nullptr && lane->base) {
            stream_sink_forget_lane(*lane->rec->stream, lane->base.get());
        }
        unlink(lane);
    }
    // A finished task's node that the sink has emptied would otherwise stay
    // under the top-level root for the life of the recording.
    if (lane->parent && lane->base && lane->base->nodes.empty() && lane->sink_level) {
        lane->parent->nodes.remove(lane->base);
    }
    lane->tree.~TreePtr();
    lane->base.~NodePtr();
    lane->parent.~NodePtr();
    Py_XDECREF(lane->owner);
    Py_XDECREF(lane->top);
    Py_XDECREF(lane->meta);
    PyObject_Free(self);
}

PyTypeObject LaneType = [] {
    PyTypeObject t = type_head("orvel._native.Lane", sizeof(LaneObject), lane_dealloc,
                               Py_TPFLAGS_DEFAULT);
    t.tp_doc = "The open-span stack of one thread or task of a recording.";
    return t;
}();

// A lane object with nothing in it yet, linked into the recorder's list.
LaneObject* blank_lane(RecorderObject* rec) {
    auto* lane = PyObject_New(LaneObject, &LaneType);
    if (lane == nullptr) {
        return nullptr;
    }
    new (&lane->tree) TreePtr();
    new (&lane->base) NodePtr();
    new (&lane->parent) NodePtr();
    lane->owner = nullptr;
    lane->top = nullptr;
    lane->redirect = nullptr;
    lane->meta = nullptr;
    lane->top_tree = nullptr;
    lane->depth_off = 0;
    lane->rec = rec;
    lane->prev = nullptr;
    lane->next = rec->lanes;
    if (rec->lanes != nullptr) {
        rec->lanes->prev = lane;
    }
    rec->lanes = lane;
    lane->sink_level = false;
    lane->grows = false;
    return lane;
}

// The node a lane made from `parent` hangs under: the span open there now
// (or its base).
const NodePtr& open_in(const LaneObject* parent) noexcept {
    const Tree& pt = *parent->tree;
    return pt.stk.empty() ? parent->base : pt.stk.back();
}

// The levels of the top-level tree above the base of a lane made under
// open_in(parent) (or under its base).
std::size_t depth_under(const LaneObject* parent, bool at_base) noexcept {
    const std::size_t n = parent->tree->stk.size();
    return parent->depth_off + (at_base || n == 0 ? 1 : n);
}

// The top-level tree a lane made from `parent` records into.
Tree* top_of(const LaneObject* parent) noexcept {
    return parent->top_tree != nullptr ? parent->top_tree : parent->tree.get();
}

// Makes the lane of the current context. `parent` is the lane inherited from
// the context this one was copied from, or null for a thread's own tree;
// `at_base`: the lane goes under the parent's base (a task that inherited no
// lane, made while nothing of the recording was open where it was created).
LaneObject* new_lane(RecorderObject* rec, LaneObject* parent, bool at_base = false) {
    PyObject* meta = nullptr;
    if (parent != nullptr && parent->meta != nullptr) {
        meta = parent->meta;
        Py_INCREF(meta);
    } else {
        meta =
            PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(rec), str_lane_meta,
                                      parent == nullptr ? Py_True : Py_False);
    }
    if (meta == nullptr) {
        return nullptr;
    }
    if (!PyTuple_Check(meta) || PyTuple_GET_SIZE(meta) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(meta, 0)) ||
        !PyDict_Check(PyTuple_GET_ITEM(meta, 1))) {
        Py_DECREF(meta);
        PyErr_SetString(PyExc_TypeError, "_lane_meta() must return (str, dict)");
        return nullptr;
    }
    // A task or thread may be named anything; its node takes the name rule.
    PyObject* kept = node_name(PyTuple_GET_ITEM(meta, 0), "lane name");
    std::string_view name;
    if (kept == nullptr || !utf8_view(kept, name)) {
        Py_XDECREF(kept);
        Py_DECREF(meta);
        return nullptr;
    }
    LaneObject* lane = blank_lane(rec);
    if (lane == nullptr) {
        Py_DECREF(kept);
        Py_DECREF(meta);
        return nullptr;
    }
    try {
        auto extra = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(meta, 1));
        if (parent != nullptr && parent->meta != nullptr) {
            extra = steal_or_throw(PyDict_Copy(extra.ptr()));  // one per lane
        }
        if (parent == nullptr) {
            auto tree =
                std::make_shared<Tree>(name, extra, true, 64, rec->zin_threshold);
            tree->mode = rec->mode;
            lane->base = tree->root;
            lane->tree = tree;
            lane->top = py::cast(tree).release().ptr();
            lane->sink_level = true;
            if (PyList_Append(rec->tops, reinterpret_cast<PyObject*>(lane)) != 0) {
                throw py::error_already_set();
            }
        } else {
            NodePtr under = at_base ? parent->base : open_in(parent);
            lane->top_tree = top_of(parent);
            lane->top_tree->bump_count();
            lane->depth_off = depth_under(parent, at_base);
            constexpr double inf = std::numeric_limits<double>::infinity();
            NodePtr node = make_node(name, inf, inf, extra);
            auto tree =
                std::make_shared<Tree>("", py::dict(), true, 16, rec->zin_threshold);
            tree->mode = rec->mode;
            tree->root = node;
            tree->stk.clear();
            tree->stk.push_back(node);
            under->append(node);
            lane->sink_level = parent->sink_level && under == parent->base;
            lane->grows = true;
            lane->tree = std::move(tree);
            lane->base = std::move(node);
            lane->parent = std::move(under);
            lane->top = parent->top;
            Py_INCREF(lane->top);
        }
    } catch (...) {
        set_error_from_exception();
        Py_DECREF(kept);
        Py_DECREF(meta);
        Py_DECREF(lane);
        return nullptr;
    }
    Py_DECREF(kept);
    Py_DECREF(meta);
    return lane;
}

// The calling thread's top-level lane (a new reference), made when the
// thread has none yet; it belongs to no context until one takes it.
LaneObject* thread_top(RecorderObject* rec) {
    PyObject* token = thread_token();
    if (token == nullptr) {
        return nullptr;
    }
    PyObject* top = PyDict_GetItemWithError(rec->threads, token);
    if (top != nullptr) {
        Py_INCREF(top);
        return reinterpret_cast<LaneObject*>(top);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    LaneObject* tl = new_lane(rec, nullptr);
    if (tl != nullptr &&
        PyDict_SetItem(rec->threads, token, reinterpret_cast<PyObject*>(tl)) != 0) {
        Py_CLEAR(tl);
    }
    return tl;
}

// Whether the current context should have a lane node of its own though it
// inherited no lane: an asyncio task other than the one its loop runs until.
int wants_own_lane(RecorderObject* rec) {
    PyObject* r =
        PyObject_CallMethodNoArgs(reinterpret_cast<PyObject*>(rec), str_own_lane);
    if (r == nullptr) {
        return -1;
    }
    const int own = PyObject_IsTrue(r);
    Py_DECREF(r);
    return own;
}

}  // namespace

LaneObject* take_lane(RecorderObject* rec, LaneObject* found) {
    if (found != nullptr && found->rec == nullptr) {
        // Left in this context by a recorder that is gone and used the same
        // variable: nothing of this recording.
        Py_DECREF(found);
        found = nullptr;
    }
    LaneObject* lane = nullptr;
    if (found != nullptr) {
        lane = new_lane(rec, found);
        Py_DECREF(found);
        if (lane == nullptr) {
            return nullptr;
        }
    } else {
        // No lane inherited (a thread's own context, or one copied from a
        // context that had not recorded yet): the thread's top-level lane,
        // which this context takes over when no live context has it (the
        // task of asyncio.run, then the thread's code after it), or nests
        // under otherwise. Any other task gets a node of its own at the top
        // level: nothing was open where it was made.
        const int own = wants_own_lane(rec);
        if (own < 0) {
            return nullptr;
        }
        LaneObject* tl = thread_top(rec);
        if (tl == nullptr) {
            return nullptr;
        }
        const bool free =
            tl->owner == nullptr || PyWeakref_GET_OBJECT(tl->owner) == Py_None;
        if (own == 0 && free) {
            lane = tl;
            Py_CLEAR(lane->owner);
        } else {
            lane = new_lane(rec, tl, own != 0);
            Py_DECREF(tl);
            if (lane == nullptr) {
                return nullptr;
            }
        }
    }
    PyObject* ctx_token = PyContextVar_Set(rec->var, reinterpret_cast<PyObject*>(lane));
    if (ctx_token == nullptr) {
        Py_DECREF(lane);
        return nullptr;
    }
    Py_DECREF(ctx_token);
    lane->owner = PyWeakref_NewRef(cpython::current_context(), nullptr);
    if (lane->owner == nullptr) {
        Py_DECREF(lane);
        return nullptr;
    }
    return lane;
}

LaneObject* generator_lane(RecorderObject* rec, LaneObject* under, PyObject* name,
                           PyObject* extra, double start) {
    std::string_view view;
    if (!utf8_view(name, view)) {
        Py_XDECREF(extra);
        return nullptr;
    }
    LaneObject* lane = blank_lane(rec);
    if (lane == nullptr) {
        Py_XDECREF(extra);
        return nullptr;
    }
    try {
        NodePtr parent = open_in(under);
        NodePtr node = make_node(
            view, start, std::numeric_limits<double>::infinity(),
            extra != nullptr ? py::reinterpret_steal<py::object>(extra) : py::object());
        extra = nullptr;
        auto tree = std::make_shared<Tree>("", py::dict(), true, 8, rec->zin_threshold);
        tree->mode = rec->mode;
        tree->root = node;
        tree->stk.clear();
        tree->stk.push_back(node);
        parent->append(node);
        lane->top_tree = top_of(under);
        lane->top_tree->bump_count();
        lane->depth_off = depth_under(under, false);
        lane->tree = std::move(tree);
        lane->base = std::move(node);
        lane->parent = std::move(parent);
        lane->top = under->top;
        Py_INCREF(lane->top);
    } catch (...) {
        set_error_from_exception();
        Py_XDECREF(extra);
        Py_DECREF(lane);
        return nullptr;
    }
    return lane;
}

int bind_spot(RecorderObject* rec, PyObject* meta) {
    if (!PyTuple_Check(meta) || PyTuple_GET_SIZE(meta) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(meta, 0)) ||
        !PyDict_Check(PyTuple_GET_ITEM(meta, 1))) {
        PyErr_SetString(PyExc_TypeError, "a lane's meta must be (str, dict)");
        return -1;
    }
    // Where the context this one was copied from records now: the lane it
    // left in the variable (or the generator running there), else the
    // thread's top-level lane.
    PyObject* value = nullptr;
    if (PyContextVar_Get(rec->var, nullptr, &value) < 0) {
        return -1;
    }
    auto* where = reinterpret_cast<LaneObject*>(value);
    if (where != nullptr && where->rec == nullptr) {
        Py_CLEAR(where);
    }
    if (where != nullptr && where->redirect != nullptr) {
        LaneObject* gen = where->redirect;
        Py_INCREF(gen);
        Py_DECREF(where);
        where = gen;
    }
    if (where == nullptr) {
        where = thread_top(rec);
        if (where == nullptr) {
            return -1;
        }
    }
    LaneObject* spot = blank_lane(rec);
    if (spot == nullptr) {
        Py_DECREF(where);
        return -1;
    }
    try {
        NodePtr under = open_in(where);
        auto tree = std::make_shared<Tree>("", py::dict(), true, 1, rec->zin_threshold);
        tree->root = under;
        tree->stk.clear();
        tree->stk.push_back(under);
        spot->sink_level = where->sink_level && under == where->base;
        spot->top_tree = top_of(where);
        spot->depth_off = depth_under(where, false) - 1;
        spot->tree = std::move(tree);
        spot->base = std::move(under);
        spot->top = where->top;
        Py_INCREF(spot->top);
    } catch (...) {
        set_error_from_exception();
        Py_DECREF(spot);
        Py_DECREF(where);
        return -1;
    }
    Py_DECREF(where);
    Py_INCREF(meta);
    spot->meta = meta;
    // The spot stays the variable's value in this context (a copy made for
    // wrap()): each context copied from it makes its own lane there.
    PyObject* token = PyContextVar_Set(rec->var, reinterpret_cast<PyObject*>(spot));
    Py_DECREF(spot);
    if (token == nullptr) {
        return -1;
    }
    Py_DECREF(token);
    return 0;
}

PyObject* take_lane_var() {
    if (!free_vars.empty()) {
        PyObject* var = free_vars.back();
        free_vars.pop_back();
        return var;
    }
    return PyContextVar_New("orvel.lane", nullptr);
}

void give_back_lane_var(PyObject* var) noexcept {
    try {
        free_vars.push_back(var);
    } catch (...) {
        Py_DECREF(var);  // a variable less in the pool, no more
    }
}

void release_lanes(RecorderObject* rec) noexcept {
    // One lane at a time, unlinked before anything of it is released: what a
    // released node's dict lets go of may drop other lanes of the list.
    while (rec->lanes != nullptr) {
        LaneObject* lane = rec->lanes;
        Py_INCREF(lane);
        unlink(lane);
        lane->tree.reset();
        lane->base.reset();
        lane->parent.reset();
        Py_CLEAR(lane->owner);
        Py_CLEAR(lane->top);
        Py_CLEAR(lane->meta);
        lane->redirect = nullptr;
        lane->top_tree = nullptr;
        Py_DECREF(lane);
    }
}

int record_error(const NodePtr& node, PyObject* exc_type, PyObject* message) {
    PyObject* tname = PyType_Check(exc_type)
                          ? PyType_GetName(reinterpret_cast<PyTypeObject*>(exc_type))
                          : PyObject_Str(exc_type);
    if (tname == nullptr) {
        return -1;
    }
    int rc = -1;
    try {
        PyObject* const extra = node->extra_dict().ptr();
        rc = PyObject_SetItem(extra, str_error, tname);
        if (rc == 0 && message != nullptr) {
            rc = PyObject_SetItem(extra, str_error_message, message);
        }
    } catch (py::error_already_set& e) {
        e.restore();
    }
    Py_DECREF(tname);
    return rc;
}

PyObject* error_message(PyObject* exc) {
    if (exc == nullptr || !PyExceptionInstance_Check(exc)) {
        return nullptr;
    }
    PyObject* message = PyObject_Str(exc);
    if (message == nullptr) {
        // The span still records that it failed, in the words traceback
        // prints for such an exception.
        PyErr_Clear();
        message = PyUnicode_FromString("<exception str() failed>");
        if (message == nullptr) {
            PyErr_Clear();
        }
    } else if (PyUnicode_GET_LENGTH(message) == 0) {
        Py_CLEAR(message);
    }
    return message;
}

void register_lanes(py::module_& m) {
    str_lane_meta = PyUnicode_InternFromString("_lane_meta");
    str_error = PyUnicode_InternFromString("error");
    str_error_message = PyUnicode_InternFromString("error.message");
    str_thread = PyUnicode_InternFromString("orvel.thread");
    str_own_lane = PyUnicode_InternFromString("_own_lane");
    if (str_lane_meta == nullptr || str_error == nullptr || str_own_lane == nullptr ||
        str_error_message == nullptr || str_thread == nullptr) {
        throw py::error_already_set();
    }
    add_type(m, LaneType, "Lane");
}

}  // namespace orvel::package::record
