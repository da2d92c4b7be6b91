#pragma once
// The proxy's HTTP side, shared by the plain and the TLS listener: serving one client
// connection, routing each request by its Host header and forwarding it to the local server.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "proxy/proxy_config.hpp"
#include "proxy/proxy_deadline.hpp"
#include "proxy/proxy_routes.hpp"
#include "proxy/proxy_stream.hpp"

namespace pw {

// An allocator whose construct without a value leaves the bytes alone: a body resized to be
// filled from the network is not zeroed first.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() noexcept = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using BodyBytes = std::vector<char, UninitAllocator<char>>;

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

// Called on a connection loop's thread before it serves: `count` holds the connections on
// that loop (answers wait for the loop's next turn only when there are others).
void enter_connection_loop(const std::atomic<int>* count);

// Serves one client connection as HTTP/1.1 until it ends. The result is the error that ended
// it, or success for a clean end (the client closed, or we closed it after an answer).
template <class Stream>
boost::asio::awaitable<Result<void>> serve_http_connection(Stream& stream, RoutesHandle routes, bool https,
                                                           const ProxyConfig& cfg, const OwnPorts& own_ports);

extern template boost::asio::awaitable<Result<void>> serve_http_connection(boost::asio::ip::tcp::socket&,
                                                                           RoutesHandle, bool, const ProxyConfig&,
                                                                           const OwnPorts&);
extern template boost::asio::awaitable<Result<void>> serve_http_connection(TlsConn&, RoutesHandle, bool,
                                                                           const ProxyConfig&, const OwnPorts&);

}  // namespace pw
