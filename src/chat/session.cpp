#include "chat/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <utility>

#include "base/console.hpp"
#include "chat/failure_report.hpp"
#include "websocket/close.hpp"
#include "websocket/frame.hpp"

namespace chat {

namespace asio = boost::asio;

void Session::Start(std::shared_ptr<websocket::Connection> connection, Hub& hub, Options options) {
  auto session = std::make_shared<Session>(connection, hub, std::move(options));
  asio::co_spawn(connection->Executor(), Run(std::move(session), true), asio::detached);
}

Session::Session(std::shared_ptr<websocket::Connection> connection, Hub& hub, Options options)
    : connection_(std::move(connection)), hub_(hub), options_(std::move(options)) {}

Session::~Session() {
  // Destroyed unfinished (its I/O context is being torn down): the hub must still let go of the
  // connection.
  if (!unregistered_) hub_.Unregister().Post(connection_, [] {});
  if (options_.shutdown_at_end) connection_->Shutdown();
}

void Session::WaitIdle() {
  connection_->OnReadable([self = shared_from_this()] {
    asio::co_spawn(self->connection_->Executor(), Run(self, false), asio::detached);
  });
}

asio::awaitable<void> Session::Run(std::shared_ptr<Session> self, bool first) {
  websocket::Connection& connection = *self->connection_;
  std::exception_ptr failure;
  try {
    if (first) {
      console::Line("2");
      co_await self->hub_.Register().Post(self->connection_);
      console::Line("12");
    }
    // After a wake-up the read comes first: it waits on its own should the wake-up have been
    // for nothing.
    bool woken = !first;
    websocket::Message ended;
    for (;;) {
      if (!woken && !connection.ReadableNow()) {
        // Idle: this task ends, and the callback starts the next one.
        self->WaitIdle();
        co_return;
      }
      woken = false;
      websocket::Message message = co_await connection.ReadMessage();
      if (message.error) {
        ended = std::move(message);
        break;
      }
      if (message.type == websocket::kOpText) {
        console::Line({"Messgae", message.payload});
        if (self->options_.on_text) self->options_.on_text(message.payload);
        co_await self->hub_.Broadcast().Post(message.payload);
        console::Line({"Messgae BCd", message.payload});
      } else {
        console::Line({"Websocket message received of type: ", std::to_string(message.type)});
      }
    }
    // Going away and a vanished peer are the ordinary ends of a chat; they are not reported.
    if (ended.IsClose() && ended.close_code != websocket::kCloseGoingAway &&
        ended.close_code != websocket::kCloseAbnormal) {
      console::Line(
          {"Read error: ", websocket::CloseErrorText(ended.close_code, ended.close_reason)});
    }
    console::Line("ASDF");
  } catch (...) {
    failure = std::current_exception();
  }
  co_await self->CleanUp(std::move(failure));
}

asio::awaitable<void> Session::CleanUp(std::exception_ptr failure) {
  // On every path: the hub lets go of the connection before the handle is released.
  console::Line("1");
  co_await hub_.Unregister().Post(connection_);
  unregistered_ = true;
  // The texts handed to the link's thread before the hub let go may still wait there.
  co_await connection_->DeliveriesDone();
  connection_->Close();

  if (failure) {
    const std::string description = Describe(failure);
    ReportPanic(description);
    if (std::error_code error = co_await connection_->WriteTextHere(ErrorMessage(description))) {
      WriteToStandardError("could not write error response: " + error.message() + "\n");
    }
  }
  if (options_.on_end) std::exchange(options_.on_end, nullptr)();
}

}  // namespace chat
