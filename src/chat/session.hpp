// One chat connection's handler, driven by the link's readiness: registers the connection with
// the hub, posts every text message to Broadcast, and unregisters it on every path out.
//
// An idle connection holds no coroutine frame: between messages the session waits for the
// socket to become readable with a plain callback, and the task that reads and posts runs only
// while there are bytes to read (or a post or a control reply to finish).
//
// Console lines, order and failure handling are those of the handler: "2", the registration,
// "12", per text "Messgae" and "Messgae BCd", per binary message the type line, the read error
// line for a reported close, "ASDF", then "1" and the unregistration. An unexpected failure
// (an exception from a step or from `on_text`) skips to the clean-up, is reported on standard
// error, and is sent to the client as one text message {"error":"..."}.
//
// Threads: everything runs on the connection's executor; the hub's posts complete there too.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include "chat/hub.hpp"
#include "websocket/connection.hpp"

namespace chat {

class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Options {
    // Sees each text message before it is posted; may throw (an unexpected failure).
    std::function<void(std::string_view)> on_text;
    // Runs once the handler has ended (after the clean-up), on the connection's executor.
    std::function<void()> on_end;
    // Shuts the link down when the session lets go of it, also when it is destroyed unfinished
    // (its I/O context torn down while it waits).
    bool shutdown_at_end = false;
    // Kept until the session lets go of the link.
    websocket::TakeoverCount count;
  };

  // Starts the handler for `connection`. Call on the connection's executor.
  static void Start(std::shared_ptr<websocket::Connection> connection, Hub& hub, Options options);

  Session(std::shared_ptr<websocket::Connection> connection, Hub& hub, Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  // Runs the steps from registration (`first`) or from a wake-up until the connection is idle
  // again (then it arms the wait and ends) or reading has ended (then it cleans up).
  static boost::asio::awaitable<void> Run(std::shared_ptr<Session> self, bool first);
  // Waits for the socket to become readable with a callback, then runs the steps again.
  void WaitIdle();
  boost::asio::awaitable<void> CleanUp(std::exception_ptr failure);

  std::shared_ptr<websocket::Connection> connection_;
  Hub& hub_;
  Options options_;
  bool unregistered_ = false;
};

}  // namespace chat
