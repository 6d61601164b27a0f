#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace orvel {

// Appends the formatted text to `out` without a temporary string.
template <typename... Args>
void append_format(std::string& out, const char* format, Args... args) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n < 0) {
        throw std::runtime_error("Error during formatting.");
    }
    const std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(n));
    std::snprintf(out.data() + old, static_cast<std::size_t>(n) + 1, format, args...);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// printf-style formatting into a string of exactly the needed length. The
// format is always a literal of ours: names and other outside text go in as
// values, never as part of the format.
template <typename... Args>
std::string format_string(const char* format, Args... args) {
    std::string out;
    append_format(out, format, args...);
    return out;
}

}  // namespace orvel
