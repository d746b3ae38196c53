#include "chat/upgrade.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/console.hpp"
#include "base/write_all.hpp"
#include "websocket/close.hpp"
#include "websocket/frame.hpp"

namespace chat {
namespace {

std::string Describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Nothing is left to tell of a failure to write the report.
void WriteToStandardError(const std::string& text) { (void)base::WriteAll(STDERR_FILENO, text); }

// The stack of the reporting code, one frame a line.
std::string StackTrace() {
  void* frames[32];
  int count = ::backtrace(frames, 32);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    if (i > 0) trace += '\n';
    trace += symbols ? symbols[i] : "?";
  }
  std::free(symbols);
  return trace;
}

// Should the handler's frame be destroyed while it is suspended (its I/O context is being torn
// down), the hub must still let go of the connection.
class UnregisterUnlessDone {
 public:
  UnregisterUnlessDone(Hub& hub, std::shared_ptr<websocket::Connection> connection)
      : hub_(hub), connection_(std::move(connection)) {}
  ~UnregisterUnlessDone() {
    if (!done_) hub_.Unregister().Post(std::move(connection_), [] {});
  }
  void Done() { done_ = true; }

 private:
  Hub& hub_;
  std::shared_ptr<websocket::Connection> connection_;
  bool done_ = false;
};

}  // namespace

asio::awaitable<void> Upgrade(std::shared_ptr<websocket::Connection> connection) {
  // Not a coroutine itself: one frame less for every connection.
  return Upgrade(std::move(connection), ProcessHub(), {});
}

asio::awaitable<void> Upgrade(std::shared_ptr<websocket::Connection> connection, Hub& hub,
                              std::function<void(std::string_view)> on_text) {
  UnregisterUnlessDone unregister_guard(hub, connection);
  std::exception_ptr failure;
  // Registration, the read loop, the read error line and "ASDF", in this frame rather than a
  // coroutine of their own: one frame less for every connection.
  try {
    console::Line("2");
    co_await hub.Register().Post(connection);
    console::Line("12");
    websocket::Message ended;
    for (;;) {
      // Idle, the handler waits here, with none of the reading's state held.
      co_await connection->WaitReadable();
      websocket::Message message = co_await connection->ReadMessage();
      if (message.error) {
        ended = std::move(message);
        break;
      }
      if (message.type == websocket::kOpText) {
        console::Line({"Messgae", message.payload});
        if (on_text) on_text(message.payload);
        co_await hub.Broadcast().Post(message.payload);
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

  // Clean-up, on every path: the hub lets go of the connection before the handle is released.
  console::Line("1");
  co_await hub.Unregister().Post(connection);
  unregister_guard.Done();
  connection->Close();

  if (failure) {
    const std::string description = Describe(failure);
    WriteToStandardError("panic: " + description + "\n" + StackTrace() + "\n");
    nlohmann::json body = {{"error", description}};
    std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (std::error_code error = co_await connection->WriteTextHere(text)) {
      WriteToStandardError("could not write error response: " + error.message() + "\n");
    }
  }
}

}  // namespace chat
