// Serving one HTTP/1.1 connection: read a request within the limits, run the handler, write the
// answer, and repeat until the connection closes or is handed over.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

#include "http/http_date.hpp"
#include "http/http_message.hpp"
#include "server/handlers.hpp"
#include "server/thread_balance.hpp"

namespace server {

struct IoLane;
class AnswerBatch;

// What a connection shares with the server, one per I/O thread. It and every pointer in it must
// outlive the connection's task.
struct ConnectionEnv {
  const RequestHandler* handler = nullptr;
  const http::DateClock* clock = nullptr;  // the clock of the thread the connection runs on
  // Connections being served; the caller counted this one in before spawning it. The task
  // counts it out once, when it ends or hands the connection over.
  std::atomic<std::size_t>* active = nullptr;
  // The same count for the connection's own I/O thread alone, counted in and out alike. May be
  // null.
  std::atomic<std::size_t>* thread_active = nullptr;
  // Connections handed over whose new owner has not ended yet; counted in at the hand-over and
  // out when the taking-over task ends. May be null.
  std::atomic<std::size_t>* taken_over = nullptr;
  // The balance of the connection's I/O thread (thread_balance.hpp), which may move the connection
  // to another I/O thread while it is idle; null: it stays.
  ThreadBalance* balance = nullptr;
  // Every I/O thread, by the index the balance names.
  std::span<const IoLane> lanes;
  // The answer batch of the connection's I/O thread; null: answers are sent one by one.
  AnswerBatch* answers = nullptr;
};

// An I/O thread as the balance sees it: where a connection moved to it is served, and how.
struct IoLane {
  boost::asio::io_context* context = nullptr;
  const ConnectionEnv* env = nullptr;  // that thread's own
};

// The task of one connection; runs on the executor of `socket`, never blocks, and takes every
// network failure as a value (no exception leaves it). Requests that cannot be read get their
// answer ("Connection: close") and end the connection; nothing is logged. `load` is the
// connection's recent requests when it comes from another I/O thread (connection_move.hpp).
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const ConnectionEnv& env, ConnectionLoad load = {});

}  // namespace server
