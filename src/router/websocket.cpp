/*
 * Puts the chat page at the root of a route group and serves every request for it through one
 * shared sender.
 */
#include "router/websocket.hpp"

#include "files/file_sender.hpp"

namespace router {

web::Error NewWebSocketRouter(const web::Group& group) {
  group.Get("/", {ServeChatPage});
  return web::Error{};
}

asio::awaitable<web::Error> ServeChatPage(web::Ctx& ctx) {
  static files::FileSender page(PARLEY_PAGE_PATH);
  co_return co_await page.Send(ctx.Request(), ctx.Response(), /*compress=*/true);
}

}  // namespace router
