/*
 * Wraps a callback-driven session as one awaitable that completes when the session's on_end runs.
 */
#include "chat/upgrade.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "chat/session.hpp"

namespace chat {

asio::awaitable<void> Upgrade(std::shared_ptr<websocket::Connection> connection, Hub& hub,
                              std::function<void(std::string_view)> on_text) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // std::function needs a copyable target; the completion handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        Session::Options options;
        options.on_text = std::move(on_text);
        // Posting to the handler's own executor lets the session's clean-up return from on_end
        // before the waiting caller goes on, instead of running the caller inside it.
        options.on_end = [shared] { asio::post(std::move(*shared)); };
        Session::Start(std::move(connection), hub, std::move(options));
      },
      asio::use_awaitable);
}

}  // namespace chat
