/*
 * Turns an errno value or a std::error_code into the system's description followed by the number
 * in parentheses.
 */
#include "support/error.hpp"

#include <cstring>

namespace pw {

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace pw
