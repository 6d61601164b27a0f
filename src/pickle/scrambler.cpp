#include "pickle/scrambler.hpp"

#include "util/python.hpp"
#include "util/runtime.hpp"

#include <pthread.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace orvel {

namespace {

// ---------------------------------------------------------------------------
// Substitution table

struct Substitution {
    std::string_view token;  // ASCII, one or two characters
    std::string_view emoji;  // one character outside the BMP, four UTF-8 bytes
};

// Ordered by token, byte-wise; both directions walk it in this order.
constexpr std::array<Substitution, 4> kTable{{
    {"0", "\xF0\x9F\x90\x9F"},   // U+1F41F FISH
    {"5", "\xF0\x9F\x90\xA0"},   // U+1F420 TROPICAL FISH
    {"8", "\xF0\x9F\x90\xA1"},   // U+1F421 BLOWFISH
    {"==", "\xF0\x9F\xA6\x88"},  // U+1F988 SHARK
}};

constexpr bool tokens_share_no_byte() {
    for (std::size_t a = 0; a < kTable.size(); ++a) {
        for (std::size_t b = 0; b < kTable.size(); ++b) {
            if (a == b) {
                continue;
            }
            for (const char x : kTable[a].token) {
                for (const char y : kTable[b].token) {
                    if (x == y) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

constexpr bool tokens_ascending() {
    for (std::size_t i = 1; i < kTable.size(); ++i) {
        if (!(kTable[i - 1].token < kTable[i].token)) {
            return false;
        }
    }
    return true;
}

constexpr bool emoji_are_distinct_four_byte_characters() {
    for (std::size_t a = 0; a < kTable.size(); ++a) {
        const auto& e = kTable[a];
        if (e.emoji.size() != 4 || static_cast<unsigned char>(e.emoji[0]) != 0xF0 ||
            e.token.empty() || e.token.size() > 4) {
            return false;
        }
        for (std::size_t b = 0; b < a; ++b) {
            if (kTable[b].emoji == e.emoji) {
                return false;
            }
        }
    }
    return true;
}

// With no byte shared between tokens, replacing the tokens one after the other
// in table order gives the same text as one left-to-right pass that replaces
// whichever token starts at each position; the passes below rely on it.
static_assert(emoji_are_distinct_four_byte_characters(),
              "emoji must be distinct four-byte UTF-8 characters");
static_assert(tokens_share_no_byte(), "substitution tokens must share no byte");
static_assert(tokens_ascending(), "substitution table must be ordered by token");

constexpr int kNoEntry = -1;

// For each byte, the table entry whose token starts with it.
constexpr std::array<int, 256> make_token_index() {
    std::array<int, 256> index{};
    for (auto& i : index) {
        i = kNoEntry;
    }
    for (std::size_t e = 0; e < kTable.size(); ++e) {
        index[static_cast<unsigned char>(kTable[e].token[0])] = static_cast<int>(e);
    }
    return index;
}
constexpr std::array<int, 256> kTokenIndex = make_token_index();

// ---------------------------------------------------------------------------
// Base64

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char flip_case(unsigned char c) noexcept {
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
               ? static_cast<unsigned char>(c ^ 0x20)
               : c;
}

// The standard alphabet with every letter's case flipped: encoding with it
// equals encoding and then flipping the case, in one pass.
constexpr std::array<unsigned char, 64> make_flipped_alphabet() {
    std::array<unsigned char, 64> a{};
    for (std::size_t i = 0; i < 64; ++i) {
        a[i] = flip_case(static_cast<unsigned char>(kAlphabet[i]));
    }
    return a;
}
constexpr std::array<unsigned char, 64> kFlippedAlphabet = make_flipped_alphabet();

// Alphabet position of each byte, 64 for every other byte except "=", which
// counts as 0 wherever it stands.
constexpr std::array<std::uint32_t, 256> make_decode_table() {
    std::array<std::uint32_t, 256> t{};
    for (auto& v : t) {
        v = 64;
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    t[static_cast<unsigned char>('=')] = 0;
    return t;
}
constexpr std::array<std::uint32_t, 256> kDecode = make_decode_table();

// Branch-free, so that runs of plain text are flipped many bytes at a time.
inline void flip_copy(const char* from, std::size_t n, char* to) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(from[i]);
        const auto lower = static_cast<unsigned char>(c | 0x20);
        const auto letter = static_cast<unsigned char>(
            static_cast<unsigned char>(lower - 'a') < 26 ? 0x20 : 0);
        to[i] = static_cast<char>(c ^ letter);
    }
}

// Writes the 4 * ceil(m / 3) characters of p[0, m) to `o`.
void base64_encode_flipped(const unsigned char* p, std::size_t m, unsigned char* o) {
    std::size_t i = 0;
    for (; i + 3 <= m; i += 3) {
        const std::uint32_t v =
            (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        *o++ = kFlippedAlphabet[(v >> 18) & 63];
        *o++ = kFlippedAlphabet[(v >> 12) & 63];
        *o++ = kFlippedAlphabet[(v >> 6) & 63];
        *o++ = kFlippedAlphabet[v & 63];
    }
    if (m - i == 1) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16;
        *o++ = kFlippedAlphabet[(v >> 18) & 63];
        *o++ = kFlippedAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (m - i == 2) {
        const std::uint32_t v =
            (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        *o++ = kFlippedAlphabet[(v >> 18) & 63];
        *o++ = kFlippedAlphabet[(v >> 12) & 63];
        *o++ = kFlippedAlphabet[(v >> 6) & 63];
        *o++ = '=';
    }
}

// ---------------------------------------------------------------------------
// zlib

// zlib counts input in 32-bit units; longer inputs are fed in slices.
constexpr std::size_t kMaxSlice = UINT_MAX;

std::string zlib_error(const char* what, int code, const char* msg) {
    std::string text = what;
    text += std::to_string(code);
    text += ") ";
    if (msg != nullptr) {
        text += msg;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Recovering

// The decode table with a group's shift applied per position, so that a group
// of four characters costs four loads and three additions.
constexpr std::array<std::uint32_t, 256> shifted_decode_table(unsigned shift) {
    std::array<std::uint32_t, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = kDecode[i] << shift;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> kDecode18 = shifted_decode_table(18);
constexpr std::array<std::uint32_t, 256> kDecode12 = shifted_decode_table(12);
constexpr std::array<std::uint32_t, 256> kDecode6 = shifted_decode_table(6);

// The code point of a four-byte UTF-8 character.
constexpr Py_UCS4 code_point(std::string_view e) noexcept {
    const auto b = [e](std::size_t i) { return static_cast<Py_UCS4>(e[i]) & 0xFFu; };
    return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
           (b(3) & 0x3Fu);
}

constexpr std::array<Py_UCS4, kTable.size()> kEmojiCodePoints = [] {
    std::array<Py_UCS4, kTable.size()> cps{};
    for (std::size_t e = 0; e < kTable.size(); ++e) {
        cps[e] = code_point(kTable[e].emoji);
    }
    return cps;
}();

constexpr bool tokens_are_short_ascii() {
    for (const auto& entry : kTable) {
        if (entry.token.size() > 2) {
            return false;
        }
        for (const char c : entry.token) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                return false;
            }
        }
    }
    return true;
}
// The text of a str made of ASCII and table emoji is written straight from
// its code points, each giving one or two bytes.
static_assert(tokens_are_short_ascii(), "tokens must be ASCII, at most two bytes");

constexpr std::array<unsigned char, 128> kFlippedAscii = [] {
    std::array<unsigned char, 128> t{};
    for (std::size_t c = 0; c < t.size(); ++c) {
        t[c] = flip_case(static_cast<unsigned char>(c));
    }
    return t;
}();

std::string_view token_for(Py_UCS4 c) noexcept {
    for (std::size_t e = 0; e + 1 < kTable.size(); ++e) {
        if (kEmojiCodePoints[e] == c) {
            return kTable[e].token;
        }
    }
    return kTable.back().token;
}

// Scratch bytes on malloc: nothing is cleared before use, and growing a large
// block can move its pages rather than copy them.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(data_); }

    unsigned char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // At least n bytes, contents not kept.
    void fresh(std::size_t n) {
        if (n <= size_) {
            return;
        }
        release();
        data_ = static_cast<unsigned char*>(std::malloc(n));
        if (data_ == nullptr) {
            throw std::bad_alloc();
        }
        size_ = n;
    }

    // At least n bytes, contents kept.
    void grow(std::size_t n) {
        if (n <= size_) {
            return;
        }
        void* p = std::realloc(data_, n);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        data_ = static_cast<unsigned char*>(p);
        size_ = n;
    }

    void release() noexcept {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// What a recovery uses besides its result: the inflate stream, the Base64
// text (decoded in place) and the inflated bytes; scrambling uses the deflate
// stream and the same buffers. Each thread keeps one, so that a short text
// costs neither a zlib set-up nor an allocation.
struct RecoverState {
    z_stream zs{};
    bool stream_ready = false;
    z_stream deflater{};
    bool deflater_ready = false;
    bool busy = false;
    Scratch text;
    Scratch out;

    RecoverState() = default;
    RecoverState(const RecoverState&) = delete;
    RecoverState& operator=(const RecoverState&) = delete;
    ~RecoverState() {
        if (stream_ready) {
            inflateEnd(&zs);
        }
        if (deflater_ready) {
            deflateEnd(&deflater);
        }
    }
};

// A thread keeps buffers up to this size between calls.
constexpr std::size_t kKeptScratch = std::size_t{256} << 10;

// Per-thread states hang off a pthread key rather than a thread_local object:
// registering a thread_local's destructor allocates, and glibc aborts when
// that fails. The key is made at load; setting a low key never allocates.
struct StateKey {
    pthread_key_t key{};
    bool made = false;
};

void delete_state(void* state) noexcept { delete static_cast<RecoverState*>(state); }

const StateKey g_state_key = [] {
    StateKey k;
    k.made = pthread_key_create(&k.key, &delete_state) == 0;
    return k;
}();

// The calling thread's state, made on its first call; null if it cannot be.
RecoverState* thread_state() noexcept {
    if (!g_state_key.made) {
        return nullptr;
    }
    auto* state = static_cast<RecoverState*>(pthread_getspecific(g_state_key.key));
    if (state == nullptr) {
        std::unique_ptr<RecoverState> made(new (std::nothrow) RecoverState);
        if (made == nullptr || pthread_setspecific(g_state_key.key, made.get()) != 0) {
            return nullptr;
        }
        state = made.release();
    }
    return state;
}

// The thread's state for one call, or a state of the call's own when the
// thread's is in use (a signal handler run by a recovery's interrupt check
// may recover a text too) or could not be made.
class StateLease {
public:
    StateLease() {
        RecoverState* state = thread_state();
        if (state != nullptr && !state->busy) {
            shared_ = state;
            shared_->busy = true;
        } else {
            own_.emplace();
        }
    }
    StateLease(const StateLease&) = delete;
    StateLease& operator=(const StateLease&) = delete;
    ~StateLease() {
        if (shared_ != nullptr) {
            if (shared_->text.size() > kKeptScratch) {
                shared_->text.release();
            }
            if (shared_->out.size() > kKeptScratch) {
                shared_->out.release();
            }
            shared_->busy = false;
        }
    }

    RecoverState& get() noexcept { return shared_ != nullptr ? *shared_ : *own_; }

private:
    RecoverState* shared_ = nullptr;
    std::optional<RecoverState> own_;
};

// Rotating right by a third: byte q of the unscrambled text goes to q + k
// while q < L - k and to q - (L - k) after, k = L / 3. The writers below fill
// the first stretch (text[k, L)) and then the second (text[0, k)).

// Writes the Base64 text of an ASCII str: its own bytes, case-flipped.
std::size_t unscramble_ascii(const char* s, std::size_t n, Scratch& text) {
    text.fresh(n);
    char* out = reinterpret_cast<char*>(text.data());
    const std::size_t k = n / 3;
    flip_copy(s + (n - k), k, out);
    flip_copy(s, n - k, out + k);
    return n;
}

// Emits the flipped bytes of UCS-4 characters that are ASCII or table emoji.
class Ucs4Emitter {
public:
    Ucs4Emitter(const Py_UCS4* from, const Py_UCS4* to) noexcept : s_(from), end_(to) {}

    // Fills [dst, dst_end). A token cut by dst_end keeps its rest for the next
    // stretch.
    void fill(unsigned char* dst, unsigned char* const dst_end) noexcept {
        if (pending_ != 0 && dst != dst_end) {
            *dst++ = pending_;
            pending_ = 0;
        }
        while (dst != dst_end && s_ != end_) {
            // Every character gives at most two bytes.
            const std::size_t m = std::min(static_cast<std::size_t>(end_ - s_),
                                           static_cast<std::size_t>(dst_end - dst) / 2);
            if (m == 0) {
                const Py_UCS4 c = *s_++;
                if (c < 0x80) {
                    *dst++ = kFlippedAscii[c];
                } else {
                    const std::string_view token = token_for(c);
                    *dst++ = kFlippedAscii[static_cast<unsigned char>(token[0])];
                    if (token.size() == 2) {
                        pending_ = kFlippedAscii[static_cast<unsigned char>(token[1])];
                    }
                }
                continue;
            }
            dst = emit(s_, m, dst);
            s_ += m;
        }
    }

private:
    static unsigned char* emit(const Py_UCS4* s, std::size_t m,
                               unsigned char* dst) noexcept {
        for (std::size_t i = 0; i < m; ++i) {
            const Py_UCS4 c = s[i];
            if (c < 0x80) {
                *dst++ = kFlippedAscii[c];
                continue;
            }
            const std::string_view token = token_for(c);
            *dst++ = kFlippedAscii[static_cast<unsigned char>(token[0])];
            if (token.size() == 2) {
                *dst++ = kFlippedAscii[static_cast<unsigned char>(token[1])];
            }
        }
        return dst;
    }

    const Py_UCS4* s_;
    const Py_UCS4* const end_;
    unsigned char pending_ = 0;
};

// Writes the Base64 text of a UCS-4 str if it holds only ASCII characters and
// table emoji, the form every scrambled text takes; false for any other
// character, with nothing written.
bool unscramble_ucs4(const Py_UCS4* s, std::size_t n, Scratch& text,
                     std::size_t& length) {
    std::size_t longer = 0;
    bool foreign = false;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four characters at a time; the per-lane counts of longer tokens are
    // added up every 2^20 groups, before a lane could overflow.
    const __m128i below_ascii_end = _mm_set1_epi32(0x80);
    __m128i any_foreign = _mm_setzero_si128();
    while (n - i >= 4) {
        const std::size_t groups = std::min((n - i) / 4, std::size_t{1} << 20);
        __m128i extra = _mm_setzero_si128();
        for (std::size_t g = 0; g < groups; ++g, i += 4) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            __m128i emoji = _mm_setzero_si128();
            for (std::size_t e = 0; e < kTable.size(); ++e) {
                const __m128i hit = _mm_cmpeq_epi32(
                    c, _mm_set1_epi32(static_cast<int>(kEmojiCodePoints[e])));
                emoji = _mm_or_si128(emoji, hit);
                if (kTable[e].token.size() == 2) {
                    extra = _mm_sub_epi32(extra, hit);  // a hit is all ones, -1
                }
            }
            const __m128i ascii = _mm_cmplt_epi32(c, below_ascii_end);
            any_foreign = _mm_or_si128(
                any_foreign,
                _mm_andnot_si128(_mm_or_si128(ascii, emoji), _mm_set1_epi32(-1)));
        }
        alignas(16) std::uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), extra);
        longer += std::size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }
    foreign = _mm_movemask_epi8(any_foreign) != 0;
#endif
    for (; i < n; ++i) {
        const Py_UCS4 c = s[i];
        bool emoji = false;
        for (std::size_t e = 0; e < kTable.size(); ++e) {
            if (c == kEmojiCodePoints[e]) {
                emoji = true;
                longer += kTable[e].token.size() - 1;
            }
        }
        foreign |= c >= 0x80 && !emoji;
    }
    if (foreign) {
        return false;
    }
    const std::size_t len = n + longer;
    text.fresh(len);
    const std::size_t k = len / 3;
    Ucs4Emitter emitter(s, s + n);
    emitter.fill(text.data() + k, text.data() + len);
    emitter.fill(text.data(), text.data() + k);
    length = len;
    return true;
}

// Any other text goes by its UTF-8 bytes. Every emoji starts with the byte
// 0xF0 and, the bytes being valid UTF-8, no emoji can overlap another, so one
// pass equals the per-entry passes.
std::size_t unscramble_utf8(std::string_view utf8, Scratch& text) {
    const char* p = utf8.data();
    const char* const end = p + utf8.size();
    // Substituting back never lengthens the text.
    std::string flipped(utf8.size(), '\0');
    char* o = flipped.data();
    while (p != end) {
        const auto* lead = static_cast<const char*>(
            std::memchr(p, 0xF0, static_cast<std::size_t>(end - p)));
        const char* stop = lead == nullptr ? end : lead;
        flip_copy(p, static_cast<std::size_t>(stop - p), o);
        o += stop - p;
        p = stop;
        if (p == end) {
            break;
        }
        const Substitution* hit = nullptr;
        if (end - p >= 4) {
            for (const auto& entry : kTable) {
                if (std::memcmp(p, entry.emoji.data(), 4) == 0) {
                    hit = &entry;
                    break;
                }
            }
        }
        if (hit != nullptr) {
            flip_copy(hit->token.data(), hit->token.size(), o);
            o += hit->token.size();
            p += 4;
        } else {
            flip_copy(p, 1, o);
            ++o;
            ++p;
        }
    }
    const std::size_t len = static_cast<std::size_t>(o - flipped.data());
    const std::size_t k = len / 3;
    text.fresh(len);
    if (len != 0) {
        std::memcpy(text.data(), flipped.data() + (len - k), k);
        std::memcpy(text.data() + k, flipped.data(), len - k);
    }
    return len;
}

// Writes the Base64 text that `str` hides into `text`; returns its length.
std::size_t unscramble(PyObject* str, Scratch& text) {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    if (PyUnicode_IS_ASCII(str)) {
        return unscramble_ascii(static_cast<const char*>(PyUnicode_DATA(str)), n, text);
    }
    std::size_t len = 0;
    if (PyUnicode_KIND(str) == PyUnicode_4BYTE_KIND &&
        unscramble_ucs4(PyUnicode_4BYTE_DATA(str), n, text, len)) {
        return len;
    }
    return unscramble_utf8(utf8_view(str), text);
}

// Three bytes from the low 24 bits of `triple`, written as four: the fourth
// lands on input that is already read.
inline void store_triple(unsigned char* o, std::uint32_t triple) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const std::uint32_t v = __builtin_bswap32(triple << 8);
    std::memcpy(o, &v, sizeof v);
#else
    o[0] = static_cast<unsigned char>((triple >> 16) & 0xFF);
    o[1] = static_cast<unsigned char>((triple >> 8) & 0xFF);
    o[2] = static_cast<unsigned char>(triple & 0xFF);
#endif
}

// Decodes the Base64 text buf[0, len) into buf itself (three bytes out for
// four in, so writing never overtakes reading); returns the byte count. "="
// counts as 0 wherever it stands and any other byte outside the alphabet as
// 64, which simply flows into the sum: the decoder never rejects a byte.
std::size_t base64_decode_in_place(unsigned char* buf, std::size_t len) {
    if (len % 4 != 0) {
        throw std::runtime_error("Input data size is not a multiple of 4");
    }
    if (len == 0) {
        return 0;
    }
    std::size_t out_len = len / 4 * 3;
    if (buf[len - 1] == '=') {
        --out_len;
    }
    if (buf[len - 2] == '=') {
        --out_len;
    }
    const auto triple_at = [buf](std::size_t i) noexcept {
        // A plain sum: a 64 from a foreign byte carries into the next byte.
        return kDecode18[buf[i]] + kDecode12[buf[i + 1]] + kDecode6[buf[i + 2]] +
               kDecode[buf[i + 3]];
    };
    unsigned char* o = buf;
    // Every group but the last yields three whole bytes.
    const std::size_t last = len - 4;
    for (std::size_t i = 0; i < last; i += 4) {
        store_triple(o, triple_at(i));
        o += 3;
    }
    const std::uint32_t triple = triple_at(last);
    const unsigned char tail[3] = {static_cast<unsigned char>((triple >> 16) & 0xFF),
                                   static_cast<unsigned char>((triple >> 8) & 0xFF),
                                   static_cast<unsigned char>(triple & 0xFF)};
    std::memcpy(o, tail, out_len - static_cast<std::size_t>(o - buf));
    return out_len;
}

void begin_inflate(RecoverState& state) {
    if (state.stream_ready) {
        if (inflateReset(&state.zs) == Z_OK) {
            return;
        }
        inflateEnd(&state.zs);
        state.stream_ready = false;
    }
    state.zs = z_stream{};
    const int ret = inflateInit(&state.zs);
    if (ret == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (ret != Z_OK) {
        throw std::runtime_error("inflateInit failed while decompressing.");
    }
    state.stream_ready = true;
}

// Text usually inflates several times over; starting near that size saves
// most of the regrowth. Capacity not written is never touched.
constexpr std::size_t kGuessedRatio = 8;
constexpr std::size_t kFirstOutput = std::size_t{16} << 10;
constexpr std::size_t kGuessCap = std::size_t{64} << 20;

// Called without the GIL when `unlocked`: then pending signals are checked
// (with the GIL taken back for the check) every kSignalCheck bytes of output,
// so that an interrupt stops a text that inflates without end.
constexpr std::size_t kSignalCheck = std::size_t{64} << 20;

// The buffer size to go on with once `produced` bytes fill it, `consumed` of
// the n input bytes having made them: the rest of the input inflating at the
// same rate, with an eighth more to spare, so that a text regrows about once;
// at least half as much again, so that a bad guess still regrows geometrically.
std::size_t next_output_size(std::size_t produced, std::size_t consumed,
                             std::size_t n) {
    const double rate = static_cast<double>(produced) /
                        static_cast<double>(std::max<std::size_t>(consumed, 1));
    const double rest = static_cast<double>(n - consumed) * rate * 1.125;
    const double floor = static_cast<double>(produced) * 1.5 + 4096.0;
    const double size = std::max(static_cast<double>(produced) + rest, floor);
    if (size >= static_cast<double>(SIZE_MAX / 2)) {
        throw std::bad_alloc();
    }
    return static_cast<std::size_t>(size);
}

// Inflates in[0, n) into state.out straight, without a window to copy from;
// returns the byte count. Bytes after the end of the zlib stream are ignored.
std::size_t inflate_into(RecoverState& state, const unsigned char* in, std::size_t n,
                         bool unlocked) {
    begin_inflate(state);
    z_stream& zs = state.zs;
    Scratch& out = state.out;
    out.grow(
        std::max(kFirstOutput, std::min(n, kGuessCap / kGuessedRatio) * kGuessedRatio));

    auto* next = const_cast<unsigned char*>(in);
    std::size_t left = n;
    std::size_t produced = 0;
    std::size_t next_check = kSignalCheck;
    zs.avail_in = 0;
    int ret = Z_OK;
    do {
        if (zs.avail_in == 0 && left > 0) {
            const std::size_t slice = std::min(left, kMaxSlice);
            zs.next_in = next;
            zs.avail_in = static_cast<uInt>(slice);
            next += slice;
            left -= slice;
        }
        if (produced == out.size()) {
            out.grow(next_output_size(produced, n - left - zs.avail_in, n));
        }
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(std::min(out.size() - produced, kMaxSlice));
        ret = inflate(&zs, Z_NO_FLUSH);
        produced = static_cast<std::size_t>(zs.next_out - out.data());
        if (unlocked && produced >= next_check) {
            next_check = produced + kSignalCheck;
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
    } while (ret == Z_OK);

    if (ret == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (ret != Z_STREAM_END) {
        throw std::runtime_error(
            zlib_error("Exception during zlib decompression: (", ret, zs.msg));
    }
    return produced;
}

// The largest byte and the number of continuation bytes of a UTF-8 text. In
// valid UTF-8 the largest byte is the lead byte of the widest character, which
// gives the str's kind, and the characters are the bytes less the
// continuation bytes.
struct Utf8Shape {
    unsigned top = 0;
    std::size_t continuation = 0;
};

Utf8Shape measure_utf8(const unsigned char* p, std::size_t n) noexcept {
    Utf8Shape shape;
    unsigned char top = 0;
    // Blocks short enough for byte-wide counters, which vectorise well.
    constexpr std::size_t kBlock = 255;
    while (n != 0) {
        const std::size_t m = std::min(n, kBlock);
        unsigned char count = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const unsigned char b = p[i];
            top = b > top ? b : top;
            count = static_cast<unsigned char>(count + ((b & 0xC0) == 0x80 ? 1 : 0));
        }
        shape.continuation += count;
        p += m;
        n -= m;
    }
    shape.top = top;
    return shape;
}

inline bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// o[0, 8) = p[0, 8).
template <typename Out>
inline void widen8(const unsigned char* p, Out* o) noexcept {
#if defined(__SSE2__)
    if constexpr (sizeof(Out) > 1) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m128i words = _mm_unpacklo_epi8(bytes, zero);
        if constexpr (sizeof(Out) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), words);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                             _mm_unpacklo_epi16(words, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4),
                             _mm_unpackhi_epi16(words, zero));
        }
        return;
    }
#endif
    if constexpr (sizeof(Out) == 1) {
        std::memcpy(o, p, 8);
    } else {
        for (std::size_t j = 0; j < 8; ++j) {
            o[j] = static_cast<Out>(p[j]);
        }
    }
}

// Decodes valid UTF-8 (as Python's strict decoder accepts it) into exactly
// o_end - o characters; false, at the first fault, for anything else. Every
// accepted sequence is one lead byte and its continuation bytes, so the
// characters written never outnumber the bytes less the continuation bytes,
// which is what o_end - o is: single characters need no room check.
template <typename Out>
bool decode_utf8(const unsigned char* p, const unsigned char* const end, Out* o,
                 Out* const o_end) noexcept {
    constexpr Py_UCS4 kMax = sizeof(Out) == 1   ? 0xFF
                             : sizeof(Out) == 2 ? 0xFFFF
                                                : 0x10FFFF;
    while (p != end) {
        const unsigned char b0 = *p;
        if (b0 < 0x80) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            // Eight bytes widened at once; as many of them as lead the word
            // in ASCII are kept (at least this one), the rest rewritten later.
            if (end - p >= 8 && o_end - o >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, sizeof word);
                widen8(p, o);
                const std::uint64_t high = word & 0x8080808080808080ULL;
                const std::size_t ascii =
                    high == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(high)) / 8;
                p += ascii;
                o += ascii;
                continue;
            }
#endif
            *o++ = b0;
            ++p;
            continue;
        }
        const auto left = static_cast<std::size_t>(end - p);
        Py_UCS4 cp = 0;
        if (b0 < 0xE0) {
            // Below 0xC2: a continuation byte or the lead of an overlong form.
            if (b0 < 0xC2 || left < 2 || !is_continuation(p[1])) {
                return false;
            }
            cp = (Py_UCS4{b0} & 0x1Fu) << 6 | (Py_UCS4{p[1]} & 0x3Fu);
            p += 2;
        } else if (b0 < 0xF0) {
            if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2]) ||
                (b0 == 0xE0 && p[1] < 0xA0) || (b0 == 0xED && p[1] >= 0xA0)) {
                return false;  // also overlong forms and surrogates
            }
            cp = (Py_UCS4{b0} & 0x0Fu) << 12 | (Py_UCS4{p[1]} & 0x3Fu) << 6 |
                 (Py_UCS4{p[2]} & 0x3Fu);
            p += 3;
        } else {
            if (b0 > 0xF4 || left < 4 || !is_continuation(p[1]) ||
                !is_continuation(p[2]) || !is_continuation(p[3]) ||
                (b0 == 0xF0 && p[1] < 0x90) || (b0 == 0xF4 && p[1] >= 0x90)) {
                return false;  // also overlong forms and code points past U+10FFFF
            }
            cp = (Py_UCS4{b0} & 0x07u) << 18 | (Py_UCS4{p[1]} & 0x3Fu) << 12 |
                 (Py_UCS4{p[2]} & 0x3Fu) << 6 | (Py_UCS4{p[3]} & 0x3Fu);
            p += 4;
        }
        if (cp > kMax) {
            return false;
        }
        *o++ = static_cast<Out>(cp);
    }
    return o == o_end;
}

