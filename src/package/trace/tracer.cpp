// The call tracer: a C-level profile function that turns the interpreter's
// call and return events into nodes of the recorder's trees.
//
// Each traced thread has a ThreadObj, the object the interpreter passes back to
// the profile function with every event. It keeps a shadow stack with one small
// entry per call event seen (recorded or not), so that every return finds out
// what its call did without looking anything up. Names are made once per code
// object and kept in the code object's extra slot; per event the tracer reads
// the clock, makes the node (without a dict: one is made only for a node whose
// extra is asked for) and touches nothing else.

#include "util/pybind.hpp"

#include "core/node.hpp"
#include "core/tree.hpp"
#include "package/export/sink.hpp"
#include "package/record/clock.hpp"
#include "package/record/names.hpp"
#include "package/record/recorder.hpp"
#include "package/registry.hpp"
#include "stats/forest_stats.hpp"
#include "util/cpython.hpp"
#include "util/python.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvel::package {

namespace {

constexpr int kCoroutineFlags =
    CO_COROUTINE | CO_ITERABLE_COROUTINE | CO_ASYNC_GENERATOR;

// What the tracer knows about a code object, made at its first call and kept
// in the code object's extra slot until the code object dies.
struct CodeInfo {
    Name name;                     // module.qualname, shared by its nodes
    std::string module;            // the module's __name__
    std::uint64_t generation = 0;  // tracer run whose filters decided `keep`
    bool keep = true;
    // The tool's own code (the orvel package): neither it nor what it calls
    // is the program's. Code the tracer is told to hide (`hidden`) is not
    // recorded either, but what it calls is: it runs the program.
    bool opaque = false;
    bool hidden = false;
    bool coroutine = false;
    bool generator = false;  // its first evaluation only makes the generator
};

Py_ssize_t code_extra_index = -1;

void free_code_info(void* p) { delete static_cast<CodeInfo*>(p); }

struct Tracer;

// One entry per call event the thread has seen since tracing began.
struct Entry {
    Node* node;       // the node opened for the call, or null when not recorded
    Tree* prev_tree;  // tree to return to, when the call switched trees
    PyObject* frame;  // the calling frame (C calls) or the frame (Python calls)
    bool c_call;
    bool was_opaque;  // the thread's `opaque` to restore when the call returns
};

struct ThreadState;

struct ThreadObj {
    PyObject_HEAD ThreadState* state;
};

PyTypeObject* thread_type = nullptr;

int profile_fn(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);

// The recording state of one thread.
struct ThreadState {
    Tracer* tracer = nullptr;        // null once the tracer has stopped
    PyObject* tracer_obj = nullptr;  // strong: the tracer outlives its threads' events
    unsigned long thread = 0;
    Tree* tree = nullptr;                        // the tree events go to now
    py::object tree_obj;                         // the thread's own tree
    std::unordered_map<Tree*, py::object> held;  // trees switched to (tasks)
    std::vector<Entry> shadow;
    Py_tracefunc prev_func = nullptr;  // profile function found when installed
    PyObject* prev_obj = nullptr;      // strong
    ThreadObj* self_obj = nullptr;
    bool failed = false;
    bool busy = false;    // inside the provider or the top-level callback
    bool opaque = false;  // inside a call of the tool's own code
    // Under the frame hook every Python call nests a C call of the
    // interpreter's loop (it inlines Python-to-Python calls only without a
    // hook), so a deep recursion the recursion limit allows can run out of C
    // stack: below this address a call fails with RecursionError instead.
    std::uintptr_t stack_guard = 0;

    bool ready();
    void on_call(PyFrameObject* frame);
    void on_c_call(PyFrameObject* frame, PyObject* func);
    void on_return() { pop_at(-1.0); }
    void pop_at(double end);
    bool take_tree(PyObject* got);
    void open(const Name& name, Entry& e);
    void close(Node* node, double end);
    void hand_over(Node* node);
    bool switch_tree(bool nested, Entry& e);
    bool switch_tree_frame(cpython::Frame* f, Entry& e) {
        const cpython::Frame* prev = cpython::frame_previous(f);
        const PyCodeObject* code =
            prev != nullptr ? cpython::frame_code(prev) : nullptr;
        return switch_tree(
            code != nullptr && (cpython::code_flags(code) & kCoroutineFlags) != 0, e);
    }
    void close_all(double end, PyObject* stopping_frame);

