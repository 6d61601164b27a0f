// Registration entry points, one per bind_*.cpp, called by module.cpp in the
// order in which the names appear in the module.
#pragma once

#include "util/pybind.hpp"

#include "core/node.hpp"
#include "core/tree.hpp"
#include "stats/forest_stats.hpp"

namespace orvel {

using StatsClass = py::class_<ForestStats>;
using TreeClass = py::class_<Tree, TreePtr>;
using NodeClass = py::class_<Node, NodePtr>;

void bind_stats(StatsClass& cls);
void bind_tree(TreeClass& cls);
void bind_node(NodeClass& cls);
void bind_functions(py::module_& m);
// copyreg reducers for pickle and copy; call after the classes are bound.
void register_reducers(py::module_& m);

}  // namespace orvel
