// The streaming sinks' native side: each finished top-level subtree is written
// into a buffer that goes to the destination in large blocks, so that handing a
// span over costs a walk and some appends, and no Python call.
#pragma once

#include "util/pybind.hpp"

#include "core/node.hpp"

namespace orvel::package {

struct StreamSink;

// The native sink of `obj` when it is an orvel._native._StreamSink (the base of
// the export module's sinks), null otherwise. Valid while `obj` lives.
StreamSink* stream_sink_of(PyObject* obj) noexcept;

// Writes `node`, a finished top-level subtree of the _orvel.Tree `tree`, to the
// sink `self` (whose native side is `sink`). Returns -1 with the Python error
// set when the node cannot be written or a block cannot be flushed (the block
// is kept and written again later). A sink that is closed, has given up
// writing or belongs to another process counts the node's spans instead; only
// a `direct` call (not a recording's hand-over) on a closed sink is an error.
// A span at the top of a lane (`lane`, its node, or null) goes on the lane's
// track, made the first time the lane is met. A `nested` hand-over may come
// from under open calls (the tree's stack): a format that streams those
// writes their begin events first and their end events when they close.
int stream_sink_feed(PyObject* self, StreamSink& sink, const Node& node, PyObject* tree,
                     bool direct, const Node* lane = nullptr,
                     bool nested = false) noexcept;

// The lane whose node is `lane` is gone: its track is forgotten, so that a
// later node at the same address starts a track of its own.
void stream_sink_forget_lane(StreamSink& sink, const Node* lane) noexcept;

// The one hand-over of a closed top-level node to a recording's sink, for
// spans and the tracer alike. `node` leaves `parent`'s children first,
// whether or not the sink takes it: a failing sink must not make the
// recording grow. Then a native streaming sink (`stream`, the native side of
// `sink`, or null) writes it without it becoming a Python object; any other
// sink is called as sink(node, tree). Returns -1 with the Python error set
// when the sink fails; the caller reports it without raising into the program.
int sink_hand_over(PyObject* sink, StreamSink* stream, Node& parent, NodePtr node,
                   PyObject* tree) noexcept;

// The _StreamSink type; called by register_export, after the one-shot writers.
void register_sinks(py::module_& m);

}  // namespace orvel::package
