#include "middleware/auth.hpp"

#include <any>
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
  // A store in this process answers at once, without a copy of the record; another is awaited.
  const repository::User* user = nullptr;
  repository::UserResult found;
  if (std::optional<const repository::User*> now = ar.FindUserNow(*token)) {
    user = *now;
  } else {
    found = co_await ar.GetUserByToken(ctx, *token);
    if (!found.error) user = &found.user;
  }
  if (user == nullptr) {
    console::Line("3");
    // A status error means the store could not look (it may be out of reach): the session may
    // be sound, so the client is not told to forget it.
    if (found.error.IsStatus()) co_return std::move(found.error);
    ctx.SendStatus(401);
    co_return web::Error();
  }
  console::Line("4");
  // The user stays where it is while the following handlers run (the store, or this frame);
  // the value points at it, which spares a copy on the heap, and is cleared before the frame
  // goes.
  ctx.SetLocal(std::string(kUserLocal), user);
  web::Error result = co_await ctx.Next();
  ctx.SetLocal(std::string(kUserLocal), std::any());
  co_return result;
}

const repository::User* AdmittedUser(const web::Ctx& ctx) {
  const std::any* local = ctx.Local(kUserLocal);
  if (local == nullptr) return nullptr;
  if (const auto* admitted = std::any_cast<const repository::User*>(local)) return *admitted;
  return std::any_cast<repository::User>(local);
}

}  // namespace middleware
