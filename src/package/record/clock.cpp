#include "package/record/clock.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvel::package::clock_detail {

namespace {

// The first this many milliseconds are read from the system clock while the
// counter's frequency is measured; then a checkpoint every kCheckMs.
constexpr double kBaseMs = 2.0;
constexpr double kCheckMs = 20.0;
// How far a period's slope may depart from the measured frequency to come
// back to the system clock when it ran ahead: 5 % takes back 1 ms in 20 ms.
constexpr double kSlew = 0.05;

struct Pair {
    std::uint64_t tsc;
    std::int64_t ns;
};

// A counter value and the system clock read as close together as can be had:
// the counter on both sides of the system read, and the midpoint of the
// narrowest of a few tries (a try interrupted by the scheduler is wide).
Pair read_pair() noexcept {
    Pair best{0, 0};
    std::uint64_t width = ~std::uint64_t{0};
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t a = __rdtsc();
        const std::int64_t ns = system_monotonic_ns();
        const std::uint64_t b = __rdtsc();
        if (b >= a && b - a < width) {
            width = b - a;
            best = {a + (b - a) / 2, ns};
        }
    }
    if (width == ~std::uint64_t{0}) {  // the counter went back every time
        best = {__rdtsc(), system_monotonic_ns()};
    }
    return best;
}

bool kernel_keeps_time_with_tsc() noexcept {
    std::FILE* f = std::fopen(
        "/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
    if (f == nullptr) {
        return false;
    }
    char buf[32] = {};
    const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    return ok && std::strcmp(buf, "tsc\n") == 0;
}

}  // namespace

void init_clock() noexcept {
#ifdef ORVEL_HAVE_TSC
    const char* choice = std::getenv("ORVEL_CLOCK");
    if (choice != nullptr && std::strcmp(choice, "monotonic") == 0) {
        return;
    }
    if (!kernel_keeps_time_with_tsc()) {
        return;
    }
    const Pair p = read_pair();
    tsc.base_tsc = p.tsc;
    tsc.base_ns = p.ns;
    tsc.next = 0;
    tsc.ns_per_tick = 0.0;
    tsc.enabled = true;
#endif
}

std::int64_t checkpoint(std::uint64_t t) noexcept {
#ifdef ORVEL_HAVE_TSC
    Tsc& s = tsc;
    if (s.ns_per_tick != 0.0 && t < s.tsc0) {
        // The counter read before the last checkpoint: hold the clock there.
        return static_cast<std::int64_t>(s.ns0);
    }
    const Pair p = read_pair();
    const double base_ticks = static_cast<double>(p.tsc - s.base_tsc);
    const double base_ns = static_cast<double>(p.ns - s.base_ns);
    if (p.tsc <= s.base_tsc || base_ns <= 0.0) {
        // Nothing to measure a frequency on: the system clock while there is
        // no line yet, else the line where it was left.
        return s.ns_per_tick == 0.0 ? p.ns : static_cast<std::int64_t>(s.ns0);
    }
    if (s.ns_per_tick == 0.0 && base_ns < kBaseMs * 1e6) {
        return p.ns;  // still measuring: the system clock, read each time
    }
    const double f = base_ns / base_ticks;
    const double now = static_cast<double>(p.ns);
    const double period_ticks = kCheckMs * 1e6 / f;
    // Every read so far lies on the segment up to its end (a read past the
    // end comes here), so the new segment may start anywhere from that end
    // on: at the system clock, unless the segment ran ahead of it. After an
    // idle spell the clock is back on the system clock at once; the line is
    // never extrapolated past one period. The first segment starts at the
    // system clock.
    const double seg_end =
        s.ns_per_tick == 0.0
            ? now
            : s.ns0 + static_cast<double>(s.next - s.tsc0) * s.ns_per_tick;
    const double here = now > seg_end ? now : seg_end;
    // Aim to meet the system clock at the next checkpoint.
    const double slope = (now + kCheckMs * 1e6 - here) / period_ticks;
    s.ns_per_tick = std::clamp(slope, f * (1.0 - kSlew), f * (1.0 + kSlew));
    s.ns0 = here;
    s.tsc0 = p.tsc;
    s.next = p.tsc + static_cast<std::uint64_t>(period_ticks);
    return static_cast<std::int64_t>(here);
#else
    (void)t;
    return system_monotonic_ns();
#endif
}

}  // namespace orvel::package::clock_detail
