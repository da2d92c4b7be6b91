#pragma once
// The proxy's HTTP side, shared by the plain and the TLS listener: serving one client
// connection, routing each request by its Host header and forwarding it to the local server.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstdint>
#include <memory>

#include "proxy/proxy_answers.hpp"
#include "proxy/proxy_config.hpp"
#include "proxy/proxy_deadline.hpp"
#include "proxy/proxy_routes.hpp"
#include "proxy/proxy_stream.hpp"

namespace pw {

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
