#pragma once
// Sockets made non-blocking when they are created (socket and accept4 with SOCK_NONBLOCK) and
// handed to Asio as such: no ioctl to switch the mode later, and none to take the descriptor
// out of the event loop when it is closed.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace pw {

// Opens `sock` (closed) for `protocol`, non-blocking and close-on-exec.
boost::system::error_code open_nonblocking(boost::asio::ip::tcp::socket& sock, const boost::asio::ip::tcp& protocol);

// Takes one waiting connection of the listening `fd` into `peer` (closed), non-blocking and
// close-on-exec; would_block when none waits.
boost::system::error_code accept_nonblocking(int fd, const boost::asio::ip::tcp& protocol,
                                             boost::asio::ip::tcp::socket& peer);

// Switches `sock` to non-blocking unless it already is (a system call saved when it is).
void ensure_nonblocking(boost::asio::ip::tcp::socket& sock);

// The pending error of a socket whose connect has ended (none: it stands).
boost::system::error_code socket_error(int fd);

// Connects a non-blocking socket. On the loopback interface the handshake has usually finished
// by the time connect() returns, so one poll() without waiting tells; only a connect still
// under way waits for writability (what Asio's async_connect always does, with one poll() more).
// Without `settle`, a connect under way is left so (in_progress): the first write settles it.
boost::asio::awaitable<boost::system::error_code> connect_socket(boost::asio::ip::tcp::socket& sock,
                                                                 const boost::asio::ip::tcp::endpoint& ep,
                                                                 bool settle);

}  // namespace pw