// Larger texts are decoded into their str without the GIL: the str is not
// yet shared, and no Python object is touched meanwhile.
constexpr std::size_t kUnlockDecodeFrom = std::size_t{16} << 20;

// The str of the UTF-8 bytes p[0, n), equal to what bytes.decode() makes,
// written in one pass into a str made at its final size and kind. Invalid
// bytes are left to the interpreter's decoder, which raises its exact
// UnicodeDecodeError.
py::str utf8_to_str(const unsigned char* p, std::size_t n, const Utf8Shape& shape) {
    const Py_UCS4 max_char = shape.top < 0x80   ? 0x7F
                             : shape.top < 0xC4 ? 0xFF
                             : shape.top < 0xF0 ? 0xFFFF
                                                : 0x10FFFF;
    const std::size_t length = n - shape.continuation;
    auto str = steal_or_throw<py::str>(
        PyUnicode_New(static_cast<Py_ssize_t>(length), max_char));
    PyObject* s = str.ptr();
    if (max_char == 0x7F) {
        if (n != 0) {
            std::memcpy(PyUnicode_1BYTE_DATA(s), p, n);
        }
        return str;
    }
    const auto decode = [&]() noexcept {
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND:
                return decode_utf8(p, p + n, PyUnicode_1BYTE_DATA(s),
                                   PyUnicode_1BYTE_DATA(s) + length);
            case PyUnicode_2BYTE_KIND:
                return decode_utf8(p, p + n, PyUnicode_2BYTE_DATA(s),
                                   PyUnicode_2BYTE_DATA(s) + length);
            default:
                return decode_utf8(p, p + n, PyUnicode_4BYTE_DATA(s),
                                   PyUnicode_4BYTE_DATA(s) + length);
        }
    };
    bool decoded = false;
    if (n >= kUnlockDecodeFrom) {
        py::gil_scoped_release unlocked;
        decoded = decode();
    } else {
        decoded = decode();
    }
    if (decoded) {
        return str;
    }
    return steal_or_throw<py::str>(PyUnicode_DecodeUTF8(
        reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(n), nullptr));
}

