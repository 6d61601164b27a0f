#include "stats/forest_stats.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

namespace orvel {

namespace {

// Wall-clock microseconds since the epoch, kept signed: a clock set before
// 1970 gives a negative value rather than a huge unsigned one.
std::int64_t wall_time_us() noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<std::int64_t>(ns / 1000);
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

ForestStats::ForestStats() : init_time_us(wall_time_us()) {}

// The file is read whole and as it is (NUL bytes and line ends included). A
// file that cannot be opened or read yields the empty template, not an error;
// the old template is kept only when the path itself is empty.
void ForestStats::load_tpl(const std::string& path) {
    if (path.empty()) {
        return;
    }
    std::string text;
    if (std::unique_ptr<std::FILE, FileCloser> file{std::fopen(path.c_str(), "r")}) {
        constexpr std::size_t kChunk = 65536;
        std::size_t used = 0;
        while (true) {
            text.resize(used + kChunk);
            const std::size_t got =
                std::fread(text.data() + used, 1, kChunk, file.get());
            used += got;
            if (got < kChunk) {
                break;
            }
        }
        text.resize(used);
    }
    orvel_tpl.swap(text);
}

}  // namespace orvel
