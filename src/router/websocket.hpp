// The chat page route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "web/app.hpp"
#include "web/context.hpp"
#include "web/error.hpp"

namespace router {

namespace asio = boost::asio;

// Registers GET (and so HEAD) "/" on `group` with ServeChatPage as its only handler. Called once
// at start-up with the "/api/web" group. Always answers no error.
web::Error NewWebSocketRouter(const web::Group& group);

// The chat page handler: sends the page at PARLEY_PAGE_PATH (fixed when the service is built)
// with gzip allowed. The page is opened at the first request, not at start-up; its sender lives
// for the rest of the process. Fails only when the page cannot be opened: 404
// "sendfile: file <path> not found". Prints nothing.
asio::awaitable<web::Error> ServeChatPage(web::Ctx& ctx);

}  // namespace router
