#pragma once
// Plain blocking loopback sockets for tests: connect, send, read back, one-shot exchanges.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pw::testing {

enum class Loopback { v4, v6 };

// An unbound TCP socket (IPv6 only for v6), or -1.
int loopback_socket(Loopback family);
bool bind_loopback(int fd, Loopback family, std::uint16_t port);
std::uint16_t bound_port(int fd);
// A listening socket on the loopback address (SO_REUSEADDR; `port` 0 for any), or -1.
int listen_loopback(Loopback family = Loopback::v4, int backlog = 128, std::uint16_t port = 0);
// Receive and send time-outs, so a broken test cannot hang.
void set_recv_timeout(int fd, int seconds);

// Connected socket or -1. Time-outs 20 s.
int connect_loopback(std::uint16_t port, Loopback family = Loopback::v4);
bool send_all(int fd, std::string_view data);
// Reads until end of stream (or error/time-out); `eof` tells whether the peer half-closed.
std::string recv_until_eof(int fd, bool* eof = nullptr);
std::string recv_exactly(int fd, std::size_t n);
// Reads until the peer closes or `limit` passes.
std::string read_until_close(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Connects, sends `data`, half-closes and returns everything that comes back
// ("<connect failed>" when nothing listens).
std::string round_trip(std::uint16_t port, const std::string& data);
// Sends `request` and reads until the peer closes or `limit` passes ("" when nothing listens).
std::string raw_exchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace pw::testing
