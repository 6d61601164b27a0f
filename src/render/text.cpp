/*
 * Builds the short one-line texts that describe a node or a tree, with names and ids ending at
 * their first NUL because they are passed as C strings.
 */
#include "render/text.hpp"

#include "render/format.hpp"

namespace orvel {

namespace {

// A node without a dict yet counts as having an empty one.
long dict_size(const py::object& d) noexcept {
    return d ? static_cast<long>(PyDict_Size(d.ptr())) : 0L;
}

}  // namespace

std::string node_text(const Node& node) {
    const double span = node.span();
    // Tested before the children, so an inner node whose span is zero also gets this short form,
    // without its counts.
    if (span == 0) {
        return format_string("[\xF0\x9F\x94\xB5 n=%s]", node.name.c_str());
    }
    if (node.nodes.empty()) {
        // The arguments are variadic, so the zero child count must be a long to match %ld.
        return format_string("[\xF0\x9F\x8D\x81 n=%s,s=%.2f,e=%.2f,x=%ld,c=%ld]",
                             node.name.c_str(), node.start, node.end,
                             dict_size(node.extra), 0L);
    }
    return format_string("[\xF0\x9F\x9F\xA2 n=%s,s=%.2f,e=%.2f,x=%ld,c=%ld]",
                         node.name.c_str(), node.start, node.end, dict_size(node.extra),
                         static_cast<long>(node.nodes.size()));
}

std::string tree_text(const Tree& tree) {
    return format_string(
        "(\xF0\x9F\x8C\xB3 id=%s,c=%d,x=%d,d=%d,m=%d,o=%d)", tree.tid.c_str(),
        tree.count, static_cast<int>(PyDict_Size(tree.extra.ptr())),
        static_cast<int>(tree.depth), tree.mode, tree.monotonic ? 1 : 0);
}

}  // namespace orvel
