#pragma once
// Plumbing for the targets that feed a whole connection: a connected socket pair inside the
// process, the client side that sends the input and collects the answer, and running the
// event loop until the flags say the connection's work is done.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

namespace pw::fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;

inline void quiet_process() {
    ::setenv("PONDWISP_LOG", "off", 1);
    std::signal(SIGPIPE, SIG_IGN);
}

// Two connected stream sockets; opened as TCP sockets, which is what the servers take.
inline std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    tcp::socket a(io), b(io);
    a.assign(tcp::v4(), fds[0]);
    b.assign(tcp::v4(), fds[1]);
    return {std::move(a), std::move(b)};
}

// Sends `bytes`, then ends the sending side (the peer sees EOF).
inline asio::awaitable<void> send_all(tcp::socket& sock, std::string bytes, bool& done) {
    (void)co_await asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    done = true;
}

// Reads until the peer closes; keeps the first `keep` bytes.
inline asio::awaitable<void> receive_all(tcp::socket& sock, std::string& out, bool& done,
                                         std::size_t keep = 1 << 20) {
    std::array<char, 16384> buf;
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (out.size() < keep) out.append(buf.data(), std::min(n, keep - out.size()));
    }
    done = true;
}

// Runs handlers until every flag is set, then those that became ready meanwhile (so a run
// leaves little behind); timers still pending run in a later call.
template <class... Flags>
void run_until(asio::io_context& io, const Flags&... flags) {
    io.restart();
    while (!(flags && ...))
        if (io.run_one() == 0) io.restart();
    while (io.poll() != 0) {
    }
}

}  // namespace pw::fuzz
