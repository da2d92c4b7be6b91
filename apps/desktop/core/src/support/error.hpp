#pragma once
// Errors as values: every fallible operation returns Result<T>.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace pw {

struct Error {
    std::string message;

    // "context" + message, as in "Failed to save domain: " + cause.
    [[nodiscard]] Error prefixed(std::string_view context) const {
        return Error{std::string(context) + message};
    }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(std::string_view context, const Error& cause) {
    return std::unexpected<Error>(cause.prefixed(context));
}

// The system's description of an error with its number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

}  // namespace pw
