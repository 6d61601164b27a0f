#include "pickle/scrambler.hpp"

#include "util/python.hpp"
#include "util/runtime.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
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
constexpr std::array<char, 64> make_flipped_alphabet() {
    std::array<char, 64> a{};
    for (std::size_t i = 0; i < 64; ++i) {
        a[i] = static_cast<char>(flip_case(static_cast<unsigned char>(kAlphabet[i])));
    }
    return a;
}
constexpr std::array<char, 64> kFlippedAlphabet = make_flipped_alphabet();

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

std::string base64_encode_flipped(const std::string& in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t m = in.size();
    std::string out(4 * ((m + 2) / 3), '\0');
    char* o = out.data();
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
    return out;
}

// "=" counts as 0 wherever it stands and any other byte outside the alphabet
// as 64, which simply flows into the sum: the decoder never rejects a byte.
std::string base64_decode(std::string_view in) {
    const std::size_t len = in.size();
    if (len % 4 != 0) {
        throw std::runtime_error("Input data size is not a multiple of 4");
    }
    if (len == 0) {
        return {};
    }
    std::size_t out_len = len / 4 * 3;
    if (in[len - 1] == '=') {
        --out_len;
    }
    if (in[len - 2] == '=') {
        --out_len;
    }
    std::string out(out_len, '\0');
    const auto* in8 = reinterpret_cast<const unsigned char*>(in.data());
    char* o = out.data();
    const auto triple_at = [in8](std::size_t i) noexcept {
        // A plain sum: a 64 from a foreign byte carries into the next byte.
        return (kDecode[in8[i]] << 18) + (kDecode[in8[i + 1]] << 12) +
               (kDecode[in8[i + 2]] << 6) + kDecode[in8[i + 3]];
    };
    // Every group but the last yields three whole bytes.
    const std::size_t last = len - 4;
    for (std::size_t i = 0; i < last; i += 4) {
        const std::uint32_t triple = triple_at(i);
        o[0] = static_cast<char>((triple >> 16) & 0xFF);
        o[1] = static_cast<char>((triple >> 8) & 0xFF);
        o[2] = static_cast<char>(triple & 0xFF);
        o += 3;
    }
    const std::uint32_t triple = triple_at(last);
    const char tail[3] = {static_cast<char>((triple >> 16) & 0xFF),
                          static_cast<char>((triple >> 8) & 0xFF),
                          static_cast<char>(triple & 0xFF)};
    std::memcpy(o, tail, out_len - static_cast<std::size_t>(o - out.data()));
    return out;
}

// ---------------------------------------------------------------------------
// zlib, streamed through one output window in each direction

// The output window. It is left uninitialised, as zlib only writes into it:
// clearing 32 KiB would cost more than scrambling a short text.
constexpr std::size_t kWindow = 32768;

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

struct DeflateEnd {
    void operator()(z_stream* zs) const noexcept { deflateEnd(zs); }
};
struct InflateEnd {
    void operator()(z_stream* zs) const noexcept { inflateEnd(zs); }
};

std::string compress(const std::string& in) {
    z_stream zs{};
    if (deflateInit(&zs, 9) != Z_OK) {
        throw std::runtime_error("deflateInit failed while compressing.");
    }
    const std::unique_ptr<z_stream, DeflateEnd> guard(&zs);
    const std::unique_ptr<unsigned char[]> window(new unsigned char[kWindow]);

    auto* next = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    std::size_t left = in.size();
    std::string out;
    int ret = Z_OK;
    do {
        if (zs.avail_in == 0 && left > 0) {
            const std::size_t slice = std::min(left, kMaxSlice);
            zs.next_in = next;
            zs.avail_in = static_cast<uInt>(slice);
            next += slice;
            left -= slice;
        }
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_out = window.get();
        zs.avail_out = static_cast<uInt>(kWindow);
        ret = deflate(&zs, flush);
        out.append(reinterpret_cast<const char*>(window.get()), kWindow - zs.avail_out);
    } while (ret == Z_OK);

    if (ret != Z_STREAM_END) {
        throw std::runtime_error(
            zlib_error("Exception during zlib compression: (", ret, zs.msg));
    }
    return out;
}

