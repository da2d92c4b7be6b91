#pragma once
// The completion token of the coroutine code: an operation's error comes back as a value, the
// first element of a tuple, never as an exception.
//   auto [ec, n] = co_await socket.async_read_some(buf, tuple_awaitable);
// Awaiting a value that cannot fail (a lock, another coroutine's result) uses use_awaitable.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pw {

inline constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace pw
