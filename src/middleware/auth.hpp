// The session gate in front of the routes that need a logged-in user.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "repository/repository.hpp"
#include "web/context.hpp"
#include "web/error.hpp"

namespace middleware {

namespace asio = boost::asio;

// The name of the cookie that carries the session token, and of the per-request value that
// holds the admitted User.
inline constexpr std::string_view kSessionCookie = "session-token";
inline constexpr std::string_view kUserLocal = "user";

// Holds only the store, which must outlive it; one value serves every connection at once. A
// coroutine its handler returns keeps `this`: the value must outlive it, as the copy bound into
// the route table does.
struct AuthMiddleware {
  repository::AuthRepository& ar;

  // The gate. Reads the "session-token" cookie, parses it as a session token and asks the store
  // for its account. Prints one console line per request and then:
  //   "1" no such cookie, or an empty one   -> status-only 401
  //   "2" the value is not a token text     -> status-only 401
  //   "3" the store knows no such session   -> status-only 401
  //       (the store could not look: it gave a status error, which is the answer, e.g. 500)
  //   "4" admitted: AdmittedUser gives the User while the request is passed on; the result is
  //       whatever the following handlers return.
  // The store's failure text never reaches the client. A store in this process answers at once:
  // then, and whenever the answer is a refusal, the outcome is ready without a coroutine.
  web::Outcome IsAuthenticated(web::Ctx& ctx) const;

 private:
  // The gate's end for a store that has to be awaited.
  asio::awaitable<web::Error> AwaitStore(web::Ctx& ctx, repository::SessionToken token) const;
};

// The User the gate admitted, for the handlers after it; else a User set as the per-request
// value "user" (kUserLocal). Null when there is none.
const repository::User* AdmittedUser(const web::Ctx& ctx);

}  // namespace middleware
