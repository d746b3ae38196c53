#include "middleware/auth.hpp"

#include <optional>

#include "auth/uuid.hpp"
#include "base/console.hpp"
#include "web/cookies.hpp"

namespace middleware {

asio::awaitable<web::Error> AuthMiddleware::IsAuthenticated(web::Ctx& ctx) const {
  std::optional<std::string_view> cookie = web::FindCookie(ctx.Request(), kSessionCookie);
  if (!cookie || cookie->empty()) {
    console::Line("1");
    ctx.SendStatus(401);
    co_return web::Error();
  }
  std::optional<repository::SessionToken> token = auth::ParseToken(*cookie);
  if (!token) {
    console::Line("2");
    ctx.SendStatus(401);
    co_return web::Error();
  }
  repository::UserResult found = co_await ar.GetUserByToken(ctx, *token);
  if (found.error) {
    console::Line("3");
    // A status error means the store could not look (it may be out of reach): the session may
    // be sound, so the client is not told to forget it.
    if (found.error.IsStatus()) co_return std::move(found.error);
    ctx.SendStatus(401);
    co_return web::Error();
  }
  console::Line("4");
  ctx.SetLocal(std::string(kUserLocal), std::move(found.user));
  co_return co_await ctx.Next();
}

}  // namespace middleware
