/*
 * Answers the login, registration and user name requests and binds their handlers to routes. Login
 * and registration are coroutines that decode the body into a parameter struct, await the store
 * and then write the answer; the first error ends the handler and is returned in place of an
 * answer. The name request needs no store call of its own, since it reads the account that the
 * session gate admitted ahead of it.
 */
#include "router/auth.hpp"

#include <string>
#include <utility>

#include "auth/uuid.hpp"
#include "body/background_decoding.hpp"

namespace router {
namespace {

constexpr char kRegistered[] =
    "User registered successfully, please check your inbox & proceed to login.";
constexpr char kLoggedIn[] = "Success!!!!!";
// The client drops the cookie after this many seconds; the session itself stays valid.
constexpr char kCookieAttributes[] = "; max-age=5; path=/; SameSite=Lax";

}  // namespace

asio::awaitable<web::Error> AuthRouter::HandleLogin(web::Ctx& ctx) const {
  repository::LoginParams params;
  // The fields point into params, which lives in the coroutine frame and so stays valid while
  // decoding is awaited.
  const body::BodyField fields[] = {{"loginname", "LoginName", &params.LoginName},
                                    {"password", "Password", &params.Password}};
  if (web::Error error = co_await body::DecodeBodyInBackground(ctx.Request(), fields)) {
    co_return error;
  }
  repository::LoginResult result = co_await authRepo.Login(ctx, params);
  // Must come before the cookie is built: on failure the token is all zero.
  if (result.error) co_return std::move(result.error);

  char text[auth::kTokenTextBytes];
  auth::WriteTokenText(result.token, text);
  std::string cookie;
  cookie.reserve(sizeof "session-token=" + sizeof text + sizeof kCookieAttributes);
  // The token text is appended by its length, so it needs no terminating null.
  cookie.append("session-token=").append(text, sizeof text).append(kCookieAttributes);
  ctx.Response().cookies.push_back(std::move(cookie));
  ctx.SendString(kLoggedIn);
  co_return web::Error();
}

asio::awaitable<web::Error> AuthRouter::HandleRegister(web::Ctx& ctx) const {
  repository::RegisterParams params;
  const body::BodyField fields[] = {{"username", "Username", &params.Username},
                                    {"firstname", "FirstName", &params.FirstName},
                                    {"lastname", "LastName", &params.LastName},
                                    {"loginname", "LoginName", &params.LoginName},
                                    {"emailaddress", "EmailAddress", &params.EmailAddress},
                                    {"password", "Password", &params.Password}};
  if (web::Error error = co_await body::DecodeBodyInBackground(ctx.Request(), fields)) {
    co_return error;
  }
  repository::RegisterResult result = co_await authRepo.Register(ctx, params);
  if (result.error) co_return std::move(result.error);
  // A store may report neither an error nor a new account; this becomes an error with empty text,
  // not the success message.
  if (!result.created) co_return web::Error::Plain("");
  ctx.SendString(kRegistered);
  co_return web::Error();
}

web::Outcome AuthRouter::GetName(web::Ctx& ctx) const {
  const repository::User* user = middleware::AdmittedUser(ctx);
  // Null when no gate ran before this handler.
  if (user == nullptr) {
    ctx.SendStatus(401);
    return web::Error();
  }
  ctx.SendString(user->Username);
  return web::Error();
}

web::Error NewAuthRouter(repository::AuthRepository& authRepo,
                         middleware::AuthMiddleware authMiddleware, const web::Group& group) {
  // The handlers refer to the store, which must outlive the routes.
  const AuthRouter handlers{authRepo};
  group.Post("/login", {web::Bind(handlers, &AuthRouter::HandleLogin)});
  group.Post("/register", {web::Bind(handlers, &AuthRouter::HandleRegister)});
  // The gate must come first, as it admits the user GetName reads.
  group.Get("/username", {web::Bind(authMiddleware, &middleware::AuthMiddleware::IsAuthenticated),
                          web::Bind(handlers, &AuthRouter::GetName)});
  return web::Error();
}

}  // namespace router
