#include "util/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

namespace orvel {

namespace {

constexpr std::string_view kIdAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The minimal standard generator (Park and Miller): x' = 16807 x mod (2^31 - 1).
constexpr std::uint64_t kModulus = 2147483647;
constexpr std::uint64_t kMultiplier = 16807;

// Uniform 0..61 from outputs 1..2147483646: x - 1 is cut into 62 buckets of
// `kScale` values and the incomplete tail at and above `kPast` is drawn again.
// This is the rejection rule of libstdc++'s uniform_int_distribution for this
// generator, written out so that the sequence does not depend on the library.
constexpr std::uint32_t kScale = (kModulus - 2) / kIdAlphabet.size();
constexpr std::uint32_t kPast = kScale * kIdAlphabet.size();
static_assert(kScale == 34636832 && kPast == 2147483584);

// a * x mod (2^31 - 1) for a, x in 1 .. 2^31 - 2. Both factors are nonzero
// modulo the prime, so the result is never 0 and one subtraction suffices.
constexpr std::uint32_t mulmod(std::uint64_t a, std::uint64_t x) noexcept {
    const std::uint64_t p = a * x;
    std::uint64_t r = (p & kModulus) + (p >> 31);
    if (r >= kModulus) {
        r -= kModulus;
    }
    return static_cast<std::uint32_t>(r);
}

// a, a^2, ..., a^kLanes modulo 2^31 - 1: output n + k is a^k times output n.
constexpr std::size_t kLanes = 8;
constexpr std::array<std::uint32_t, kLanes> kLaneMultipliers = [] {
    std::array<std::uint32_t, kLanes> out{};
    std::uint64_t m = 1;
    for (auto& v : out) {
        m = mulmod(kMultiplier, m);
        v = static_cast<std::uint32_t>(m);
    }
    return out;
}();

std::string make_prefix() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) == nullptr && gmtime_r(&now, &tm) == nullptr) {
        return {};
    }
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%d%d", tm.tm_mon + 1, tm.tm_mday);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Fixed when the library is loaded; a process that runs past midnight keeps it.
const std::string g_prefix = make_prefix();

// Placeholder entries of "0"s; the first call fills the pool before any is used.
std::vector<std::array<char, kUuidEntryLen>> g_pool = [] {
    std::array<char, kUuidEntryLen> zeros{};
    zeros.fill('0');
    return std::vector<std::array<char, kUuidEntryLen>>(kUuidPoolSize, zeros);
}();

std::size_t g_cursor = 0;

std::random_device& random_device() {
    static std::random_device device;
    return device;
}

// The generator state, which is also its last output. Seeded by one draw from
// the random device on first use; if that draw throws, the static stays
// uninitialised and the next call tries again.
std::uint32_t& generator_state() {
    static std::uint32_t state = [] {
        const std::uint32_t seed =
            static_cast<std::uint32_t>(random_device()() % kModulus);
        return seed == 0 ? 1u : seed;
    }();
    return state;
}

// A forked child starts with its parent's pool and generator state, so it
// would hand out the very identifiers its parent hands out. The child handler
// only marks the pool: the next identifier drawn in the child refills it from
// a generator reseeded with fresh entropy.
bool g_reseed_in_child = false;

void after_fork_in_child() noexcept { g_reseed_in_child = true; }

const int g_atfork_registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

// A seed in 1 .. 2^31 - 2 from the kernel (getrandom, else /dev/urandom),
// else from the random device.
std::uint32_t fresh_seed() {
    std::uint32_t raw = 0;
    bool got = getrandom(&raw, sizeof raw, 0) == static_cast<ssize_t>(sizeof raw);
    if (!got) {
        if (std::FILE* f = std::fopen("/dev/urandom", "rb")) {
            got = std::fread(&raw, sizeof raw, 1, f) == 1;
            std::fclose(f);
        }
    }
    if (!got) {
        raw = static_cast<std::uint32_t>(random_device()());
    }
    const std::uint32_t seed = static_cast<std::uint32_t>(raw % kModulus);
    return seed == 0 ? 1u : seed;
}

// Draws 102400 x 16 characters in pool order. The generator is stepped in
// kLanes independent chains (output n + kLanes from output n), so the chain of
// dependent multiplications is kLanes times shorter; outputs are consumed in
// sequence order, and the state left behind is the last output consumed, so
// the next fill continues exactly where this one stopped. A chunk without a
// rejected output (all but about one in 34000 chunks) is mapped in a plain loop.
void fill_pool() {
    std::uint32_t& state = generator_state();
    char* out = g_pool.front().data();
    std::size_t need = kUuidPoolSize * kUuidEntryLen;
    constexpr std::size_t kChunk = 1024;
    std::array<std::uint32_t, kChunk> raw;
    std::uint32_t x = state;
    for (;;) {
        for (std::size_t i = 0; i < kLanes; ++i) {
            raw[i] = mulmod(kLaneMultipliers[i], x);
        }
        for (std::size_t i = kLanes; i < kChunk; ++i) {
            raw[i] = mulmod(kLaneMultipliers[kLanes - 1], raw[i - kLanes]);
        }
        const std::size_t n = need < kChunk ? need : kChunk;
        bool rejected = false;
        for (std::size_t i = 0; i < n; ++i) {
            rejected |= raw[i] - 1 >= kPast;
        }
        if (!rejected) {
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = kIdAlphabet[(raw[i] - 1) / kScale];
            }
            out += n;
            need -= n;
            if (need == 0) {
                state = raw[n - 1];
                return;
            }
        } else {
            for (std::size_t i = 0; i < kChunk; ++i) {
                const std::uint32_t v = raw[i] - 1;
                if (v < kPast) {
                    *out++ = kIdAlphabet[v / kScale];
                    if (--need == 0) {
                        state = raw[i];
                        return;
                    }
                }
            }
        }
        x = raw[kChunk - 1];
    }
}

}  // namespace

std::string_view uuid_prefix() noexcept { return g_prefix; }

const char* uuid_next_entry() {
    if (g_reseed_in_child) {
        generator_state() = fresh_seed();
        g_reseed_in_child = false;
        g_cursor = 0;
    }
    std::size_t i = g_cursor;
    if (i == 0) {
        fill_pool();
    } else if (i == kUuidPoolSize - 1) {
        // The last entry is generated but never handed out.
        g_cursor = 0;
        fill_pool();
        i = 0;
    }
    g_cursor = i + 1;
    return g_pool[i].data();
}

std::string uuid() {
    const char* entry = uuid_next_entry();
    std::string out;
    out.reserve(g_prefix.size() + kUuidEntryLen);
    out.append(g_prefix).append(entry, kUuidEntryLen);
    return out;
}

}  // namespace orvel
