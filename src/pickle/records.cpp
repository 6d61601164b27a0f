/*
 * Cuts a record's text into fields and turns single fields into numbers. The splitter copies
 * nothing: its pieces are views into the caller's text, which must outlive them. The number
 * readers each copy their field into a terminated string, and the two integer ones share a helper
 * that maps strto* failures to exceptions.
 */
#include "pickle/records.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace orvel {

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
        // Counts cuts, not pieces: "a,b,c" with maxsplit 1 stops here after one cut and gives "a"
        // and "b,c".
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
    // strto* set errno on a range error but never clear it, so a stale ERANGE would reject a good
    // field.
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
    const long v = parse_with<long>(field, "stoi", [](const char* b, char** e) {
        return std::strtol(b, e, 10);
    });
    // Where long has 64 bits, strtol takes 2147483648 without ERANGE, so the int range needs its
    // own test.
    if (v < INT_MIN || v > INT_MAX) {
        throw std::out_of_range("stoi");
    }
    return static_cast<int>(v);
}

std::int64_t stoll_rule(std::string_view field) {
    return parse_with<long long>(field, "stoll", [](const char* b, char** e) {
        return std::strtoll(b, e, 10);
    });
}

// Does not use parse_with, which throws on every ERANGE. "1e999" throws here, while the text "inf"
// sets no ERANGE and returns infinity.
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

}  // namespace orvel