    py::object tree_obj_for(Tree* t) const {
        if (t == tree_obj_tree) {
            return tree_obj;
        }
        auto it = held.find(t);
        return it == held.end() ? py::none() : it->second;
    }
    Tree* tree_obj_tree = nullptr;  // the Tree inside tree_obj
};

struct CKey {
    const PyMethodDef* def;
    PyTypeObject* type;
    bool operator==(const CKey& o) const noexcept {
        return def == o.def && type == o.type;
    }
};
struct CKeyHash {
    std::size_t operator()(const CKey& k) const noexcept {
        return std::hash<const void*>()(k.def) * 31 + std::hash<const void*>()(k.type);
    }
};
struct CInfo {
    Name name;
    bool keep = true;
};

Tracer* active = nullptr;
std::uint64_t generations = 0;

struct Tracer {
    py::object provider;   // () -> _orvel.Tree of the calling thread / task
    py::object stats_obj;  // ForestStats whose `enabled` pauses recording
    ForestStats* stats = nullptr;
    py::object top_level;  // (node, tree) -> None when a top-level node closes
    // The recorder's sink: a top-level node is handed to it and dropped here
    // (written with no Python call when the sink is a native streaming one).
    py::object sink;
    StreamSink* stream = nullptr;
    // The sink takes a call closing under a call still open too (handed over
    // with that parent on top of the stack), so that a long main() keeps only
    // its open calls, not everything it has called.
    bool nested_sink = false;
    // The recorder whose count of spans a plain callable sink failed to take
    // a failure here adds to, as a span's does (Recorder.close() raises it).
    py::object recorder;
    Clock clock;
    bool c_calls = false;
    // Python calls through the interpreter's frame evaluation hook (one C call
    // around each frame, no frame object, no exception save and restore per
    // event); C calls need the profile function instead.
    bool frame_hook = false;
    cpython::FrameEval prev_eval = nullptr;
    PyObject* self_ptr = nullptr;  // this tracer's Python object, while it runs
    // Threads whose frames the frame hook records: those that existed at the
    // start, and new ones once threading has set them up (its profile hook).
    // Thread states are named by their id, which (unlike thread idents and
    // addresses) is never reused.
    std::unordered_set<std::uint64_t> ready_threads;
    double min_duration = 0.0;  // µs; > 0 defers attaching nodes until they close
    std::size_t max_depth = 0;  // 0: no limit
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::unordered_set<PyObject*> hidden;  // code objects never recorded
    std::vector<py::object> hidden_refs;
    std::uint64_t generation = 0;    // unique per run; 0 until started
    std::vector<PyObject*> threads;  // ThreadObj, strong
    std::unordered_map<CKey, CInfo, CKeyHash> c_names;
    std::size_t pending_c_keys = 0;

    ~Tracer() { release_threads(); }

    bool module_kept(const std::string& module) const {
        auto matches = [&](const std::string& prefix) {
            return module.compare(0, prefix.size(), prefix) == 0 &&
                   (module.size() == prefix.size() || module[prefix.size()] == '.' ||
                    prefix.back() == '.');
        };
        if (!include.empty()) {
            bool any = false;
            for (const auto& p : include) {
                if (matches(p)) {
                    any = true;
                    break;
                }
            }
            if (!any) {
                return false;
            }
        }
        for (const auto& p : exclude) {
            if (matches(p)) {
                return false;
            }
        }
        return true;
    }

    static bool own_module(const std::string& module) noexcept {
        return module.compare(0, 5, "orvel") == 0 &&
               (module.size() == 5 || module[5] == '.');
    }

    // Whether a call of `info` is recorded, given the thread's state, for the
    // profile function (the frame hook runs the tool's own code as busy). A
    // call that is not may change the thread's `opaque` while it runs: the
    // tool's own code sets it, a hidden frame (which runs the program) clears
    // it.
    bool records(CodeInfo& info, ThreadState& st) const noexcept {
        if (!info.keep) {
            if (info.opaque || info.hidden) {
                st.opaque = info.opaque;
            }
            return false;
        }
        return !st.opaque && (stats == nullptr || stats->enabled) &&
               (max_depth == 0 || st.tree->stk.size() <= max_depth);
    }

    // `globals` are the frame's, read only at the code object's first call;
    // without them a code object seen for the first time gives null.
    CodeInfo* code_info(PyCodeObject* code, PyObject* globals) {
        void* extra = nullptr;
        if (cpython::code_get_extra(reinterpret_cast<PyObject*>(code), code_extra_index,
                                    &extra) != 0) {
            PyErr_Clear();
            return nullptr;
        }
        auto* info = static_cast<CodeInfo*>(extra);
        if (info == nullptr) {
            if (globals == nullptr) {
                return nullptr;
            }
            info = new CodeInfo();
            PyObject* mod = globals && PyDict_Check(globals)
                                ? PyDict_GetItemString(globals, "__name__")
                                : nullptr;
            // The module's own text decides the filters; the node takes the
            // name rule.
            info->module = utf8_or(mod, "?");
            info->name =
                Name(record::node_name_utf8(mod, "?") + "." +
                     record::node_name_utf8(cpython::code_qualname(code), "?"));
            info->coroutine = (cpython::code_flags(code) & kCoroutineFlags) != 0;
            info->generator = (cpython::code_flags(code) &
                               (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR)) != 0;
            if (cpython::code_set_extra(reinterpret_cast<PyObject*>(code),
                                        code_extra_index, info) != 0) {
                PyErr_Clear();
                delete info;
                return nullptr;
            }
        }
        if (info->generation != generation) {
            info->generation = generation;
            info->hidden = hidden.count(reinterpret_cast<PyObject*>(code)) != 0;
            info->opaque = !info->hidden && own_module(info->module);
            info->keep = !info->hidden && !info->opaque && module_kept(info->module);
        }
        return info;
    }

