#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "server/awaited.hpp"
#include "server/connection_move.hpp"
#include "server/hand_over.hpp"
#include "server/linger_close.hpp"
#include "server/read_outcome.hpp"
#include "server/request_reader.hpp"
#include "server/requeue.hpp"
#include "server/response_sender.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Counts the connection out of the server's total and its thread's exactly once.
class ActiveCount {
 public:
  ActiveCount(std::atomic<std::size_t>* active, std::atomic<std::size_t>* thread_active)
      : active_(active), thread_active_(thread_active) {}
  ~ActiveCount() { Release(); }
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;
  void Release() {
    if (active_ != nullptr) active_->fetch_sub(1, std::memory_order_relaxed);
    LeaveThread();
  }
  // The connection goes on on another thread, still counted in the server's total by its task
  // there: counts it out of this thread's only.
  void LeaveThread() {
    if (thread_active_ != nullptr) thread_active_->fetch_sub(1, std::memory_order_relaxed);
    active_ = nullptr;
    thread_active_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* active_;
  std::atomic<std::size_t>* thread_active_;
};

AfterAnswer AfterAnswerTo(const http::Request& request, const http::Response& response) {
  if (response.takeover) return AfterAnswer::kHandOver;
  if (request.close_after || response.close) return AfterAnswer::kClose;
  return AfterAnswer::kKeepOpen;
}

// Why a busy stretch of a connection ended.
enum class Pause {
  kIdle,   // nothing of a next request has come yet: wait for it without the serving state
  kEnded,  // the connection is closed, gone or handed over
};

// Serves requests until the connection ends or goes idle between requests. The state of serving
// (reader, sender, request, answer) lives in this task's frame, which goes away while the
// connection waits idle, so that an idle keep-alive connection holds little more than its socket.
asio::awaitable<Pause> ServeUntilIdle(tcp::socket& socket, const ConnectionEnv& env,
                                      ActiveCount& active, ConnectionLoad& load) {
  RequestReader reader(socket);
  ResponseSender sender(socket, *env.clock, env.answers);
  // After an answer the task lets the thread's other ready tasks run first: the client has
  // rarely sent its next request yet, and a read tried at once would come back empty (EAGAIN)
  // before the wait for readiness; a busy thread then usually finds the request already there,
  // and on an idle one the read simply waits as before. Going to the back of the queue each
  // time also keeps a client that pipelines without end from holding the thread.
  const Requeue requeue(socket.get_executor());
  http::Request request;
  http::Response response;
  bool answered = false;  // an answer has just gone out; its wait behind the others is to come

  for (;;) {
    // The head. Nothing is held back while waiting for the client.
    reader.BeginRequest();
    ReadEnd end = reader.ParseHead(request);
    while (end == ReadEnd::kNeedMore) {
      if (sender.Holding() && !co_await sender.FlushHeld()) co_return Pause::kEnded;
      if (std::exchange(answered, false)) co_await requeue;
      if (!reader.BetweenRequests()) {
        end = co_await reader.ReadMore(request);
      } else if (!reader.TryReadNow(request, end)) {
        co_return Pause::kIdle;
      }
    }

    // The body, then the form it may hold.
    if (end == ReadEnd::kComplete && reader.BodyFollows()) {
      if (sender.Holding() && !co_await sender.FlushHeld()) co_return Pause::kEnded;
      end = co_await reader.ReadBody(request);
    }
    if (end == ReadEnd::kComplete) {
      // A large form is parsed off this thread, which serves other connections meanwhile.
      if (reader.FormTakesLong(request)) {
        end = co_await reader.ParseFormOffThread(request);
      } else {
        end = reader.ParseForm(request);
      }
    }
    if (end == ReadEnd::kGone) co_return Pause::kEnded;
    if (end == ReadEnd::kRefused) {
      if (sender.Holding() && !co_await sender.FlushHeld()) co_return Pause::kEnded;
      if (co_await sender.Refuse(reader.refusal())) co_await LingerClose(socket, reader.Scratch());
      co_return Pause::kEnded;
    }

    // The handler.
    ResetResponse(response);
    try {
      co_await (*env.handler)(request, response);
    } catch (...) {
      // Handlers report failures as answers; one that throws anyway loses its connection.
      co_return Pause::kEnded;
    }

    // The answer.
    const AfterAnswer after = AfterAnswerTo(request, response);
    // Counted from here, so that a server stopping while this answer is written waits for the
    // task that takes the connection over.
    PendingTakeover pending_takeover(after == AfterAnswer::kHandOver ? env.taken_over : nullptr);
    // Most answers go out at once or with the thread's batch, without a coroutine of their own.
    ResponseSender::Step sent =
        sender.SendNow(request, response, after, reader.NextRequestWaiting());
    // A batched answer has gone out once the task runs again from the back of the queue: the
    // wait behind the thread's other tasks that follows every answer (see `requeue`) comes now.
    const bool batched = sent == ResponseSender::Step::kBatched;
    if (batched) {
      co_await requeue;
      sent = sender.SettleBatched(response);
    }
    if (sent == ResponseSender::Step::kFailed) co_return Pause::kEnded;
    if (sent == ResponseSender::Step::kPending && !co_await sender.FinishSend(response)) {
      co_return Pause::kEnded;
    }
    answered = !batched;
    if (env.balance != nullptr) env.balance->CountRequest(load);
    switch (after) {
      case AfterAnswer::kHandOver:
        active.Release();  // a connection handed over no longer counts toward the limit
        HandOver(socket, reader.TakeUnread(), std::move(response.takeover),
                 pending_takeover.Release());
        co_return Pause::kEnded;
      case AfterAnswer::kClose:
        co_await LingerClose(socket, reader.Scratch());
        co_return Pause::kEnded;
      case AfterAnswer::kKeepOpen:
        reader.EndRequest(request);
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const ConnectionEnv& env,
                                      ConnectionLoad load) {
  ActiveCount active(env.active, env.thread_active);
  // Lets answers be written without a wait in the usual case; asynchronous operations are not
  // affected.
  boost::system::error_code nb_ec;
  socket.non_blocking(true, nb_ec);
  if (nb_ec) co_return;
  for (;;) {
    if (co_await ServeUntilIdle(socket, env, active, load) == Pause::kEnded) co_return;
    // Idle, with nothing read or held: the moment a connection may go to a less busy thread.
    if (env.balance != nullptr) {
      const std::size_t to = env.balance->MoveTarget(load);
      if (to != ThreadBalance::kStay) {
        if (MoveConnection(socket, env.lanes[to], load)) active.LeaveThread();
        co_return;
      }
    }
    // Idle: readiness is awaited only after a read found nothing, so none can be missed.
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return;
  }
}

}  // namespace server
