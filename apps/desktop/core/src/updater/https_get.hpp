#pragma once
// A small HTTPS GET client for the updater: the server's certificate chain and host name are
// verified (SNI sent), only https URLs are fetched (redirects included), every step has a time
// limit and the body a size cap.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace pw {

struct HttpsGetOptions {
    // Trust store and TLS settings; required (make_system_tls_context in production).
    std::shared_ptr<boost::asio::ssl::context> tls;
    // Connecting, the handshake, the request, the answer's head and each read of the body.
    std::chrono::milliseconds step_timeout{30000};
    // The whole exchange, redirects included; none when unset.
    std::optional<std::chrono::milliseconds> total_timeout;
    int max_redirects = 5;
    std::uint64_t max_bytes = 1 << 20;
    // A bound on the whole exchange in proportion to the body, fixed once the answer's head has
    // arrived: `floor` plus the time the announced length (max_bytes when none is announced)
    // takes at `min_rate` bytes a second, counted from the start. Past it the transfer fails.
    struct SizedLimit {
        std::chrono::milliseconds floor;
        std::uint64_t min_rate;  // bytes a second, above 0
    };
    std::optional<SizedLimit> sized_limit;
};

// Called once the final answer's head has arrived, with its Content-Length when it has one.
using HttpsHeadHandler = std::function<void(std::optional<std::uint64_t> content_length)>;
// Called for each piece of the body, in order; an error ends the transfer with that error.
using HttpsChunkHandler = std::function<Result<void>(std::string_view chunk)>;

// Refuses a URL that is not https, with `what` naming it in the message.
Result<void> require_https_url(std::string_view url, std::string_view what);

// Fetches `url`, following redirects to https URLs only. Fails on a status other than 2xx, a
// body above max_bytes, a body shorter or longer than its Content-Length, and a time-out.
boost::asio::awaitable<Result<void>> https_get(std::string url, HttpsGetOptions options,
                                               HttpsHeadHandler on_head, HttpsChunkHandler on_chunk);
// The whole body as text.
boost::asio::awaitable<Result<std::string>> https_get_text(std::string url, HttpsGetOptions options);

}  // namespace pw
