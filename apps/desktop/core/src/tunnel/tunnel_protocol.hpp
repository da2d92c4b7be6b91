#pragma once
// Frames between the desktop and the tunnel server: one JSON object per WebSocket text message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tunnel/tunnel_types.hpp"
#include "support/error.hpp"

namespace pw {

namespace tunnel_message {
struct Request {
    std::string request_id;
    std::string method;
    std::string path;
    HeaderMap headers;
    std::optional<std::string> body;
};
struct Response {
    std::string request_id;
    std::uint16_t status = 0;
    HeaderMap headers;
    std::optional<std::string> body;
};
struct Ping {
    std::int64_t timestamp = 0;
};
struct Pong {
    std::int64_t timestamp = 0;
};
struct Connected {
    std::string subdomain;
    std::string public_url;
};
struct Error {
    std::string message;
    std::optional<std::string> code;
};
}  // namespace tunnel_message

using TunnelMessage = std::variant<tunnel_message::Request, tunnel_message::Response, tunnel_message::Ping,
                                   tunnel_message::Pong, tunnel_message::Connected, tunnel_message::Error>;

// Compact JSON, "type" first, fields in their fixed order, absent optionals as null.
std::string write_message(const TunnelMessage& m);

// Strict reading: one JSON object (white space around it allowed), "type" exactly once,
// no field twice, required fields present with their exact JSON types; unknown keys ignored.
// The error names the cause (missing or repeated key, unknown kind, wrong type).
Result<TunnelMessage> read_message(std::string_view text);

}  // namespace pw