struct Recovered {
    std::size_t size = 0;
    Utf8Shape shape;
};

Recovered decode_and_inflate(RecoverState& state, std::size_t len, bool unlocked) {
    const std::size_t packed = base64_decode_in_place(state.text.data(), len);
    Recovered r;
    r.size = inflate_into(state, state.text.data(), packed, unlocked);
    r.shape = measure_utf8(state.out.data(), r.size);
    return r;
}
void begin_deflate(RecoverState& state) {
    if (state.deflater_ready) {
        if (deflateReset(&state.deflater) == Z_OK) {
            return;
        }
        deflateEnd(&state.deflater);
        state.deflater_ready = false;
    }
    state.deflater = z_stream{};
    const int ret = deflateInit(&state.deflater, 9);
    if (ret == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (ret != Z_OK) {
        throw std::runtime_error("deflateInit failed while compressing.");
    }
    state.deflater_ready = true;
}

// Without the GIL the input goes in slices of this size, with a check for
// pending signals (the GIL taken back for it) between slices, so that an
// interrupt stops a long compression.
constexpr std::size_t kCompressSlice = std::size_t{4} << 20;

// Compresses in[0, n) at level 9 into state.out straight, without a window to
// copy from; returns the byte count.
std::size_t deflate_into(RecoverState& state, const unsigned char* in, std::size_t n,
                         bool unlocked) {
    begin_deflate(state);
    z_stream& zs = state.deflater;
    Scratch& out = state.out;
    out.grow(std::max<std::size_t>(deflateBound(&zs, static_cast<uLong>(n)), 64));

    auto* next = const_cast<unsigned char*>(in);
    std::size_t left = n;
    std::size_t produced = 0;
    const std::size_t slice_max = unlocked ? kCompressSlice : kMaxSlice;
    zs.avail_in = 0;
    int ret = Z_OK;
    do {
        if (zs.avail_in == 0 && left > 0) {
            if (unlocked && left != n) {
                py::gil_scoped_acquire locked;
                if (PyErr_CheckSignals() != 0) {
                    throw py::error_already_set();
                }
            }
            const std::size_t slice = std::min(left, slice_max);
            zs.next_in = next;
            zs.avail_in = static_cast<uInt>(slice);
            next += slice;
            left -= slice;
        }
        if (produced == out.size()) {
            out.grow(produced + produced / 2 + 4096);
        }
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(std::min(out.size() - produced, kMaxSlice));
        ret = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        produced = static_cast<std::size_t>(zs.next_out - out.data());
    } while (ret == Z_OK);

    if (ret == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (ret != Z_STREAM_END) {
        throw std::runtime_error(
            zlib_error("Exception during zlib compression: (", ret, zs.msg));
    }
    return produced;
}

// Each byte as a code point, a one-byte token as its emoji's.
constexpr std::array<Py_UCS4, 256> kWide = [] {
    std::array<Py_UCS4, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) {
        t[b] = static_cast<Py_UCS4>(b);
    }
    for (std::size_t e = 0; e < kTable.size(); ++e) {
        if (kTable[e].token.size() == 1) {
            t[static_cast<unsigned char>(kTable[e].token[0])] = kEmojiCodePoints[e];
        }
    }
    return t;
}();

// Calls run(from, to) for the stretches of t[0, n) between the longer tokens
// and token(e) for each longer token, scanning left to right without
// overlaps. Longer tokens are rare ("==" ends a Base64 text at most once), so
// the stretches are found with memchr.
template <typename Run, typename Token>
void walk_longer_tokens(const unsigned char* p, std::size_t n, Run run, Token token) {
    const unsigned char* const end = p + n;
    const unsigned char* from = p;
    while (p != end) {
        const unsigned char* next = end;
        std::size_t hit = kTable.size();
        for (std::size_t e = 0; e < kTable.size(); ++e) {
            const std::string_view t = kTable[e].token;
            if (t.size() < 2) {
                continue;
            }
            const auto* at = static_cast<const unsigned char*>(
                std::memchr(p, static_cast<unsigned char>(t[0]),
                            static_cast<std::size_t>(next - p)));
            if (at != nullptr) {
                next = at;
                hit = e;
            }
        }
        if (hit == kTable.size()) {
            break;
        }
        const std::string_view t = kTable[hit].token;
        if (static_cast<std::size_t>(end - next) >= t.size() &&
            std::memcmp(next, t.data(), t.size()) == 0) {
            run(from, next);
            token(hit);
            p = next + t.size();
            from = p;
        } else {
            p = next + 1;
        }
    }
    run(from, end);
}

// The str of the rotated text with its tokens replaced by their emoji, made
// at its final size and kind. Tokens share no byte, so a one-byte token is
// replaced wherever its byte stands, and the longer ones are found apart.
py::str substituted(const unsigned char* t, std::size_t n) {
    std::size_t longer = 0;
    std::size_t longer_bytes = 0;
    walk_longer_tokens(
        t, n, [](const unsigned char*, const unsigned char*) {},
        [&](std::size_t e) {
            ++longer;
            longer_bytes += kTable[e].token.size();
        });
    bool any_short = false;
    for (std::size_t e = 0; e < kTable.size(); ++e) {
        if (kTable[e].token.size() == 1) {
            const auto c = static_cast<unsigned char>(kTable[e].token[0]);
            unsigned char seen = 0;
            for (std::size_t i = 0; i < n; ++i) {
                seen |= t[i] == c ? 1 : 0;
            }
            any_short |= seen != 0;
        }
    }
    if (longer == 0 && !any_short) {
        auto str =
            steal_or_throw<py::str>(PyUnicode_New(static_cast<Py_ssize_t>(n), 0x7F));
        std::memcpy(PyUnicode_1BYTE_DATA(str.ptr()), t, n);
        return str;
    }
    const std::size_t length = n - longer_bytes + longer;
    auto str = steal_or_throw<py::str>(
        PyUnicode_New(static_cast<Py_ssize_t>(length), 0x10FFFF));
    Py_UCS4* o = PyUnicode_4BYTE_DATA(str.ptr());
    walk_longer_tokens(
        t, n,
        [&](const unsigned char* from, const unsigned char* to) {
            for (; from != to; ++from) {
                *o++ = kWide[*from];
            }
        },
        [&](std::size_t e) { *o++ = kEmojiCodePoints[e]; });
    return str;
}

}  // namespace

