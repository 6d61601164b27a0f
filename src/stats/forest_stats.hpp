#pragma once

#include <cstdint>
#include <string>

namespace orvel {

// A statistics record: counters, switches, creation time and a template.
struct ForestStats {
    std::int64_t init_time_us;
    std::int64_t dio_bytes_r = 0;
    std::int64_t dio_bytes_w = 0;
    std::int64_t sio_bytes_r = 0;
    std::int64_t sio_bytes_w = 0;
    std::int64_t nio_bytes_r = 0;
    std::int64_t nio_bytes_w = 0;
    std::int64_t overhead_us = 0;
    bool enabled = false;
    bool attach_timestamp = false;
    std::string orvel_tpl;
    bool fast_fail = false;

    ForestStats();

    // Replaces the template with the whole content of the file at `path`
    // (an empty path keeps it; an unreadable file leaves it empty).
    void load_tpl(const std::string& path);
};

}  // namespace orvel