constexpr std::size_t kGuessedRatio = 8;
constexpr std::size_t kGuessCap = std::size_t{64} << 20;

// Bytes after the end of the zlib stream are ignored. Called without the
// GIL when `unlocked`: then pending signals are checked (with the GIL taken
// back for the check) every kSignalCheck bytes of output, so that an
// interrupt stops a text that inflates without end.
constexpr std::size_t kSignalCheck = std::size_t{64} << 20;

std::string decompress(const std::string& in, bool unlocked = false) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        throw std::runtime_error("inflateInit failed while decompressing.");
    }
    const std::unique_ptr<z_stream, InflateEnd> guard(&zs);
    const std::unique_ptr<unsigned char[]> window(new unsigned char[kWindow]);

    auto* next = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    std::size_t left = in.size();
    std::string out;
    // Text usually inflates several times over; starting near that size saves
    // most of the regrowth copies. Capacity not written is never touched.
    out.reserve(std::min(in.size() * kGuessedRatio, kGuessCap));
    std::size_t next_check = kSignalCheck;
    int ret = Z_OK;
    do {
        if (zs.avail_in == 0 && left > 0) {
            const std::size_t slice = std::min(left, kMaxSlice);
            zs.next_in = next;
            zs.avail_in = static_cast<uInt>(slice);
            next += slice;
            left -= slice;
        }
        zs.next_out = window.get();
        zs.avail_out = static_cast<uInt>(kWindow);
        ret = inflate(&zs, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(window.get()), kWindow - zs.avail_out);
        if (unlocked && out.size() >= next_check) {
            next_check = out.size() + kSignalCheck;
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
    } while (ret == Z_OK);

    if (ret != Z_STREAM_END) {
        throw std::runtime_error(
            zlib_error("Exception during zlib decompression: (", ret, zs.msg));
    }
    return out;
}

}  // namespace

// Compress, encode, rotate left by a third, flip case, substitute tokens. The
// case flip is folded into the encoding alphabet.
std::string nemo_transform(const std::string& data) {
    const std::string b64 = base64_encode_flipped(compress(data));
    const std::size_t n = b64.size();
    const std::size_t k = n / 3;

    std::string rotated;
    rotated.reserve(n);
    rotated.append(b64, k, std::string::npos);
    rotated.append(b64, 0, k);

    std::string out;
    out.reserve(n + n / 8 + 16);
    const char* p = rotated.data();
    const char* const end = p + n;
    const char* run = p;
    while (p != end) {
        const int e = kTokenIndex[static_cast<unsigned char>(*p)];
        if (e != kNoEntry) {
            const std::string_view token = kTable[static_cast<std::size_t>(e)].token;
            if (static_cast<std::size_t>(end - p) >= token.size() &&
                std::memcmp(p, token.data(), token.size()) == 0) {
                out.append(run, static_cast<std::size_t>(p - run));
                out += kTable[static_cast<std::size_t>(e)].emoji;
                p += token.size();
                run = p;
                continue;
            }
        }
        ++p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    return out;
}

// Substitute back and flip case in one pass, rotate right by a third, decode,
// decompress. Every emoji starts with the byte 0xF0 and, the input being valid
// UTF-8, no emoji can overlap another, so one pass equals the per-entry passes.
constexpr std::size_t kUnlockFrom = std::size_t{1} << 12;

std::string nemo_recover(const py::str& text) {
    prepare_thread_runtime();
    const std::string_view utf8 = utf8_view(text);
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
    flipped.resize(static_cast<std::size_t>(o - flipped.data()));

    const std::size_t len = flipped.size();
    const std::size_t k = len / 3;
    std::string b64;
    b64.reserve(len);
    b64.append(flipped, len - k, std::string::npos);
    b64.append(flipped, 0, len - k);

    // A large text may inflate for long: other threads run meanwhile.
    if (b64.size() < kUnlockFrom) {
        return decompress(base64_decode(b64));
    }
    py::gil_scoped_release unlocked;
    return decompress(base64_decode(b64), true);
}

}  // namespace orvel
