// Records that lose nothing: the node and tree records as the plain writers
// write them, except that what their text cannot hold (a name with a
// delimiter in it, a dict whose str() does not read back as itself) is
// written blank and reported to a sink, to travel beside the text.
#pragma once

#include "core/node.hpp"
#include "core/tree.hpp"
#include "pickle/text_buffer.hpp"

#include <cstddef>
#include <limits>
#include <string_view>

namespace orvel {

// Whether str() of `extra`, a dict or null, reads back from a record as an
// equal dict of the same types all the way down.
bool plain_extra(PyObject* extra);

// Whether the node reader gives `name` back as written: it ends a name at
// '[', ']' and '$' and splits the fields at ','.
bool name_fits_record(std::string_view name) noexcept;

// The same for a tree's tid, which the header reader ends at ',' and '^'.
bool tid_fits_record(std::string_view tid) noexcept;

struct RecordSink {
    // Every node the writer reaches, in record order (0 for the first),
    // before its dict is written: whether its name and its dict were left
    // out of the text.
    virtual void reached(std::size_t index, const Node& node, bool name_aside,
                         bool extra_aside) = 0;
    // Called between nodes once the text holds `flush_at` bytes or more; the
    // sink takes the text and leaves `out` empty.
    virtual void flush(TextBuffer& out) = 0;

protected:
    ~RecordSink() = default;
};

constexpr std::size_t kNoFlush = std::numeric_limits<std::size_t>::max();

// Appends the node section of `node` and its descendants (nothing for a null
// node), with an explicit stack. A node that lies below itself is refused
// with std::invalid_argument, as the plain writer refuses it.
void append_section_aside(TextBuffer& out, const NodePtr& node, RecordSink& sink,
                          std::size_t flush_at = kNoFlush);

// Appends a tree record's header through "%n1*": the tid left blank when it
// does not fit, the tree's own dict written empty when `extra_aside`.
void append_tree_head(TextBuffer& out, const Tree& t, const py::object& extra,
                      bool extra_aside);

}  // namespace orvel
