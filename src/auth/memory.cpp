#include "auth/memory.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "auth/password.hpp"
#include "auth/session_table.hpp"
#include "auth/store_texts.hpp"
#include "auth/uuid.hpp"

namespace auth {
namespace {

namespace asio = boost::asio;

using repository::LoginParams;
using repository::LoginResult;
using repository::RegisterParams;
using repository::RegisterResult;
using repository::SessionToken;
using repository::User;
using repository::UserResult;

// Thread safety: `mu` guards the accounts and serialises the writers of `sessions`. Account reads
// take it shared, inserts exclusive; nothing slow ever runs while it is held. Session lookups,
// which every request with a cookie makes, take no lock at all (see SessionTable). Entries are
// only ever added, and a stored User never changes or moves, so a session can point at its
// account and a copy read at any time stays true.
class authRepository final : public repository::AuthRepository {
 public:
  explicit authRepository(work::WorkerPool& pool) : pool_(pool) {}

  asio::awaitable<RegisterResult> Register(web::Ctx&, const RegisterParams& params) override {
    if (HasUser(params.LoginName)) co_return RegisterFailure();
    // Refused before any hashing work is queued.
    if (params.Password.size() > kBcryptMaxKeyBytes) co_return RegisterFailure();
    std::optional<std::string> hash =
        co_await pool_.Run([&params] { return HashPassword(params.Password); });
    if (!hash) co_return RegisterFailure();

    User user{params.Username,  params.FirstName,    params.LastName,
              params.LoginName, params.EmailAddress, std::move(*hash)};
    {
      std::unique_lock lock(mu);
      // Another registration of the same name may have won while this one was hashing.
      if (!users.try_emplace(params.LoginName, std::move(user)).second) {
        co_return RegisterFailure();
      }
    }
    co_return RegisterResult{true, {}};
  }

  asio::awaitable<LoginResult> Login(web::Ctx&, const LoginParams& params) override {
    std::string hash;
    {
      std::shared_lock lock(mu);
      auto it = users.find(params.LoginName);
      if (it == users.end()) co_return LoginFailure();
      hash = it->second.Password;
    }
    std::optional<SessionToken> token = co_await pool_.Run([&params, &hash] {
      std::optional<SessionToken> made;
      if (VerifyPassword(params.Password, hash)) made = ProcessUuidGenerator().Generate();
      return made;
    });
    if (!token) co_return LoginFailure();
    {
      std::unique_lock lock(mu);
      auto it = users.find(params.LoginName);  // accounts are never removed: it is still there
      // The generator never repeats a token; a clash would break the one-token-one-session rule.
      if (it == users.end() || !sessions.Add(*token, &it->second)) co_return LoginFailure();
    }
    co_return LoginResult{*token, {}};
  }

  asio::awaitable<UserResult> GetUserByToken(web::Ctx&, const SessionToken& token) override {
    co_return Find(token);
  }

  // Records are never changed or removed once stored, and the map's nodes never move.
  std::optional<const User*> FindUserNow(const SessionToken& token) const override {
    return sessions.Find(token);
  }

 private:
  static RegisterResult RegisterFailure() {
    return RegisterResult{false, web::Error::Plain(kRegisterFailed)};
  }
  static LoginResult LoginFailure() { return LoginResult{{}, web::Error::Plain(kLoginFailed)}; }

  bool HasUser(const std::string& login_name) const {
    std::shared_lock lock(mu);
    return users.contains(login_name);
  }

  UserResult Find(const SessionToken& token) const {
    if (const User* user = sessions.Find(token)) return UserResult{*user, {}};
    return UserResult{{}, web::Error::Plain(kNotLoggedIn)};
  }

  work::WorkerPool& pool_;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, User> users;  // by login name
  SessionTable sessions;                        // token to account
};

}  // namespace

std::unique_ptr<repository::AuthRepository> NewMemoryStore(work::WorkerPool& pool) {
  return std::make_unique<authRepository>(pool);
}

}  // namespace auth
