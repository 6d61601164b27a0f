// Pieces shared by the record readers: the splitter and the number rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// Splits like Python's str.split(delim, maxsplit), except that an empty text
// gives no pieces. A negative maxsplit means no limit.
std::vector<std::string_view> split(std::string_view text, std::string_view delim,
                                    long maxsplit = -1);

// strtol/strtoll/strtod over the field: leading space skipped, trailing text
// ignored. No digits: std::invalid_argument("stoi"/"stoll"/"stod"); out of
// range: std::out_of_range with the same message.
int stoi_rule(std::string_view field);
std::int64_t stoll_rule(std::string_view field);
double stod_rule(std::string_view field);

}  // namespace orvel
