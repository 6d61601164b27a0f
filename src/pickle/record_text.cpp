#include "pickle/record_text.hpp"

#include "util/python.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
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

// std::to_chars in scientific form gives the same shortest round-trip digits
// as Python's repr (both pick the shortest text that reads back as `v`, and of
// those the one nearest to it), at a small fraction of the cost of the
// interpreter's own routine. Only the layout is Python's: digits and the
// decimal exponent are laid out here the way repr lays them out.
void append_float_repr(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[40];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* const end = r.ptr;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    char digits[24];
    int nd = 0;
    digits[nd++] = *p++;
    if (*p == '.') {
        ++p;
        while (p < end && *p != 'e' && nd < 24) {
            digits[nd++] = *p++;
        }
    }
    ++p;  // 'e'
    const bool exp_negative = p < end && *p == '-';
    ++p;  // exponent sign
    int e = 0;
    while (p < end) {
        e = e * 10 + (*p++ - '0');
    }
    if (exp_negative) {
        e = -e;
    }
    // repr's decimal point position: v = 0.d1d2... * 10**decpt.
    const int decpt = e + 1;
    if (negative) {
        out += '-';
    }
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(nd - 1));
        }
        out += 'e';
        int x = decpt - 1;
        out += x < 0 ? '-' : '+';
        x = std::abs(x);
        if (x < 10) {
            out += '0';
        }
        append_unsigned(out, static_cast<unsigned long long>(x));
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits, static_cast<std::size_t>(nd));
    } else if (decpt < nd) {
        out.append(digits, static_cast<std::size_t>(decpt));
        out += '.';
        out.append(digits + decpt, static_cast<std::size_t>(nd - decpt));
    } else {
        out.append(digits, static_cast<std::size_t>(nd));
        out.append(static_cast<std::size_t>(decpt - nd), '0');
        out += ".0";
    }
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

py::str record_str(const std::string& text) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    return steal_or_throw<py::str>(PyUnicode_DecodeUTF8(text.data(), size, nullptr));
}

void require_utf8(const std::string& text) {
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