    const CInfo& c_info(PyObject* func) {
        CKey key{nullptr, Py_TYPE(func)};
        PyObject* self = nullptr;
        if (PyCFunction_Check(func)) {
            key.def = cpython::cfunction_def(func);
            self = cpython::cfunction_self(func);
            key.type = self ? Py_TYPE(self) : nullptr;
        }
        auto it = c_names.find(key);
        if (it != c_names.end()) {
            return it->second;
        }
        std::string module = "builtins";
        std::string name;
        if (key.def != nullptr) {
            std::string owner;
            if (self == nullptr || PyModule_Check(self)) {
                PyObject* m = cpython::cfunction_module(func);
                if (m != nullptr && PyUnicode_Check(m)) {
                    module = utf8_or(m, "?");
                } else if (m != nullptr && PyModule_Check(m)) {
                    PyObject* n = PyModule_GetNameObject(m);
                    module = utf8_or(n, "?");
                    Py_XDECREF(n);
                    PyErr_Clear();
                } else if (self != nullptr) {
                    PyObject* n = PyModule_GetNameObject(self);
                    module = n ? utf8_or(n, "?") : "builtins";
                    Py_XDECREF(n);
                    PyErr_Clear();
                }
                owner = module;
            } else {
                const char* tp = PyType_Check(self)
                                     ? reinterpret_cast<PyTypeObject*>(self)->tp_name
                                     : Py_TYPE(self)->tp_name;
                owner = tp;
                const auto dot = owner.rfind('.');
                if (dot != std::string::npos) {
                    module = owner.substr(0, dot);
                }
            }
            name = owner + "." + key.def->ml_name;
        } else {
            name = std::string("builtins.") + Py_TYPE(func)->tp_name;
        }
        CInfo info{Name(record::without_commas(name)),
                   !own_module(module) && module_kept(module)};
        return c_names.emplace(key, std::move(info)).first->second;
    }

    // Under the frame hook, whether `ts` (the calling thread) is a new thread
    // about to run its Thread.run: threading installs our thread hook as the
    // profile function just before it calls run(), so the frame evaluated now
    // is run's. The hook steps aside and the thread records from this frame.
    bool thread_starts(PyThreadState* ts) {
        PyObject* const hook = cpython::thread_profile_obj(ts);
        if (hook == nullptr || !PyMethod_Check(hook) ||
            PyMethod_GET_SELF(hook) != self_ptr) {
            return false;
        }
        PyEval_SetProfile(nullptr, nullptr);
        ready_threads.insert(cpython::thread_id(ts));
        return true;
    }

