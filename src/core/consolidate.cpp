#include "core/consolidate.hpp"

#include "core/virtual.hpp"

#include <cmath>
#include <stdexcept>

namespace orvel {

NodePtr consolidate(NodePtr node) {
    // Brent's cycle check on the walk down single virtual children: a node
    // appended below itself must end in an error, not in an endless loop.
    const Node* mark = node.get();
    std::size_t steps = 0;
    std::size_t limit = 1;
    while (node && is_virtual(*node) && !node->nodes.empty()) {
        if (node->nodes.size() == 1 && is_virtual(*node->nodes.front())) {
            node = node->nodes.front();
            if (node.get() == mark) {
                throw std::invalid_argument(
                    "cannot consolidate: the virtual nodes form a cycle");
            }
            if (++steps == limit) {
                mark = node.get();
                steps = 0;
                limit *= 2;
            }
            continue;
        }
        double s = node->start;
        double e = node->end;
        for (const auto& c : node->nodes) {
            // An infinite running bound counts as not yet set.
            if (std::isinf(s) || s > c->start) {
                s = c->start;
            }
            if (std::isinf(e) || c->end > e) {
                e = c->end;
            }
            node->start = s;
            node->end = e;
        }
        break;
    }
    return node;
}

NodePtr create_tmp_node() { return make_node("", 0.0, 0.0, py::object()); }

TreePtr create_tmp_tree() {
    return std::make_shared<Tree>("", py::dict(), true, 1024, 1e-07);
}

}  // namespace orvel
