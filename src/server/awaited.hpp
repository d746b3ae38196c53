// The completion token of the wire's coroutines: every asynchronous operation is awaited with its
// error as a value, so that no network failure leaves a connection's task as an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace server
