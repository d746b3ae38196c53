// One process's link to the shared Redis server: a command connection and, once someone
// subscribes, a subscription connection, both driven by hiredis on a thread of the link's own.
//
// Connecting and reconnecting: both connections are made at once and remade after any failure,
// with a backoff from 50 ms doubling up to 1 s. A command connection whose oldest reply is more
// than kReplyBound late (or whose connect takes that long) is dropped and remade, so a server
// that stops answering fails the callers within that bound rather than holding them. Standard
// error gets one line when the link goes down (or cannot be made at start) and one when both
// connections are back, never one per attempt.
//
// Threads: Command and Publish may be called from any thread at once. Listener callbacks run on
// the link's thread and must not block.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redis/reply.hpp"
#include "redis/url.hpp"

namespace redis {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kReplyBound{2000};

// Receives what arrives on a subscribed channel. All on the link's thread.
class Listener {
 public:
  virtual ~Listener() = default;
  // The subscription is in place (at first and after every reconnection).
  virtual void Subscribed() = 0;
  // One message published on the channel.
  virtual void Message(std::string_view payload) = 0;
  // The subscription broke: messages published from now until Subscribed are not received.
  virtual void Lost() = 0;
};

class Link {
 public:
  // Something awaiting a reply; completed exactly once, on the link's thread.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    virtual void Complete(Reply reply) = 0;
  };

  // Starts the link's thread, which connects to `address` at once and keeps trying.
  explicit Link(Address address);
  // Never called in the service (the link lives as long as the process); tests end it.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends one command (each argument binary-safe) and completes, on the caller's executor, with
  // its reply, or kFailed when the link is down or the reply is more than kReplyBound late.
  // Commands sent one after the other travel pipelined on the one connection.
  template <class Token = const asio::use_awaitable_t<>&>
  auto Command(std::vector<std::string> args, Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(Reply)>(
        [this](auto handler, std::vector<std::string> args) {
          Send(std::move(args), MakeWaiter(std::move(handler)));
        },
        token, std::move(args));
  }

  // Sends one command; `waiter` is completed on the link's thread.
  void Send(std::vector<std::string> args, std::unique_ptr<Waiter> waiter);
  // Subscribes `listener` to `channel` for the life of the link, resubscribing after every
  // reconnection. One subscription per link; `listener` must outlive the link.
  void Subscribe(std::string channel, Listener& listener);

 private:
  template <class Handler>
  static std::unique_ptr<Waiter> MakeWaiter(Handler handler) {
    struct Resume final : Waiter {
      explicit Resume(Handler h) : handler(std::move(h)) {}
      void Complete(Reply reply) override {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [h = std::move(handler), r = std::move(reply)]() mutable {
          std::move(h)(std::move(r));
        });
      }
      Handler handler;
    };
    return std::make_unique<Resume>(std::move(handler));
  }

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace redis
