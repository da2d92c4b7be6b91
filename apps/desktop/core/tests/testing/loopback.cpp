/*
 * Wraps blocking TCP sockets on the loopback addresses, so that tests can play client or server
 * with few lines. The lower functions create, bind and connect descriptors, which the caller then
 * owns and must close; a failed call closes what it opened and returns -1. The send and receive
 * helpers loop over partial transfers and report failure by a false or short result instead of
 * throwing. The two exchange functions join these steps and close their own descriptor.
 */
#include "testing/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace pw::testing {

// A blocked call then fails with -1 and EAGAIN, which the read loops here treat as the end of
// reading. Zero seconds would mean no time-out at all.
void set_recv_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int loopback_socket(Loopback family) {
    int fd = ::socket(family == Loopback::v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && family == Loopback::v6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    return fd;
}

// Port 0 lets the kernel pick a free port, which bound_port reads back afterwards.
bool bind_loopback(int fd, Loopback family, std::uint16_t port) {
    if (family == Loopback::v4) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::uint16_t bound_port(int fd) {
    // Large enough for either family; the family the kernel fills in decides how the port is read.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

int listen_loopback(Loopback family, int backlog, std::uint16_t port) {
    int fd = loopback_socket(family);
    if (fd < 0) return -1;
    // Has to be set before bind, where it allows a port whose old connections are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!bind_loopback(fd, family, port) || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_loopback(std::uint16_t port, Loopback family) {
    int fd = loopback_socket(family);
    if (fd < 0) return -1;
    int rc;
    if (family == Loopback::v4) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    set_recv_timeout(fd, 20);
    return fd;
}

bool send_all(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test program. If 4 of 10 bytes are taken, the next call sends 6 from
        // offset 4.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string recv_until_eof(int fd, bool* eof) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            if (eof) *eof = true;
            return out;
        }
        if (n < 0) {
            // An error or time-out still returns the bytes received so far; only `eof` tells this
            // apart from a complete stream.
            if (eof) *eof = false;
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::string recv_exactly(int fd, std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        // The cap keeps bytes beyond `n` in the socket for the next reader: for 70000, at most
        // 4464 are asked for once 65536 have arrived.
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

std::string round_trip(std::uint16_t port, const std::string& data) {
    int fd = connect_loopback(port);
    if (fd < 0) return "<connect failed>";
    std::string back;
    // Reading runs beside sending, because a peer that echoes large data would otherwise fill the
    // buffers in both directions and block both sides. The join below must come before `back` is
    // used and the descriptor closed.
    std::thread reader([&] { back = recv_until_eof(fd); });
    send_all(fd, data);
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
    return back;
}

std::string read_until_close(int fd, std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        // The deadline is fixed at the start, so a peer that trickles bytes cannot extend it. A
        // remainder under 1 ms rounds down to 0 and ends the loop.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string raw_exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    // The sending side stays open, unlike in round_trip, so a peer that keeps the connection alive
    // makes this last the whole `limit`.
    send_all(fd, request);
    auto out = read_until_close(fd, limit);
    ::close(fd);
    return out;
}

}  // namespace pw::testing
