#pragma once
// HTTP/2 side of the webhook receiver's server (nghttp2), entered after the client sent
// the connection preface.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string>

#include "webhook/webhook_http.hpp"

namespace pw::webhook_http {

// `initial` holds the bytes already read from the socket (the preface and maybe more);
// `head_deadline` bounds the wait for the first request.
boost::asio::awaitable<void> serve_http2(boost::beast::tcp_stream& stream, std::string initial,
                                         const Handler& handler, const Limits& limits,
                                         std::chrono::steady_clock::time_point head_deadline);

}  // namespace pw::webhook_http
