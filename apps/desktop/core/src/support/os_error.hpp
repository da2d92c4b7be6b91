#pragma once
// The text of a failed system call, as the system's own programs give it.
#include <cstring>
#include <string>

namespace pw {

// The system's description of an error number with the number: "Permission denied (os error 13)".
inline std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace pw
