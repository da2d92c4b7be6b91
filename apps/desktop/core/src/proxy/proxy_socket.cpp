#include "proxy/proxy_socket.hpp"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/awaitable.hpp"

namespace pw {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

error_code last_error() { return error_code(errno, asio::error::get_system_category()); }

// Asio keeps a socket's mode in the state of its implementation, a protected member of the
// socket: a member pointer formed through a derived class reaches it on any tcp::socket. A
// descriptor adopted with assign() is also marked as possibly shared, which makes its close
// remove it from the event loop first; ours are never shared.
struct SocketState : tcp::socket {
    static void mark_nonblocking(tcp::socket& s) {
#if defined(BOOST_ASIO_HAS_IOCP) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
        error_code ignored;
        s.non_blocking(true, ignored);
#else
        namespace ops = asio::detail::socket_ops;
        auto& impl = (s.*(&SocketState::impl_)).get_implementation();
        impl.state_ = ops::stream_oriented | ops::user_set_non_blocking | ops::internal_non_blocking;
#endif
    }
};

error_code adopt(tcp::socket& sock, const tcp& protocol, int fd) {
    error_code ec;
    sock.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    SocketState::mark_nonblocking(sock);
    return {};
}

}  // namespace

error_code open_nonblocking(tcp::socket& sock, const tcp& protocol) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return last_error();
    return adopt(sock, protocol, fd);
}

error_code accept_nonblocking(int fd, const tcp& protocol, tcp::socket& peer) {
    int s = -1;
    do {
        s = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? error_code(asio::error::would_block) : last_error();
    return adopt(peer, protocol, s);
}

void ensure_nonblocking(tcp::socket& sock) {
    if (sock.non_blocking()) return;
    error_code ignored;
    sock.non_blocking(true, ignored);
}

error_code socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err == 0 ? error_code{} : error_code(err, asio::error::get_system_category());
}

asio::awaitable<error_code> connect_socket(tcp::socket& sock, const tcp::endpoint& ep, bool settle) {
    const int fd = sock.native_handle();
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return error_code{};
    if (errno != EINPROGRESS) co_return error_code(errno, asio::error::get_system_category());
    if (!settle) co_return asio::error::in_progress;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) {
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, tuple_awaitable);
        if (wec) co_return wec;
    } else if ((p.revents & (POLLERR | POLLHUP)) == 0) {
        co_return error_code{};
    }
    co_return socket_error(fd);
}

}  // namespace pw
