#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

// Identifiers are the load-time date prefix followed by one 16-character
// entry of a pool that is generated in one batch.
inline constexpr std::size_t kUuidPoolSize = 102400;
inline constexpr std::size_t kUuidEntryLen = 16;

// Month then day of the local date when the library was loaded, e.g. "61".
std::string_view uuid_prefix() noexcept;

// The 16 characters of the next pool entry (not NUL-terminated), filling the
// pool first when needed. Valid until the next call. Throws what the random
// device throws on the first fill, leaving the pool untouched.
const char* uuid_next_entry();

// Date prefix plus 16 characters from the pre-generated pool.
std::string uuid();

}  // namespace orvel
