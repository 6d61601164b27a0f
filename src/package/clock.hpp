// The recording clock of the package: microseconds since the Unix epoch as a
// double, read from the monotonic clock and anchored to the wall clock once per
// recording, so that durations never go negative and keep sub-microsecond
// precision. Spans and the call tracer read the same clock.
#pragma once

#include <cstdint>
#include <ctime>

namespace orvel::package {

struct Clock {
    double wall_us = 0.0;      // wall clock at the anchor, µs since the epoch
    std::int64_t mono_ns = 0;  // monotonic clock at the anchor

    static std::int64_t monotonic_ns() noexcept {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    static Clock anchored() noexcept {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        Clock c;
        c.mono_ns = monotonic_ns();
        c.wall_us = static_cast<double>(wall.tv_sec) * 1e6 +
                    static_cast<double>(wall.tv_nsec) / 1e3;
        return c;
    }

    double now_us() const noexcept {
        return wall_us + static_cast<double>(monotonic_ns() - mono_ns) / 1e3;
    }
};

}  // namespace orvel::package
