// The account records and the store interface through which the endpoints reach accounts and
// sessions.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "web/context.hpp"
#include "web/error.hpp"

namespace repository {

namespace asio = boost::asio;

// The body of a registration request.
struct RegisterParams {
  std::string Username;      // "username"
  std::string FirstName;     // "firstname"
  std::string LastName;      // "lastname"
  std::string LoginName;     // "loginname": the account's unique key
  std::string EmailAddress;  // "emailaddress"
  std::string Password;      // "password", in clear
};

// The body of a login request.
struct LoginParams {
  std::string LoginName;  // "loginname"
  std::string Password;   // "password"
};

// One stored account. Never changes once stored.
struct User {
  std::string Username;
  std::string FirstName;
  std::string LastName;
  std::string LoginName;     // equals the key the record is stored under
  std::string EmailAddress;  // "email"
  std::string Password;      // the 60-character bcrypt hash text; the password is never stored
};

// A session token: a 16-byte version-1 UUID. The all-zero token is never issued.
using SessionToken = std::array<std::uint8_t, 16>;

struct [[nodiscard]] RegisterResult {
  bool created = false;
  web::Error error;
};
struct [[nodiscard]] LoginResult {
  SessionToken token{};  // all zero on failure
  web::Error error;
};
struct [[nodiscard]] UserResult {
  User user;  // all fields empty on failure
  web::Error error;
};

// The store interface. Each operation takes the request's context first; any number of tasks may
// call any operation at once, and each behaves as one indivisible step. GetUserByToken fails with
// a plain error when no account belongs to the token, and with a status error when the store
// could not find out (a shared store out of reach).
class AuthRepository {
 public:
  virtual ~AuthRepository() = default;
  virtual asio::awaitable<RegisterResult> Register(web::Ctx& ctx, const RegisterParams& params) = 0;
  virtual asio::awaitable<LoginResult> Login(web::Ctx& ctx, const LoginParams& params) = 0;
  virtual asio::awaitable<UserResult> GetUserByToken(web::Ctx& ctx, const SessionToken& token) = 0;

  // GetUserByToken's answer at once and without a copy, from a store that can give it without
  // waiting (one kept in this process): the account, or null when no account belongs to the
  // token. The record stays valid as long as the store. Nothing from a store that has to ask
  // elsewhere; the caller then awaits GetUserByToken.
  virtual std::optional<const User*> FindUserNow(const SessionToken& token) const {
    (void)token;
    return std::nullopt;
  }
};

}  // namespace repository
