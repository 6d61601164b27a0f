// The recording clock of the package: microseconds since the recording's start
// as a double, read from the monotonic clock. The start's wall-clock time is
// kept beside it as integer nanoseconds since the Unix epoch, and exporters add
// it where a format carries wall time. A double counting µs from the start
// resolves far below a nanosecond for days (its step at 10^11 µs, a day and
// more, is 15 ps), where µs since the epoch would step by a quarter of a µs.
// Durations never go negative. Spans and the call tracer read the same clock.
//
// Every event reads the clock, and `clock_gettime` through the vDSO costs two
// to three times a bare time-stamp counter read on the machines measured. Where
// the kernel itself keeps time with the TSC (its clocksource is "tsc", which it
// only picks for an invariant counter that is in step on every CPU), the
// monotonic clock is instead extrapolated from the counter, one segment of at
// most kCheckMs at a time. Each segment starts at the system clock, or where
// the last one ended if that ran ahead of it, and its slope is the frequency
// measured over the whole run, bent by at most 5 % to meet the system clock at
// the segment's end. A read past a segment's end starts the next one, so after
// a spell without reads the clock is back on the system clock at once. The
// clock never steps back, and it follows CLOCK_MONOTONIC to within the drift
// of one segment (nanoseconds once the run is a second old).
// ORVEL_CLOCK=monotonic in the environment turns the counter off and reads
// `clock_gettime` on every event.
//
// The state is process-wide and is read and updated with the GIL held, as
// every recording path holds it.
#pragma once

#include <cstdint>
#include <ctime>

#if defined(__x86_64__) && defined(__GNUC__)
#include <x86intrin.h>
#define ORVEL_HAVE_TSC 1
#endif

namespace orvel::package {

namespace clock_detail {

inline std::int64_t system_monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Tsc {
    bool enabled = false;        // decided once, when the module loads
    std::uint64_t next = 0;      // counter value of the next checkpoint (0: every read)
    std::uint64_t tsc0 = 0;      // the last checkpoint ...
    double ns0 = 0.0;            // ... and the monotonic time given to it
    double ns_per_tick = 0.0;    // the slope until the next checkpoint
    std::uint64_t base_tsc = 0;  // the first reading pair, for the frequency
    std::int64_t base_ns = 0;
};

inline Tsc tsc;

// Decides whether the counter is used; called once, when the module loads.
void init_clock() noexcept;

// The slow path: the first reads (before a frequency is known) and a
// checkpoint. Returns the time for counter value `t`.
std::int64_t checkpoint(std::uint64_t t) noexcept;

}  // namespace clock_detail

// Whether the clock extrapolates the time-stamp counter (for tests and notes).
inline bool clock_uses_tsc() noexcept { return clock_detail::tsc.enabled; }

struct Clock {
    std::int64_t epoch_ns = 0;  // wall clock at the anchor, ns since the epoch
    std::int64_t mono_ns = 0;   // monotonic clock at the anchor: time 0

    static std::int64_t monotonic_ns() noexcept {
#ifdef ORVEL_HAVE_TSC
        clock_detail::Tsc& s = clock_detail::tsc;
        if (s.enabled) {
            const std::uint64_t t = __rdtsc();
            if (t < s.next && t >= s.tsc0) {
                return static_cast<std::int64_t>(
                    s.ns0 + static_cast<double>(t - s.tsc0) * s.ns_per_tick);
            }
            return clock_detail::checkpoint(t);
        }
#endif
        return clock_detail::system_monotonic_ns();
    }

    static Clock anchored() noexcept {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        Clock c;
        c.mono_ns = monotonic_ns();
        c.epoch_ns = static_cast<std::int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec;
        return c;
    }

    // A monotonic reading `ns` in µs since the anchor.
    double at(std::int64_t ns) const noexcept {
        return static_cast<double>(ns - mono_ns) / 1e3;
    }

    double now_us() const noexcept { return at(monotonic_ns()); }
};

}  // namespace orvel::package
