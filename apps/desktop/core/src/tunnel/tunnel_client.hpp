#pragma once
// One tunnel's connection to the tunnel server; the requests it pushes go to the local target
// (tunnel_forward.hpp) and come back as answers and traffic entries.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/tunnel_protocol.hpp"
#include "tunnel/tunnel_types.hpp"
#include "support/channel.hpp"

namespace pw {

// Timings, limits and trust of the tunnel subsystem; the defaults are the production values.
struct TunnelOptions {
    std::chrono::milliseconds idle_interval{std::chrono::seconds(120)};  // quiet time before a ping
    std::chrono::milliseconds pong_timeout{std::chrono::seconds(180)};   // last sign of life, at most
    std::chrono::milliseconds http_timeout{std::chrono::seconds(30)};    // one local exchange
    std::chrono::milliseconds open_timeout{std::chrono::seconds(30)};    // TCP, TLS and handshake
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};   // a frame's write without progress
    std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};    // the server's part of a closing handshake
    std::size_t command_capacity = 10;
    std::size_t event_capacity = 50;     // per tunnel
    std::size_t manager_capacity = 100;  // manager event channel
    int webhook_wait_passes = 50;
    std::chrono::milliseconds webhook_wait_interval{100};
    std::size_t max_local_body = 64u << 20;  // a larger local answer counts as a failed read
    std::size_t max_message = 96u << 20;     // incoming WebSocket message
    int max_redirects = 10;
    // Trust for wss; null means the system's root certificates. Peer and host-name
    // verification are always on.
    std::shared_ptr<boost::asio::ssl::context> tls;
};


struct TunnelConfig {
    std::string tunnel_id;
    std::string ws_url;
    std::string subdomain;
    std::string local_host;
    std::uint16_t local_port = 0;
};

enum class TunnelCommand { Disconnect };

class TunnelClient {
public:
    TunnelClient(boost::asio::any_io_executor executor, TunnelConfig config, Sender<TunnelEvent> event_sender,
                 TunnelOptions options = {});
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    // Starts the connection task unless one runs; returns at once.
    boost::asio::awaitable<void> connect();
    // Asks a running connection task to end and marks the client disconnected now.
    boost::asio::awaitable<void> disconnect();
    // Sends the request straight to the local target and reports it as a traffic entry.
    boost::asio::awaitable<ReplayResponse> replay_request(std::string method, std::string path, HeaderMap headers,
                                                          std::optional<std::string> body);

    boost::asio::awaitable<TunnelState> state() const;
    boost::asio::awaitable<std::optional<std::string>> public_url() const;
    const TunnelConfig& config() const;

    struct Shared;

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace pw
