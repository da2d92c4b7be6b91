#pragma once
// The scriptable loopback tunnel server of the tests (ws and wss), and its relay mode that
// behaves like a real tunnel server.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "tunnel/tunnel_types.hpp"

namespace pw::testing {

using namespace std::chrono_literals;

// One accepted WebSocket connection of the test server, driven from the test thread.
class ServerConnection {
public:
    virtual ~ServerConnection() = default;
    std::string target;                          // the upgrade's request target, raw
    std::map<std::string, std::string> headers;  // the upgrade's headers, lower-case names

    virtual void send_text(const std::string& text) = 0;
    virtual void send_binary(const std::string& data) = 0;
    virtual void send_protocol_ping() = 0;
    virtual void close() = 0;  // a close frame
    virtual void drop() = 0;   // TCP FIN without a close frame
    virtual void reset() = 0;  // TCP reset
    // Queues a text frame without waiting; only from the server's own thread.
    virtual void queue_text(std::string text) = 0;

    void send_connected(const std::string& public_url, const std::string& subdomain = "sub");
    void send_request(const std::string& id, const std::string& method, const std::string& path,
                      const HeaderMap& headers = {}, const std::optional<std::string>& body = std::nullopt);
    void send_ping(std::int64_t ts);
    void send_error(const std::string& message);

    // The next text frame from the client, in order of arrival.
    std::optional<std::string> next_text(std::chrono::milliseconds timeout = 5s);
    std::optional<ordered_json> next_json(std::chrono::milliseconds timeout = 5s);
    // Waits until the client's side has ended (close frame or TCP end).
    bool wait_ended(std::chrono::milliseconds timeout = 5s);
    bool got_close_frame();
    std::size_t received_count();

protected:
    void on_text(std::string text);
    void on_end(bool close_frame);
    void on_close_frame();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> texts_;
    std::size_t received_ = 0;
    bool ended_ = false;
    bool close_frame_ = false;
};

// The tunnel server of the tests, on 127.0.0.1. Scripted by default: each connection is
// handed to the test through wait_connection. In relay mode it behaves like a real tunnel
// server instead (see start_relay).
class TestTunnelServer {
public:
    // A null context gives plain ws; otherwise wss with that server context. Port 0 picks one.
    explicit TestTunnelServer(std::shared_ptr<boost::asio::ssl::context> tls = nullptr, std::uint16_t port = 0);
    ~TestTunnelServer();
    std::uint16_t port() const { return port_; }
    // "ws://localhost:<port>" or "wss://localhost:<port>".
    std::string url() const;

    // Relay mode, for connections made from now on: each tunnel is answered "connected" with
    // the public URL http://<subdomain>.tunnel.localhost:<public port>, its pings are answered,
    // and every HTTP request to the public port (127.0.0.1) whose Host names a connected
    // subdomain is pushed down that tunnel and answered from its "response" frame (unknown
    // subdomain: 404; no answer within `answer_timeout`: 504; tunnel gone: 502). The request
    // carries X-Forwarded-For with the caller's address. Returns the public port; relayed
    // connections are not handed to wait_connection.
    std::uint16_t start_relay(std::uint16_t public_port = 0, std::chrono::milliseconds answer_timeout = 60s);
    std::uint16_t public_port() const;
    // "http://<subdomain>.tunnel.localhost:<public port>"
    std::string public_url(const std::string& subdomain) const;
    // Subdomains with a live relayed tunnel.
    std::vector<std::string> relayed_subdomains() const;
    // Called on the server's thread with a short line per tunnel and per relayed request.
    void set_relay_log(std::function<void(const std::string&)> log);
    void set_auto_pong(bool on);  // answer the client's "ping" frames
    void set_stall(bool on);      // accept TCP and say nothing
    std::shared_ptr<ServerConnection> wait_connection(std::chrono::milliseconds timeout = 5s);
    int accepted() const;  // TCP connections accepted

    struct State;

private:
    std::unique_ptr<boost::asio::io_context> io_;
    std::shared_ptr<State> st_;
    std::uint16_t port_ = 0;
};

}  // namespace pw::testing
