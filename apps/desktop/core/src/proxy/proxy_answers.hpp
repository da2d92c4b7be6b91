#pragma once
// The answers the proxy makes itself: its plain-text answers, the "Domain Not Configured" and
// "Routing Loop Detected" pages, and the ports that would lead a request back to the proxy.
//
//   pw::ProxyResponse res = pw::not_found_response(host);  // 404, text/html, the host escaped
//   if (own_ports.contains(port)) res = pw::loop_detected_response(host, port);
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/proxy_buffers.hpp"

namespace pw {

// An answer as it goes to the client; headers keep their order and names as received.
struct ProxyResponse {
    unsigned status = 200;
    std::string reason;  // empty: the standard phrase
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wire_headers;  // further header lines, already "name: value\r\n" each (a forwarded answer's)
    BodyBytes body;
    // The first value of a header in `headers` (names compared case-insensitively).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// The ports that lead back to this proxy: its listeners' once bound, and those the helper
// daemon forwards to them. A route to one of them would have each request connect to the
// proxy again, and again.
class OwnPorts {
public:
    explicit OwnPorts(const std::vector<std::uint16_t>& forwarded);
    void add(std::uint16_t port);
    [[nodiscard]] bool contains(std::uint16_t port) const;

private:
    std::array<std::atomic<std::uint16_t>, 8> ports_{};
    std::atomic<std::size_t> used_{0};
};

// The "Domain Not Configured" page (404, text/html) for a host name, escaped in both places.
ProxyResponse not_found_response(std::string_view host);
// The "Routing Loop Detected" page (508, text/html) for a host routed to one of `OwnPorts`.
ProxyResponse loop_detected_response(std::string_view host, std::uint16_t port);
// One of the proxy's own plain-text answers: the status and the text, no content type.
ProxyResponse plain_response(unsigned status, std::string_view text);
std::string html_escape(std::string_view s);

}  // namespace pw
