// The native state of one recording (orvel.Recorder's base type) and of the
// lanes it records into. A lane is one thread's or one asyncio task's stack of
// open spans: its own _orvel.Tree, whose stack starts at the lane's base node.
// A thread that records without an inherited context gets a top-level tree
// (base = that tree's root); a task or a thread that inherited a context in
// which a lane was open gets a node of its own under the span open there
// (base = that node) and a private tree for its stack.
//
// Also what the files of the recording wing (lane, span, traced, recorder)
// share with one another.
#pragma once

#include "util/pybind.hpp"

#include "core/node.hpp"
#include "core/tree.hpp"
#include "package/export/sink.hpp"
#include "package/record/clock.hpp"
#include "stats/forest_stats.hpp"

#include <cstdint>
#include <string_view>

namespace orvel::package {

struct RecorderObject;

struct LaneObject {
    PyObject_HEAD TreePtr tree;  // the stack lives in tree->stk, bottom = base
    NodePtr base;                // top tree's root, or this task's own node
    NodePtr parent;              // the node `base` hangs under (null for a top lane)
    PyObject* owner;             // weak reference to the context the lane belongs to
    PyObject* top;               // the top-level _orvel.Tree this lane records into
    RecorderObject* rec;         // borrowed; null once the recorder is gone
    LaneObject* prev;            // the recorder's other live lanes
    LaneObject* next;
    // While a traced generator runs in this lane's context, the generator's
    // own lane, which the spans opened meanwhile go to (borrowed: set and
    // restored around each resume).
    LaneObject* redirect;
    // A spot (rec.wrap()): (name, extra) of the lanes made from it; such a
    // lane belongs to no context and only marks where its lanes go, its
    // stack holding that one node.
    PyObject* meta;
    // The top-level tree `top` holds (null for a top lane, whose tree it is),
    // and how many levels of it lie above this lane's base, so that its depth
    // counts the lanes' stacks too.
    Tree* top_tree;
    std::size_t depth_off;
    bool sink_level;  // children of base closing go to the recorder's sink
    bool grows;       // base is a task node whose extent follows its children
};

// A recorder's lanes are reached through a context variable and a table of
// threads that both go with the recorder: the variable is taken from a pool
// and handed back when the recorder goes, so that contexts and threads that
// outlive many recorders hold one entry per recorder alive at once, not one
// per recorder ever made; the recorder's lanes are emptied then, so that an
// entry still left in a context holds none of its recording.
struct RecorderObject {
    PyObject_HEAD Clock clock;
    PyObject* var;         // ContextVar: the lane of the current context
    PyObject* stats_obj;   // the _orvel.ForestStats object
    ForestStats* stats;    // inside stats_obj
    PyObject* sink;        // callable(node, tree) or null
    StreamSink* stream;    // the native side of `sink` when it has one, else null
    PyObject* tops;        // list of the threads' top-level lanes, in order
    PyObject* threads;     // dict: thread token => that thread's top-level lane
    LaneObject* lanes;     // every live lane, through LaneObject::next
    double overhead_ns;    // time measured inside the recorder
    std::uint64_t events;  // events so far, for sampling the overhead
    int mode;
    double zin_threshold;
    // Spans a plain callable sink failed to take, for Recorder.close().
    std::uint64_t sink_failures;
};

namespace record {

extern PyTypeObject RecorderType;

// False with a RuntimeError when the recorder's __init__ did not run.
bool rec_ready(RecorderObject* r);

// A context variable for a new recorder's lanes (a new reference), from the
// pool when one is free; and back to the pool (the reference is stolen).
PyObject* take_lane_var();
void give_back_lane_var(PyObject* var) noexcept;

// Empties every lane of a recorder that is going and unlinks them, so that
// what contexts still hold of them is bare and never taken for the lanes of
// the next recorder to use the same variable.
void release_lanes(RecorderObject* rec) noexcept;

// A lane for a traced generator (a new reference): its base is a new node
// named `name` with `extra` (a dict, stolen; or null) opened at `start` under
// the node open now in `under`'s stack. Its stack is reached only through
// LaneObject::redirect while the generator runs.
LaneObject* generator_lane(RecorderObject* rec, LaneObject* under, PyObject* name,
                           PyObject* extra, double start);

// Marks, in the current context, where each lane made from it later goes: under
// the span open now (rec.wrap()). `meta` is the (name, extra) they take.
int bind_spot(RecorderObject* rec, PyObject* meta);

// Recorder.span(name, /, **attrs), which makes a span (span.cpp).
PyObject* rec_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames);

// A copy of `tree` under `tid` that shares its nodes and open stack.
TreePtr renamed(const TreePtr& tree, std::string_view tid);

// Readies a static type and adds it to the module as `name`.
void add_type(py::module_& m, PyTypeObject& type, const char* name);

void register_lanes(py::module_& m);   // lane.cpp: Lane
void register_spans(py::module_& m);   // span.cpp: Done, Span
void register_traced(py::module_& m);  // traced.cpp: Traced
void register_saved(py::module_& m);   // saved_writer.cpp: write_tree, write_node

}  // namespace record

}  // namespace orvel::package
