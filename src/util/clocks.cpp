/*
 * Each reader samples the system clock once in nanoseconds and divides, so later calls can return
 * smaller values if the clock is set back.
 */
#include "util/clocks.hpp"

#include <chrono>

namespace orvel {

namespace {

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::uint64_t time_s() noexcept {
    return static_cast<std::uint64_t>(now_ns() / 1000000000);
}
std::uint64_t time_ms() noexcept {
    // Integer division drops the remainder: 1999999 ns gives 1.
    return static_cast<std::uint64_t>(now_ns() / 1000000);
}
std::uint64_t time_us() noexcept { return static_cast<std::uint64_t>(now_ns() / 1000); }

}  // namespace orvel
