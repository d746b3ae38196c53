#include "middleware/auth.hpp"

#include <any>
#include <optional>

#include "auth/uuid.hpp"
#include "base/console.hpp"
#include "web/cookies.hpp"

namespace middleware {
namespace {

// The account the gate admitted, while the following handlers run.
constexpr web::LocalKey<repository::User> kAdmitted;

web::Outcome Refuse(web::Ctx& ctx, std::string_view line) {
  console::Line(line);
  ctx.SendStatus(401);
  return web::Error();
}

asio::awaitable<web::Error> ForgetAfter(web::Ctx& ctx, asio::awaitable<web::Error> pending) {
  web::Error result = co_await std::move(pending);
  ctx.SetLocal(kAdmitted, nullptr);
  co_return result;
}

// "4": passes the request on with `user` admitted until the following handlers have ended;
// `user` must stay where it is until then.
web::Outcome Admit(web::Ctx& ctx, const repository::User& user) {
  console::Line("4");
  ctx.SetLocal(kAdmitted, &user);
  web::Outcome next = ctx.PassOn();
  if (!next.Ready()) return ForgetAfter(ctx, next.TakePending());
  ctx.SetLocal(kAdmitted, nullptr);
  return next;
}

}  // namespace

web::Outcome AuthMiddleware::IsAuthenticated(web::Ctx& ctx) const {
  std::optional<std::string_view> cookie = web::FindCookie(ctx.Request(), kSessionCookie);
  if (!cookie || cookie->empty()) return Refuse(ctx, "1");
  std::optional<repository::SessionToken> token = auth::ParseToken(*cookie);
  if (!token) return Refuse(ctx, "2");
  // A store in this process answers at once, without a copy of the record; another is awaited.
  std::optional<const repository::User*> now = ar.FindUserNow(*token);
  if (!now) return AwaitStore(ctx, *token);
  if (*now == nullptr) return Refuse(ctx, "3");
  return Admit(ctx, **now);
}

asio::awaitable<web::Error> AuthMiddleware::AwaitStore(web::Ctx& ctx,
                                                       repository::SessionToken token) const {
  repository::UserResult found = co_await ar.GetUserByToken(ctx, token);
  if (found.error) {
    // A status error means the store could not look (it may be out of reach): the session may
    // be sound, so the client is not told to forget it.
    if (found.error.IsStatus()) {
      console::Line("3");
      co_return std::move(found.error);
    }
    co_return Refuse(ctx, "3").TakeError();
  }
  // The user stays in this frame while the following handlers run.
  web::Outcome next = Admit(ctx, found.user);
  if (next.Ready()) co_return next.TakeError();
  co_return co_await next.TakePending();
}

const repository::User* AdmittedUser(const web::Ctx& ctx) {
  if (const repository::User* admitted = ctx.Local(kAdmitted)) return admitted;
  const std::any* local = ctx.Local(kUserLocal);
  if (local == nullptr) return nullptr;
  return std::any_cast<repository::User>(local);
}

}  // namespace middleware
