// Placeholder until this subsystem is built.
#include "stats/forest_stats.hpp"

#include <stdexcept>

namespace orvel {

ForestStats::ForestStats() : init_time_us(0) {}
void ForestStats::load_tpl(const std::string&) { throw std::logic_error("not built yet"); }

}  // namespace orvel