// Compress, encode, rotate left by a third, flip case, substitute tokens. The
// case flip is folded into the encoding alphabet; the str is written straight
// from the rotated text. A long compression runs without the GIL.
constexpr std::size_t kUnlockCompressFrom = std::size_t{64} << 10;

py::str nemo_transform(const std::string& data) {
    prepare_thread_runtime();
    StateLease lease;
    RecoverState& state = lease.get();
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t packed = 0;
    if (data.size() < kUnlockCompressFrom) {
        packed = deflate_into(state, in, data.size(), false);
    } else {
        py::gil_scoped_release unlocked;
        packed = deflate_into(state, in, data.size(), true);
    }
    // The Base64 text, and after it the same rotated left by a third.
    const std::size_t n = 4 * ((packed + 2) / 3);
    const std::size_t k = n / 3;
    state.text.fresh(2 * n);
    unsigned char* b64 = state.text.data();
    unsigned char* rotated = b64 + n;
    base64_encode_flipped(state.out.data(), packed, b64);
    std::memcpy(rotated, b64 + k, n - k);
    std::memcpy(rotated + (n - k), b64, k);
    return substituted(rotated, n);
}

// Substitute back and flip case, rotate right by a third (all three in one
// pass for the usual forms of text), decode in place, inflate, and decode
// the UTF-8 straight into the result.
constexpr std::size_t kUnlockFrom = std::size_t{1} << 12;

py::str nemo_recover(const py::str& text) {
    prepare_thread_runtime();
    StateLease lease;
    RecoverState& state = lease.get();
    const std::size_t len = unscramble(text.ptr(), state.text);
    Recovered r;
    if (len < kUnlockFrom) {
        r = decode_and_inflate(state, len, false);
    } else {
        // A large text may inflate for long: other threads run meanwhile.
        py::gil_scoped_release unlocked;
        r = decode_and_inflate(state, len, true);
    }
    return utf8_to_str(state.out.data(), r.size, r.shape);
}

}  // namespace orvel
