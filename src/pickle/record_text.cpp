#include "pickle/record_text.hpp"

#include "util/python.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvel {

namespace {

inline bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

void append_unsigned(std::string& out, unsigned long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_signed(std::string& out, long long v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};

// Decimals of at most 15 significant digits map to distinct doubles, so when
// m / 10**7 (m below 10**15) reads back as `a`, those digits, trailing zeros
// dropped, are the shortest text of `a` and repr writes them. The division
// of two exact doubles is correctly rounded, as reading the decimal is. Most
// times a recorder sees (whole numbers, and values from clocks of microsecond
// or coarser resolution) pass this test; others take std::to_chars.
char* write_short_decimal(char* p, double a, bool& done) noexcept {
    done = false;
    if (!(a >= 1e-4 && a < 1e8)) {
        return p;
    }
    const double x = a * kPow10[7];
    const auto m = static_cast<unsigned long long>(x + 0.5);
    if (static_cast<double>(m) / kPow10[7] != a) {
        return p;
    }
    done = true;
    const unsigned long long whole = m / 10000000ULL;
    unsigned long long frac = m % 10000000ULL;
    p = std::to_chars(p, p + 20, whole).ptr;
    *p++ = '.';
    if (frac == 0) {
        *p++ = '0';
        return p;
    }
    int nd = 7;
    while (frac % 10 == 0) {
        frac /= 10;
        --nd;
    }
    for (int i = nd - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    return p + nd;
}

}  // namespace

// std::to_chars in scientific form gives the same shortest round-trip digits
// as Python's repr (both pick the shortest text that reads back as `v`, and of
// those the one nearest to it), at a small fraction of the cost of the
// interpreter's own routine. Only the layout is Python's: digits and the
// decimal exponent are laid out here the way repr lays them out.
char* write_float_repr(char* out, double v) {
    if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::isinf(v)) {
        if (v < 0) {
            std::memcpy(out, "-inf", 4);
            return out + 4;
        }
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    const bool negative = std::signbit(v);
    if (negative) {
        *out++ = '-';
    }
    const double a = std::fabs(v);
    if (a == 0.0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    if (a < 1e15 && static_cast<double>(static_cast<unsigned long long>(a)) == a) {
        // Whole numbers below 10**15 are exact and print as themselves.
        out = std::to_chars(out, out + 20, static_cast<unsigned long long>(a)).ptr;
        std::memcpy(out, ".0", 2);
        return out + 2;
    }
    bool done = false;
    char* const end = write_short_decimal(out, a, done);
    if (done) {
        return end;
    }
    char buf[40];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    const char* p = buf;
    const char* const stop = r.ptr;
    char digits[24];
    int nd = 0;
    digits[nd++] = *p++;
    if (*p == '.') {
        ++p;
        while (p < stop && *p != 'e' && nd < 24) {
            digits[nd++] = *p++;
        }
    }
    ++p;  // 'e'
    const bool exp_negative = p < stop && *p == '-';
    ++p;  // exponent sign
    int e = 0;
    while (p < stop) {
        e = e * 10 + (*p++ - '0');
    }
    if (exp_negative) {
        e = -e;
    }
    // repr's decimal point position: v = 0.d1d2... * 10**decpt.
    const int decpt = e + 1;
    const auto n = static_cast<std::size_t>(nd);
    if (decpt <= -4 || decpt > 16) {
        *out++ = digits[0];
        if (nd > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, n - 1);
            out += n - 1;
        }
        *out++ = 'e';
        int x = decpt - 1;
        *out++ = x < 0 ? '-' : '+';
        x = std::abs(x);
        if (x < 10) {
            *out++ = '0';
        }
        return std::to_chars(out, out + 4, x).ptr;
    }
    if (decpt <= 0) {
        *out++ = '0';
        *out++ = '.';
        const auto zeros = static_cast<std::size_t>(-decpt);
        std::memset(out, '0', zeros);
        out += zeros;
        std::memcpy(out, digits, n);
        return out + n;
    }
    const auto point = static_cast<std::size_t>(decpt);
    if (decpt < nd) {
        std::memcpy(out, digits, point);
        out += point;
        *out++ = '.';
        std::memcpy(out, digits + point, n - point);
        return out + (n - point);
    }
    std::memcpy(out, digits, n);
    out += n;
    std::memset(out, '0', point - n);
    out += point - n;
    std::memcpy(out, ".0", 2);
    return out + 2;
}

void append_float_repr(std::string& out, double v) {
    char buf[kFloatReprMax];
    out.append(buf, write_float_repr(buf, v));
}

void append_float_repr(TextBuffer& out, double v) {
    out.commit(write_float_repr(out.room(kFloatReprMax), v));
}

void append_unsigned(TextBuffer& out, unsigned long long v) {
    char* const p = out.room(24);
    out.commit(std::to_chars(p, p + 24, v).ptr);
}

void append_signed(TextBuffer& out, long long v) {
    char* const p = out.room(24);
    out.commit(std::to_chars(p, p + 24, v).ptr);
}

// from_chars and strtod are both correctly rounded and read the same decimal
// grammar, so when from_chars takes the whole field (which starts with a
// digit, so no white space, sign, "inf", "nan" or hex form is involved) strtod
// would have read the same digits to the same double. Anything else, including
// a result out of range, is left to the full rule.
double read_double_field(std::string_view field) {
    const std::size_t n = field.size();
    const bool plain =
        n > 0 && (is_ascii_digit(field[0]) ||
                  (n > 1 && field[0] == '-' && is_ascii_digit(field[1])));
    if (plain) {
        double value = 0.0;
        const auto r = std::from_chars(field.data(), field.data() + n, value);
        if (r.ec == std::errc() && r.ptr == field.data() + n) {
            return value;
        }
    }
    return stod_rule(field);
}

int read_int_field(std::string_view field) {
    std::size_t i = 0;
    const bool negative = !field.empty() && field[0] == '-';
    if (negative) {
        i = 1;
    }
    const std::size_t digits = field.size() - i;
    if (digits > 0 && digits <= 9) {
        int value = 0;
        for (; i < field.size() && is_ascii_digit(field[i]); ++i) {
            value = value * 10 + (field[i] - '0');
        }
        if (i == field.size()) {
            return negative ? -value : value;
        }
    }
    return stoi_rule(field);
}

std::size_t skip_code_points(std::string_view text, std::size_t from, std::size_t count,
                             bool ascii) noexcept {
    const std::size_t n = text.size();
    if (ascii) {
        return (from <= n && count <= n - from) ? from + count : std::string_view::npos;
    }
    std::size_t i = from;
    while (count > 0) {
        if (i >= n) {
            return std::string_view::npos;
        }
        ++i;
        while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            ++i;
        }
        --count;
    }
    return i;
}

std::size_t code_point_index(std::string_view text, std::size_t byte_offset,
                             bool ascii) noexcept {
    if (byte_offset > text.size()) {
        byte_offset = text.size();
    }
    if (ascii) {
        return byte_offset;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < byte_offset; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::vector<std::string_view> split(std::string_view text, std::string_view delim,
                                    long maxsplit) {
    std::vector<std::string_view> out;
    if (text.empty()) {
        return out;
    }
    long cuts = 0;
    while (true) {
        const std::size_t at = text.find(delim);
        if (at == std::string_view::npos) {
            out.push_back(text);
            return out;
        }
        out.push_back(text.substr(0, at));
        text.remove_prefix(at + delim.size());
        if (text.empty()) {
            out.emplace_back();
            return out;
        }
        ++cuts;
        if (maxsplit >= 0 && cuts >= maxsplit) {
            out.push_back(text);
            return out;
        }
    }
}

namespace {

// strto* need a terminated text; fields are short, so a copy is cheap.
template <typename T, typename F>
T parse_with(std::string_view field, const char* what, F convert) {
    const std::string text(field);
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const auto value = convert(begin, &end);
    if (end == begin) {
        throw std::invalid_argument(what);
    }
    if (errno == ERANGE) {
        throw std::out_of_range(what);
    }
    return value;
}

}  // namespace

int stoi_rule(std::string_view field) {
    const long v = parse_with<long>(
        field, "stoi", [](const char* b, char** e) { return std::strtol(b, e, 10); });
    if (v < INT_MIN || v > INT_MAX) {
        throw std::out_of_range("stoi");
    }
    return static_cast<int>(v);
}

std::int64_t stoll_rule(std::string_view field) {
    return parse_with<long long>(
        field, "stoll", [](const char* b, char** e) { return std::strtoll(b, e, 10); });
}

double stod_rule(std::string_view field) {
    const std::string text(field);
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin) {
        throw std::invalid_argument("stod");
    }
    // strtod also flags underflow to a subnormal or zero; the writer emits
    // such values (repr of 5e-324), so only overflow is out of range here.
    if (errno == ERANGE && std::isinf(value)) {
        throw std::out_of_range("stod");
    }
    return value;
}

py::str record_str(std::string_view text) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    return steal_or_throw<py::str>(PyUnicode_DecodeUTF8(text.data(), size, nullptr));
}

py::str record_str(TextBuffer& text) {
    return steal_or_throw<py::str>(text.release_str());
}

void require_utf8(std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0x80) == 0;
    });
    if (!ascii) {
        record_str(text);
    }
}

std::string_view record_utf8(const py::str& record, bool& ascii) {
    const std::string_view text = utf8_view(record);
    ascii = PyUnicode_IS_ASCII(record.ptr()) != 0;
    return text;
}

}  // namespace orvel