    ThreadObj* new_thread(Py_tracefunc prev_func, PyObject* prev_obj, PyObject* self);
    ThreadState* frame_thread();
    CodeInfo* frame_code_info(cpython::Frame* f);
    void install_everywhere(py::object self);
    void start(py::object self);
    void stop();
    void release_threads() {
        for (PyObject* t : threads) {
            auto* st = reinterpret_cast<ThreadObj*>(t)->state;
            st->tracer = nullptr;
            Py_DECREF(t);
        }
        threads.clear();
    }
};

// Asks the provider for the tree of the calling thread at the thread's first
// event, so that the recorder makes it in the right thread.
bool ThreadState::ready() {
    if (tree != nullptr) {
        return true;
    }
    if (failed || busy || tracer == nullptr) {
        return false;
    }
    Tracer* t = tracer;
    busy = true;
    PyObject* got = PyObject_CallNoArgs(t->provider.ptr());
    busy = false;
    if (tracer == nullptr || tree != nullptr) {  // stopped meanwhile
        Py_XDECREF(got);
        return tree != nullptr && tracer != nullptr;
    }
    if (!take_tree(got)) {
        PyErr_WriteUnraisable(t->provider.ptr());
        failed = true;
        return false;
    }
    return true;
}

// The Tree inside what the provider returned; null for None and for anything
// that is not a Tree.
Tree* tree_in(const py::object& obj) noexcept {
    try {
        return py::cast<Tree*>(obj);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Takes the provider's result (a new reference, or null with an error set) as
// this thread's tree; false with an error set when it is not a tree.
bool ThreadState::take_tree(PyObject* got) {
    if (got == nullptr) {
        return false;
    }
    auto obj = py::reinterpret_steal<py::object>(got);
    Tree* const t = tree_in(obj);
    if (t == nullptr || t->stk.empty()) {
        PyErr_SetString(PyExc_TypeError,
                        "the tree provider must return an _orvel.Tree with a root");
        return false;
    }
    tree = t;
    tree_obj_tree = t;
    tree_obj = std::move(obj);
    return true;
}

void ThreadState::open(const Name& name, Entry& e) {
    const double now = tracer->clock.now_us();
    if (tracer->min_duration > 0.0) {
        // Attached to its parent only when it closes long enough.
        tree->stk.push_back(make_node(name, now, 0.0, py::object()));
    } else {
        tree->discover_named(name, now, py::handle());
    }
    e.node = tree->stk.back().get();
}

void ThreadState::close(Node* node, double end) {
    auto& stk = tree->stk;
    if (stk.size() < 2) {
        return;
    }
    if (stk.back().get() != node) {
        // Something opened on this tree inside the call is still open: close it
        // with the call, so the stack stays nested.
        std::size_t i = stk.size();
        while (i > 1 && stk[i - 1].get() != node) {
            --i;
        }
        if (i <= 1) {
            return;  // already closed by someone else
        }
        while (stk.back().get() != node) {
            close(stk.back().get(), end);
        }
    }
    const CloseRule rule{Drop::never, tracer != nullptr ? tracer->min_duration : 0.0};
    if (!tree->close_top(end, rule) || tracer == nullptr) {
        return;
    }
    if (stk.size() != 1) {
        if (tracer->nested_sink) {
            hand_over(node);
        }
        return;
    }
    if (tracer->sink) {
        hand_over(node);
    } else if (tracer->top_level) {
        const NodePtr& parent = stk.back();
        if (!parent->nodes.empty() &&
            parent->nodes[parent->nodes.size() - 1].get() == node) {
            PyObject* r = nullptr;
            // The callback's own frames are not the program's: not recorded,
            // and no top-level close of theirs calls back again.
            const bool was_busy = busy;
            busy = true;
            try {
                py::object n = py::cast(parent->nodes[parent->nodes.size() - 1]);
                r = PyObject_CallFunctionObjArgs(tracer->top_level.ptr(), n.ptr(),
                                                 tree_obj_for(tree).ptr(), nullptr);
            } catch (py::error_already_set& err) {
                err.restore();
            }
            busy = was_busy;
            if (r == nullptr) {
                PyErr_WriteUnraisable(tracer->top_level.ptr());
            }
            Py_XDECREF(r);
        }
    }
}

// Gives the closed `node`, the last child of the open node on top of the
// stack, to the recorder's sink, which takes it out of the tree.
void ThreadState::hand_over(Node* node) {
    // Whatever the sink calls in Python (a new track, a full block written) is
    // not the program's.
    const bool was_busy = busy;
    busy = true;
    const py::object t = tree_obj_for(tree);
    if (sink_hand_over(tracer->sink.ptr(), tracer->stream, *tree->stk.back(),
                       NodePtr(node), t.ptr()) < 0) {
        if (tracer->stream == nullptr && tracer->recorder) {
            ++reinterpret_cast<RecorderObject*>(tracer->recorder.ptr())->sink_failures;
        }
        PyErr_WriteUnraisable(tracer->sink.ptr());
    }
    busy = was_busy;
}

// A coroutine resumed by something that is not itself a coroutine (the event
// loop's task step) starts an interval in the tree of the task it belongs to.
bool ThreadState::switch_tree(bool nested, Entry& e) {
    if (nested) {
        return true;
    }
    Tracer* t = tracer;
    if (busy) {
        return true;
    }
    busy = true;
    PyObject* got = PyObject_CallNoArgs(t->provider.ptr());
    busy = false;
    if (tracer == nullptr) {  // stopped while the provider ran
        Py_XDECREF(got);
        return false;
    }
    if (got == nullptr) {
        PyErr_WriteUnraisable(t->provider.ptr());
        return true;
    }
    auto obj = py::reinterpret_steal<py::object>(got);
    Tree* const next = tree_in(obj);
    if (next == nullptr && !obj.is_none()) {
        PyErr_SetString(PyExc_TypeError,
                        "the tree provider must return an _orvel.Tree");
        PyErr_WriteUnraisable(t->provider.ptr());
        return true;
    }
    if (next != nullptr && next != tree) {
        if (next != tree_obj_tree) {
            held.emplace(next, std::move(obj));
        }
        e.prev_tree = tree;
        tree = next;
    }
    return true;
}

// True when the frame was resumed by another coroutine (an await inside one
// task), false when something else resumed it (the event loop).
bool coroutine_caller(PyFrameObject* frame) {
    PyFrameObject* back = PyFrame_GetBack(frame);
    if (back == nullptr) {
        return false;
    }
    PyCodeObject* bcode = PyFrame_GetCode(back);
    const bool nested = (cpython::code_flags(bcode) & kCoroutineFlags) != 0;
    Py_DECREF(bcode);
    Py_DECREF(back);
    return nested;
}

void ThreadState::on_call(PyFrameObject* frame) {
    if (!ready()) {
        return;
    }
    Entry e{nullptr, nullptr, reinterpret_cast<PyObject*>(frame), false, opaque};
    PyCodeObject* code = PyFrame_GetCode(frame);
    Py_DECREF(code);  // the frame holds it
    Tracer* t = tracer;
    CodeInfo* info = t->code_info(code, nullptr);
    if (info == nullptr) {
        PyObject* globals = PyFrame_GetGlobals(frame);
        info = t->code_info(code, globals);
        Py_XDECREF(globals);
    }
    if (info != nullptr) {
        if (info->coroutine && !switch_tree(coroutine_caller(frame), e)) {
            return;
        }
        if (t->records(*info, *this)) {
            try {
                open(info->name, e);
            } catch (const std::exception&) {
                e.node = nullptr;
            }
        }
    }
    shadow.push_back(e);
}

void ThreadState::on_c_call(PyFrameObject* frame, PyObject* func) {
    if (!ready()) {
        return;
    }
    Entry e{nullptr, nullptr, reinterpret_cast<PyObject*>(frame), true, opaque};
    Tracer* t = tracer;
    try {
        const CInfo& info = t->c_info(func);
        if (info.keep && !opaque && (t->stats == nullptr || t->stats->enabled) &&
            (t->max_depth == 0 || tree->stk.size() <= t->max_depth)) {
            open(info.name, e);
        }
    } catch (const std::exception&) {
        e.node = nullptr;
    }
    shadow.push_back(e);
}

// Closes the innermost call, at `end` or (when negative) now.
void ThreadState::pop_at(double end) {
    if (shadow.empty()) {
        return;  // a call that began before tracing did
    }
    const Entry e = shadow.back();
    shadow.pop_back();
    opaque = e.was_opaque;
    if (e.node != nullptr) {
        close(e.node, end < 0.0 ? tracer->clock.now_us() : end);
    }
    if (e.prev_tree != nullptr) {
        tree = e.prev_tree;
    }
}

// Closes every call still open at `end`. On the stopping thread, the C calls
// made by the frame that stops the tracer (the stop itself) are dropped.
void ThreadState::close_all(double end, PyObject* stopping_frame) {
    while (!shadow.empty() && stopping_frame != nullptr && shadow.back().c_call &&
           shadow.back().frame == stopping_frame) {
        const Entry e = shadow.back();
        shadow.pop_back();
        opaque = e.was_opaque;
        if (e.node != nullptr && tree->stk.size() > 1 &&
            tree->stk.back().get() == e.node) {
            NodePtr n = std::move(tree->stk.back());
            tree->stk.pop_back();
            if (tracer->min_duration <= 0.0) {
                tree->stk.back()->nodes.remove_if(
                    [&](const NodePtr& c) { return c.get() == e.node; });
                --tree->count;
            }
        }
        if (e.prev_tree != nullptr) {
            tree = e.prev_tree;
        }
    }
    while (!shadow.empty()) {
        pop_at(end);
    }
}

ThreadObj* Tracer::new_thread(Py_tracefunc prev_func, PyObject* prev_obj,
                              PyObject* self) {
    auto* obj = PyObject_New(ThreadObj, thread_type);
    if (obj == nullptr) {
        throw py::error_already_set();
    }
    obj->state = new ThreadState();
    ThreadState* st = obj->state;
    st->tracer = this;
    st->tracer_obj = self;
    Py_INCREF(self);
    st->prev_func = prev_func;
    st->prev_obj = prev_obj;
    Py_XINCREF(prev_obj);
    st->self_obj = obj;
    threads.push_back(reinterpret_cast<PyObject*>(obj));  // the list owns this ref
    return obj;
}

// Every thread that exists now gets its own state; its tree is asked for at
// its first event, in that thread.
void Tracer::install_everywhere(py::object self) {
    PyThreadState* me = PyThreadState_Get();
    PyInterpreterState* interp = PyThreadState_GetInterpreter(me);
    for (PyThreadState* ts = PyInterpreterState_ThreadHead(interp); ts != nullptr;
         ts = PyThreadState_Next(ts)) {
        ThreadObj* obj = new_thread(cpython::thread_profile_func(ts),
                                    cpython::thread_profile_obj(ts), self.ptr());
        obj->state->thread = cpython::thread_ident(ts);
        if (cpython::set_thread_profile(ts, profile_fn,
                                        reinterpret_cast<PyObject*>(obj)) != 0) {
            throw py::error_already_set();
        }
    }
}

PyObject* eval_hook(PyThreadState* ts, cpython::Frame* f, int throwflag);

void Tracer::start(py::object self) {
    if (active != nullptr) {
        throw std::runtime_error("a call tracer is already running");
    }
    if (generation != 0) {
        throw std::runtime_error("this tracer has already run; make a new one");
    }
    // The calling thread's tree is asked for before anything is installed,
    // so that a failing provider fails the start and runs untraced.
    PyObject* got = PyObject_CallNoArgs(provider.ptr());
    if (got == nullptr) {
        throw py::error_already_set();
    }
    if (active != nullptr) {
        Py_DECREF(got);
        throw std::runtime_error("a call tracer is already running");
    }
    generation = ++generations;
    active = this;
    self_ptr = self.ptr();
    try {
        if (frame_hook) {
            ThreadState* mine = frame_thread();
            if (!mine->take_tree(got)) {
                throw py::error_already_set();
            }
            PyInterpreterState* it = PyInterpreterState_Get();
            for (PyThreadState* ts = PyInterpreterState_ThreadHead(it); ts != nullptr;
                 ts = PyThreadState_Next(ts)) {
                ready_threads.insert(cpython::thread_id(ts));
            }
            PyInterpreterState* interp = PyInterpreterState_Get();
            prev_eval = cpython::eval_frame_hook(interp);
            cpython::set_eval_frame_hook(interp, eval_hook);
            return;
        }
        install_everywhere(self);
        PyThreadState* me = PyThreadState_Get();
        auto* mine = reinterpret_cast<ThreadObj*>(cpython::thread_profile_obj(me));
        if (!mine->state->take_tree(got)) {
            throw py::error_already_set();
        }
    } catch (...) {
        stop();
        throw;
    }
}

void Tracer::stop() {
    if (active != this) {
        throw std::runtime_error("the call tracer is not running");
    }
    PyThreadState* me = PyThreadState_Get();
    PyInterpreterState* interp = PyThreadState_GetInterpreter(me);
    if (frame_hook && prev_eval != nullptr) {
        if (cpython::eval_frame_hook(interp) == eval_hook) {
            cpython::set_eval_frame_hook(interp, prev_eval);
        }
        prev_eval = nullptr;
    }
    for (PyThreadState* ts = PyInterpreterState_ThreadHead(interp);
         !frame_hook && ts != nullptr; ts = PyThreadState_Next(ts)) {
        PyObject* const obj = cpython::thread_profile_obj(ts);
        if (cpython::thread_profile_func(ts) != profile_fn || obj == nullptr ||
            Py_TYPE(obj) != thread_type) {
            continue;  // replaced by the traced code: left as it is
        }
        ThreadState* st = reinterpret_cast<ThreadObj*>(obj)->state;
        if (st->tracer != this) {
            continue;
        }
        // Holds the previous object across the switch, which drops ours.
        PyObject* prev = st->prev_obj;
        Py_XINCREF(prev);
        if (cpython::set_thread_profile(ts, st->prev_func, prev) != 0) {
            PyErr_Clear();
        }
        Py_XDECREF(prev);
    }
    // No longer active while the open calls close: the top-level callback's
    // frames are not recorded by the frame hook.
    active = nullptr;
    const double end = clock.now_us();
    const unsigned long me_id = PyThread_get_thread_ident();
    PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    for (PyObject* t : threads) {
        ThreadState* st = reinterpret_cast<ThreadObj*>(t)->state;
        if (st->tree != nullptr) {
            st->close_all(end, st->thread == me_id ? frame : nullptr);
        }
        st->tracer = nullptr;
    }
    self_ptr = nullptr;
    release_threads();
}

// Read twice per call: initial-exec makes each read a single load (the module
// is loaded by dlopen, but two words fit the static TLS reserve).
__attribute__((tls_model("initial-exec"))) thread_local ThreadState* tls_state =
    nullptr;
__attribute__((tls_model("initial-exec"))) thread_local std::uint64_t tls_generation =
    0;

// The lowest address the frame hook lets a call start at on this thread (the
// stack grows down): room is left for the C work of the deepest Python call,
// a quarter of a small thread's stack. 0 when the bounds are unknown.
std::uintptr_t stack_guard_of_this_thread() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 0;
    }
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr) {
        return 0;
    }
    constexpr std::size_t kRoom = std::size_t{256} << 10;
    return reinterpret_cast<std::uintptr_t>(low) + std::min(kRoom, size / 4);
}

