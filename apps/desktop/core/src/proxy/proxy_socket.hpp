#pragma once
// Sockets made non-blocking when they are created (socket and accept4 with SOCK_NONBLOCK) and
// handed to Asio as such: no ioctl to switch the mode later, and none to take the descriptor
// out of the event loop when it is closed.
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

}  // namespace pw
