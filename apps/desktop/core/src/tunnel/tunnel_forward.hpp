#pragma once
// Tunnelled and replayed requests sent to the local target: one exchange per request on a
// connection of its own, the answer's body as Base64, the traffic entry of the exchange.
//
//   LocalHttpClient http{executor};
//   LocalResponse r = co_await forward_request(http, "127.0.0.1", 3000, "GET", "/", {}, std::nullopt);
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/tunnel_types.hpp"

namespace pw {

struct LocalResponse {
    std::uint16_t status = 0;
    HeaderMap headers;
    std::optional<std::string> body;  // Base64
};

// The HTTP client that calls the local target: no cookies, no compression asked for,
// redirects followed only while they stay on the target's host and port.
struct LocalHttpClient {
    boost::asio::any_io_executor executor;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::size_t max_body = 64u << 20;
    int max_redirects = 10;
};

// Never fails: a failed exchange becomes the 502 page.
boost::asio::awaitable<LocalResponse> forward_request(const LocalHttpClient& http, std::string host,
                                                      std::uint16_t port, std::string method, std::string path,
                                                      HeaderMap headers, std::optional<std::string> body);

struct ForwardResult {
    LocalResponse response;
    TunnelTrafficEntry entry;
};

// forward_request plus the traffic entry of the exchange.
boost::asio::awaitable<ForwardResult> forward_with_accounting(const LocalHttpClient& http, std::string tunnel_id,
                                                              std::string host, std::uint16_t port,
                                                              std::string method, std::string path,
                                                              HeaderMap headers, std::optional<std::string> body);

// The 502 page for a local target that could not be reached (HTML text, not Base64).
std::string local_unavailable_page(std::string_view host, std::uint16_t port, std::string_view error);

}  // namespace pw