// The calling thread's state under the frame hook, made at its first frame.
ThreadState* Tracer::frame_thread() {
    if (tls_generation == generation && tls_state != nullptr) {
        return tls_state;
    }
    ThreadObj* obj = new_thread(nullptr, nullptr, self_ptr);
    obj->state->thread = PyThread_get_thread_ident();
    obj->state->stack_guard = stack_guard_of_this_thread();
    tls_state = obj->state;
    tls_generation = generation;
    return tls_state;
}

CodeInfo* Tracer::frame_code_info(cpython::Frame* f) {
    PyObject* code = reinterpret_cast<PyObject*>(cpython::frame_code(f));
    void* extra = nullptr;
    if (cpython::code_get_extra(code, code_extra_index, &extra) == 0 &&
        extra != nullptr) {
        auto* info = static_cast<CodeInfo*>(extra);
        if (info->generation == generation) {
            return info;
        }
    }
    // First sight of this code (or of this run): may run into errors of its
    // own, so the frame's pending exception (a throw into a generator) is
    // kept aside.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    CodeInfo* info = code_info(cpython::frame_code(f), cpython::frame_globals(f));
    PyErr_Restore(type, value, tb);
    return info;
}

// The stack pointer, read without taking a local's address (under
// AddressSanitizer a local may live on a fake stack on the heap) and without
// making the caller keep a frame pointer.
inline std::uintptr_t stack_pointer() noexcept {
    std::uintptr_t sp = 0;
#if defined(__x86_64__)
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    __asm__ volatile("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
}

// Fails a call the way the interpreter fails one past its recursion limit:
// the frame never runs and its caller clears it.
[[gnu::cold, gnu::noinline]] PyObject* out_of_stack() {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded (the call tracer's frame "
                    "hook has used up the C stack)");
    return nullptr;
}

// Wraps the evaluation of every Python frame while the frame hook runs: a
// call is the evaluation, each resumption of a generator or coroutine one more.
PyObject* eval_hook(PyThreadState* ts, cpython::Frame* f, int throwflag) {
    Tracer* t = active;
    if (t == nullptr) {
        return cpython::eval_frame_default(ts, f, throwflag);
    }
    if (cpython::thread_tracing(ts)) {
        // Inside a trace or profile function (a debugger's, coverage's): not
        // the program's own calls, as the profile function would not see them.
        return (t->prev_eval ? t->prev_eval : cpython::eval_frame_default)(ts, f,
                                                                           throwflag);
    }
    const cpython::FrameEval next =
        t->prev_eval ? t->prev_eval : cpython::eval_frame_default;
    ThreadState* st = nullptr;
    try {
        st = t->frame_thread();
    } catch (...) {
        PyErr_Clear();
        return next(ts, f, throwflag);
    }
    if (stack_pointer() < st->stack_guard) {
        return out_of_stack();
    }
    if (st->busy) {
        return next(ts, f, throwflag);  // the provider's own frames
    }
    if (st->tree == nullptr) {
        if (t->ready_threads.count(cpython::thread_id(ts)) == 0 &&
            !t->thread_starts(ts)) {
            return next(ts, f, throwflag);  // a thread still starting up
        }
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        const bool ok = st->ready();
        PyErr_Restore(type, value, tb);
        if (!ok || active != t) {
            return next(ts, f, throwflag);
        }
    }
    Entry e{nullptr, nullptr, nullptr, false, false};
    CodeInfo* info = t->frame_code_info(f);
    if (info != nullptr && info->generator && cpython::frame_not_started(f)) {
        // Calling a generator function runs its frame up to RETURN_GENERATOR,
        // which only makes the generator: the profile function sees no call
        // there either.
        return next(ts, f, throwflag);
    }
    const std::uint64_t gen = t->generation;
    if (info != nullptr && info->opaque) {
        // The tool's own code: it and all it calls run as the provider does.
        st->busy = true;
        PyObject* result = next(ts, f, throwflag);
        if (active == t && t->generation == gen && tls_generation == gen) {
            st->busy = false;
        }
        return result;
    }
    if (info != nullptr) {
        if (info->coroutine) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            const bool ok = st->switch_tree_frame(f, e);
            PyErr_Restore(type, value, tb);
            if (!ok || active != t) {
                return next(ts, f, throwflag);
            }
        }
        if (info->keep && (t->stats == nullptr || t->stats->enabled) &&
            (t->max_depth == 0 || st->tree->stk.size() <= t->max_depth)) {
            try {
                st->open(info->name, e);
            } catch (...) {
                e.node = nullptr;
            }
        }
    }
    st->shadow.push_back(e);
    PyObject* result = next(ts, f, throwflag);
    // The tracer may have stopped (and another started) while the frame ran:
    // then its calls were closed at the stop and this state is gone.
    if (active == t && t->generation == gen && tls_generation == gen &&
        !st->shadow.empty()) {
        if (t->top_level) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            st->pop_at(-1.0);
            PyErr_Restore(type, value, tb);
        } else {
            st->pop_at(-1.0);
        }
    }
    return result;
}

