#pragma once

#include <string>

namespace orvel {

// Date prefix plus 16 characters from the pre-generated pool.
std::string uuid();

}  // namespace orvel
