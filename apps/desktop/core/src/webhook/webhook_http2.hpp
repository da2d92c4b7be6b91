#pragma once
// HTTP/2 side of the webhook receiver's server (nghttp2), entered after the client sent
// the connection preface.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "webhook/webhook_http.hpp"

namespace pw::webhook_http {

// `initial` holds the bytes already read from the socket (the preface and maybe more).
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket, std::string initial,
                                         const Handler& handler, const Limits& limits);

}  // namespace pw::webhook_http