int profile_fn(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    ThreadState* st = reinterpret_cast<ThreadObj*>(obj)->state;
    if (st->tracer == nullptr) {
        return 0;
    }
    switch (what) {
        case PyTrace_CALL:
            st->on_call(frame);
            break;
        case PyTrace_RETURN:
            st->on_return();
            break;
        case PyTrace_C_CALL:
            if (st->tracer->c_calls) {
                st->on_c_call(frame, arg);
            }
            break;
        case PyTrace_C_RETURN:
        case PyTrace_C_EXCEPTION:
            if (st->tracer->c_calls) {
                st->on_return();
            }
            break;
        default:
            break;
    }
    return 0;
}

void thread_dealloc(PyObject* self) {
    ThreadState* st = reinterpret_cast<ThreadObj*>(self)->state;
    Py_XDECREF(st->tracer_obj);
    Py_XDECREF(st->prev_obj);
    delete st;
    PyObject_Free(self);
}

// Dispatches one event given the Python way, (frame, event, arg).
int dispatch(ThreadState* st, PyObject* frame, PyObject* event, PyObject* arg) {
    if (st->tracer == nullptr || !PyFrame_Check(frame) || !PyUnicode_Check(event)) {
        return 0;
    }
    const std::string ev = utf8_or(event, "?");
    auto* f = reinterpret_cast<PyFrameObject*>(frame);
    const int what = ev == "call"          ? PyTrace_CALL
                     : ev == "return"      ? PyTrace_RETURN
                     : ev == "c_call"      ? PyTrace_C_CALL
                     : ev == "c_return"    ? PyTrace_C_RETURN
                     : ev == "c_exception" ? PyTrace_C_EXCEPTION
                                           : -1;
    if (what < 0) {
        return 0;
    }
    return profile_fn(reinterpret_cast<PyObject*>(st->self_obj), f, what, arg);
}

