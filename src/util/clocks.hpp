#pragma once

#include <cstdint>

namespace orvel {

// Wall-clock time since the Unix epoch, truncated to the unit.
std::uint64_t time_s() noexcept;
std::uint64_t time_ms() noexcept;
std::uint64_t time_us() noexcept;

}  // namespace orvel
