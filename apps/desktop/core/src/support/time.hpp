#pragma once
#include <chrono>
#include <string>

namespace pw {

// RFC 3339 in UTC with the numeric offset "+00:00" (never "Z"); the fraction of a second
// has 3, 6 or 9 digits, the fewest that hold the value exactly, and is left out when zero.
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

}  // namespace pw
