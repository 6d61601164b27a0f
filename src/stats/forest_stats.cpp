#include "util/pybind.hpp"

#include "stats/forest_stats.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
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
//
// A path with a NUL byte is refused (ValueError), as open() refuses it. The
// file is opened and read without the GIL (a FIFO may block, a device may
// never end); an interrupt (KeyboardInterrupt) stops the read, checked at
// least every 64 MiB read.
void ForestStats::load_tpl(const std::string& path) {
    if (path.empty()) {
        return;
    }
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument("embedded null byte");
    }
    std::string text;
    bool interrupted = false;
    {
        py::gil_scoped_release unlocked;
        std::unique_ptr<std::FILE, FileCloser> file;
        for (;;) {
            errno = 0;
            file.reset(std::fopen(path.c_str(), "r"));
            if (file || errno != EINTR) {
                break;
            }
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                break;
            }
        }
        if (file) {
            constexpr std::size_t kChunk = 65536;
            constexpr std::size_t kCheckEvery = std::size_t{64} << 20;
            std::size_t used = 0;
            std::size_t next_check = kCheckEvery;
            while (true) {
                text.resize(used + kChunk);
                const std::size_t got =
                    std::fread(text.data() + used, 1, kChunk, file.get());
                used += got;
                const bool stopped = got < kChunk;
                if (stopped || used >= next_check) {
                    next_check = used + kCheckEvery;
                    py::gil_scoped_acquire locked;
                    if (PyErr_CheckSignals() != 0) {
                        interrupted = true;
                        break;
                    }
                }
                if (stopped) {
                    if (std::ferror(file.get()) && errno == EINTR) {
                        std::clearerr(file.get());
                        continue;  // a signal whose handler did not raise
                    }
                    break;
                }
            }
            text.resize(used);
        }
    }
    if (interrupted) {
        throw py::error_already_set();
    }
    orvel_tpl.swap(text);
}

}  // namespace orvel