// Called by the interpreter when the traced code hands this object back to
// sys.setprofile (after saving it with sys.getprofile): the tracer takes over
// again in this thread.
PyObject* thread_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* frame = nullptr;
    PyObject* event = nullptr;
    PyObject* arg = nullptr;
    if (kwargs != nullptr ||
        !PyArg_UnpackTuple(args, "profile", 3, 3, &frame, &event, &arg)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "expected (frame, event, arg)");
        }
        return nullptr;
    }
    ThreadState* st = reinterpret_cast<ThreadObj*>(self)->state;
    if (st->tracer != nullptr && st->thread == PyThread_get_thread_ident()) {
        PyEval_SetProfile(profile_fn, self);
        dispatch(st, frame, event, arg);
    } else if (st->tracer == nullptr) {
        PyEval_SetProfile(nullptr, nullptr);  // a stopped tracer steps aside
    }
    Py_RETURN_NONE;
}

}  // namespace

void register_trace(py::module_& m) {
    if (code_extra_index < 0) {
        code_extra_index = cpython::code_extra_index(free_code_info);
        if (code_extra_index < 0) {
            throw py::error_already_set();
        }
    }
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(thread_dealloc)},
        {Py_tp_call, reinterpret_cast<void*>(thread_call)},
        {Py_tp_doc, const_cast<char*>("The call tracer's state for one thread.")},
        {0, nullptr}};
    static PyType_Spec type_spec = {"orvel._native.ThreadTrace", sizeof(ThreadObj), 0,
                                    Py_TPFLAGS_DEFAULT, slots};
    thread_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (thread_type == nullptr) {
        throw py::error_already_set();
    }
    m.add_object("ThreadTrace", reinterpret_cast<PyObject*>(thread_type));

    py::class_<Tracer>(m, "Tracer", R"doc(
The native call tracer. `provider()` returns the _orvel.Tree of the calling
thread or asyncio task; it is called once per thread and at each resumption of a
task's coroutine. Use orvel.profile() rather than this class.)doc")
        .def(
            py::init([](py::object provider,
                        std::pair<std::int64_t, std::int64_t> anchor, py::object stats,
                        bool c_calls, double min_duration, std::size_t max_depth,
                        std::vector<std::string> include,
                        std::vector<std::string> exclude, py::list hidden,
                        py::object top_level, bool frame_hook, py::object sink,
                        py::object recorder, bool nested_sink) {
                if (!PyCallable_Check(provider.ptr())) {
                    throw py::type_error("provider must be callable");
                }
                if (!top_level.is_none() && !PyCallable_Check(top_level.ptr())) {
                    throw py::type_error("top_level must be callable or None");
                }
                if (!(min_duration >= 0.0)) {
                    throw std::invalid_argument("min_duration must be >= 0");
                }
                auto t = std::make_unique<Tracer>();
                t->provider = std::move(provider);
                t->clock.epoch_ns = anchor.first;
                t->clock.mono_ns = anchor.second;
                if (!stats.is_none()) {
                    t->stats = py::cast<ForestStats*>(stats);
                    t->stats_obj = std::move(stats);
                }
                t->c_calls = c_calls;
                if (frame_hook && c_calls) {
                    throw std::invalid_argument("the frame hook sees no C calls");
                }
                t->frame_hook = frame_hook;
                t->min_duration = min_duration;
                t->max_depth = max_depth;
                t->include = std::move(include);
                t->exclude = std::move(exclude);
                for (auto h : hidden) {
                    t->hidden.insert(h.ptr());
                    t->hidden_refs.push_back(py::reinterpret_borrow<py::object>(h));
                }
                if (!top_level.is_none()) {
                    t->top_level = std::move(top_level);
                }
                if (!sink.is_none()) {
                    if (!PyCallable_Check(sink.ptr())) {
                        throw py::type_error("sink must be callable or None");
                    }
                    t->stream = stream_sink_of(sink.ptr());
                    t->sink = std::move(sink);
                    t->nested_sink = nested_sink;
                }
                if (!recorder.is_none()) {
                    if (!PyObject_TypeCheck(recorder.ptr(), &record::RecorderType)) {
                        throw py::type_error("recorder must be a RecorderBase or None");
                    }
                    t->recorder = std::move(recorder);
                }
                return t;
            }),
            py::arg("provider"), py::arg("anchor"), py::arg("stats") = py::none(),
            py::arg("c_calls") = false, py::arg("min_duration") = 0.0,
            py::arg("max_depth") = 0, py::arg("include") = std::vector<std::string>(),
            py::arg("exclude") = std::vector<std::string>(),
            py::arg("hidden") = py::list(), py::arg("top_level") = py::none(),
            py::arg("frame_hook") = false, py::arg("sink") = py::none(),
            py::arg("recorder") = py::none(), py::arg("nested_sink") = false)
        .def(
            "start", [](py::object self) { self.cast<Tracer&>().start(self); },
            "Starts tracing every thread; RuntimeError if a tracer already runs.")
        .def("stop", &Tracer::stop,
             "Stops tracing: closes every open call now and restores each thread's "
             "previous profile function; RuntimeError if this tracer is not running.")
        .def_property_readonly("running", [](const Tracer& t) { return active == &t; })
        .def(
            "thread_hook",
            [](py::object self, py::object frame, py::object event, py::object arg) {
                // threading's profile hook: the first event of a new thread.
                Tracer& t = self.cast<Tracer&>();
                if (active != &t || t.frame_hook) {
                    // The frame hook records a new thread from here on.
                    PyEval_SetProfile(nullptr, nullptr);
                    if (active == &t) {
                        t.ready_threads.insert(cpython::thread_id(PyThreadState_Get()));
                    }
                    return;
                }
                ThreadObj* obj = t.new_thread(nullptr, nullptr, self.ptr());
                obj->state->thread = PyThread_get_thread_ident();
                PyEval_SetProfile(profile_fn, reinterpret_cast<PyObject*>(obj));
                dispatch(obj->state, frame.ptr(), event.ptr(), arg.ptr());
            },
            py::arg("frame"), py::arg("event"), py::arg("arg"));
}

}  // namespace orvel::package
