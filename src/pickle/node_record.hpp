#pragma once

#include "core/node.hpp"
#include "pickle/text_buffer.hpp"

#include <string>
#include <string_view>

namespace orvel {

// "n1*" followed by the node section of `node` (nothing more for a null node).
py::str serialize_node_(const NodePtr& node);

// The node of an "n1*" record; null when the record holds no node section.
NodePtr deserialize_node_(const py::str& record);

// Appends the node section of `node` and all its descendants (nothing for a
// null node) as UTF-8, in one pass with an explicit stack. A structure in
// which a node lies below itself is refused with std::invalid_argument.
void append_node_section(TextBuffer& out, const NodePtr& node);

// Told of every node the writer reaches, in record order (0 for the first);
// `aside` decides whether the node's dict is written as an empty one.
struct NodeSink {
    virtual bool aside(std::size_t index, const Node& node,
                       const py::object& extra) = 0;

protected:
    ~NodeSink() = default;
};

// The same record, with the dicts `sink` sets aside written as empty ones.
void append_node_section(TextBuffer& out, const NodePtr& node, NodeSink& sink);

// Reads an "n1*" record given as UTF-8 (`ascii` when every byte is ASCII).
// Character positions in error messages are counted from `base`.
NodePtr read_node_record(std::string_view record, bool ascii, std::size_t base = 0);

}  // namespace orvel
