// Drives a hiredis asynchronous context from an Asio io_context: hiredis asks for read and write
// readiness through its event hooks, and the context's socket is watched with a
// posix::stream_descriptor that never owns the descriptor (hiredis closes it).
//
// Threads: the context, its callbacks and the io_context's handlers all run on the one thread
// that runs `io`; the context must be used on that thread only.
#pragma once

#include <hiredis/async.h>

#include <boost/asio/io_context.hpp>

namespace redis {

namespace asio = boost::asio;

// Hooks `context` to `io` and starts watching for its connection. Returns false when something is
// attached already. The attachment ends by itself when hiredis frees the context; readiness
// waits still pending then complete without touching it.
bool AttachToAsio(redisAsyncContext* context, asio::io_context& io);

}  // namespace redis
