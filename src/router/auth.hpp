// The account endpoints: registration, login and the logged-in user's name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "middleware/auth.hpp"
#include "repository/repository.hpp"
#include "web/app.hpp"
#include "web/context.hpp"
#include "web/error.hpp"

namespace router {

namespace asio = boost::asio;

// Holds only the store, which must outlive it; one value serves every connection at once. The
// coroutines of the handlers keep `this`: the value must outlive each call's coroutine, as the
// copies NewAuthRouter binds into the route table do.
struct AuthRouter {
  repository::AuthRepository& authRepo;

  // POST: decodes a LoginParams from the body (by its Content-Type), asks the store for a
  // session and answers 200 "Success!!!!!" with the one Set-Cookie
  // "session-token=<token>; max-age=5; path=/; SameSite=Lax". A decoding failure or the store's
  // error is returned as it is, and no cookie is set.
  asio::awaitable<web::Error> HandleLogin(web::Ctx& ctx) const;
  // POST: decodes a RegisterParams and asks the store to create the account; answers 200
  // "User registered successfully, please check your inbox & proceed to login.". A decoding
  // failure or the store's error is returned as it is; a store that reports neither creation
  // nor an error gives a plain error with an empty text.
  asio::awaitable<web::Error> HandleRegister(web::Ctx& ctx) const;
  // GET: answers 200 with the Username of the User the session gate admitted (AdmittedUser), or
  // the status-only 401 when there is none (the gate runs first on the route). Finishes at once.
  web::Outcome GetName(web::Ctx& ctx) const;
};

// Registers on `group`, in this order: POST "/login" (HandleLogin), POST "/register"
// (HandleRegister), GET "/username" (authMiddleware.IsAuthenticated, then GetName). The store
// must outlive the application. Always returns no error.
web::Error NewAuthRouter(repository::AuthRepository& authRepo,
                         middleware::AuthMiddleware authMiddleware, const web::Group& group);

}  // namespace router
