// Moving an idle keep-alive connection to another I/O thread (thread_balance.hpp decides when).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "server/connection.hpp"
#include "server/thread_balance.hpp"

namespace server {

// Moves the connection on `socket` to `lane`, the way an accepted connection is handed to its
// thread. Only for a connection that is idle: nothing unread, no answer pending, no operation
// outstanding on the socket. Its descriptor leaves this thread's reactor at once and joins the
// lane's; a new connection task there, going on with `load`, first reads whatever arrived
// meanwhile, so no request is lost. The connection stays counted in the server's total; the
// caller counts it out of its own thread's count when this returns true (the lane's count already
// has it). False when the connection is gone instead (its descriptor could not be moved): the
// caller ends it as usual. If the lane's context is stopped before the new task has run, the
// descriptor closes with that context.
bool MoveConnection(boost::asio::ip::tcp::socket& socket, const IoLane& lane, ConnectionLoad load);

}  // namespace server
