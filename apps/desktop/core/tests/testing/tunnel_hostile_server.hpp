#pragma once
// A hostile tunnel server for the tests: a raw WebSocket server on 127.0.0.1 (plain ws) that
// writes whatever bytes and frames a test scripts, reads the client's frames only while told
// to, and answers nothing on its own unless asked. Blocking sockets, one thread per
// connection; every call comes from the test thread.
//
//   HostileTunnelServer server;
//   ...client connects to server.url() + "/ws/connect"...
//   auto conn = server.wait_connection();
//   conn->send_frame(0x83, "");      // FIN + reserved opcode 3
//   conn->set_reading(false);        // stalled: the client's writes pile up
//   conn->wait_peer_closed(1s);      // the client has closed its socket
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pw::testing {

using namespace std::chrono_literals;

// Waits until `done()` holds, checking every few milliseconds, at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s);

class RawWsConnection {
public:
    RawWsConnection(int fd, std::string target, std::map<std::string, std::string> headers,
                    int earlier_open_at_accept = 0);
    ~RawWsConnection();
    RawWsConnection(const RawWsConnection&) = delete;
    RawWsConnection& operator=(const RawWsConnection&) = delete;

    const std::string target;                          // the upgrade's request target, raw
    const std::map<std::string, std::string> headers;  // the upgrade's headers, lower-case names
    // How many of the server's earlier connections the client had not yet ended (closed or
    // reset) when this one was accepted.
    const int earlier_open_at_accept;

    // One frame as the server sends it (unmasked): `first_byte` holds FIN, the RSV bits and the
    // opcode, e.g. 0x81 a final text frame, 0x80 a final continuation, 0x83 reserved opcode 3.
    bool send_frame(std::uint8_t first_byte, std::string_view payload);
    bool send_text(std::string_view text) { return send_frame(0x81, text); }
    bool send_raw(std::string_view bytes);
    void send_connected(const std::string& public_url);
    void send_request(const std::string& id, const std::string& method, const std::string& path,
                      const std::map<std::string, std::string>& headers = {});

    // Reading the client is on by default; off, the socket is not read at all (a server that
    // stopped reading), only watched for the client's end.
    void set_reading(bool on);
    // Answer a close frame with one, and protocol pings with pongs (default on).
    void set_answer_control(bool on);

    // The next text message from the client, in order.
    std::optional<std::string> next_text(std::chrono::milliseconds timeout = 5s);
    bool wait_close_frame(std::chrono::milliseconds timeout = 5s);
    // Waits until the client has closed its end (FIN or reset); the server's socket then closes.
    bool wait_peer_closed(std::chrono::milliseconds timeout = 5s);
    bool peer_closed();
    // The client's end is seen on the socket now (FIN, reset), or the socket is closed.
    bool peer_end_seen();
    // Bytes of the client's frames that were read.
    std::size_t bytes_read();

    void close();  // closes the server's socket

private:
    void read_loop();
    void close_locked();

    int fd_;
    std::mutex write_mu_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool reading_ = true;
    bool answer_control_ = true;
    bool close_frame_ = false;
    bool peer_closed_ = false;
    bool closed_ = false;
    bool stop_ = false;
    std::size_t bytes_read_ = 0;
    std::deque<std::string> texts_;
    std::thread reader_;
};

class HostileTunnelServer {
public:
    HostileTunnelServer();
    ~HostileTunnelServer();
    HostileTunnelServer(const HostileTunnelServer&) = delete;
    HostileTunnelServer& operator=(const HostileTunnelServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "ws://localhost:<port>"
    // The upgraded connections, in order of arrival.
    std::shared_ptr<RawWsConnection> wait_connection(std::chrono::milliseconds timeout = 5s);
    int accepted() const;

private:
    void accept_loop();

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<RawWsConnection>> pending_;
    std::vector<std::shared_ptr<RawWsConnection>> all_;
    int accepted_ = 0;
    bool stop_ = false;
    std::thread acceptor_;
};

}  // namespace pw::testing
