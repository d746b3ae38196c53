/*
 * Registers accounts, logs users in and resolves session tokens through single EXISTS, GET and SET
 * NX commands on the link. The class keeps no accounts or sessions of its own and takes no lock;
 * the NX condition, applied in the server, decides between rivals. Register writes an encoded
 * record, Login reads it back, checks the password on the pool and writes the same bytes under a
 * new token, and GetUserByToken decodes that copy.
 */
#include "auth/redis_store.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/password.hpp"
#include "auth/store_texts.hpp"
#include "auth/user_record.hpp"
#include "auth/uuid.hpp"

namespace auth {
namespace {

namespace asio = boost::asio;

using redis::Reply;
using repository::LoginParams;
using repository::LoginResult;
using repository::RegisterParams;
using repository::RegisterResult;
using repository::SessionToken;
using repository::User;
using repository::UserResult;

std::string UserKey(const std::string& login_name) { return "parley:user:" + login_name; }

std::string SessionKey(const SessionToken& token) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "parley:session:";
  for (std::uint8_t byte : token) {
    // High nibble first: byte 0xa7 adds "a7", and a zero byte still adds two digits, so every key
    // has the same length.
    key += kHex[byte >> 4];
    key += kHex[byte & 15];
  }
  return key;
}

// A command's arguments. (Built here rather than from a braced list inside co_await, which
// GCC 12 miscompiles.)
template <class... Parts>
std::vector<std::string> Args(Parts&&... parts) {
  std::vector<std::string> args;
  args.reserve(sizeof...(parts));
  (args.emplace_back(std::forward<Parts>(parts)), ...);
  return args;
}

// Redis answers SET ... NX with the status OK when it wrote the key and with a null reply when the
// key already existed, so this one test covers a lost race as well as an error.
bool Stored(const Reply& reply) { return reply.kind == Reply::Kind::kStatus && reply.text == "OK"; }

class redisAuthRepository final : public repository::AuthRepository {
 public:
  redisAuthRepository(redis::Link& link, work::WorkerPool& pool) : link_(link), pool_(pool) {}

  asio::awaitable<RegisterResult> Register(web::Ctx&, const RegisterParams& params) override {
    if (params.Password.size() > kBcryptMaxKeyBytes) co_return RegisterFailure();
    std::string key = UserKey(params.LoginName);
    // This look only saves a hash for a taken name; the SET below is what claims it.
    Reply taken = co_await link_.Command(Args("EXISTS", key));
    // A reply that is not an integer also ends here, before any hashing is queued.
    if (taken.kind != Reply::Kind::kInteger || taken.integer != 0) co_return RegisterFailure();
    // The job borrows params by reference, which works because this coroutine stays suspended
    // until the job has finished.
    std::optional<std::string> hash =
        co_await pool_.Run([&params] { return HashPassword(params.Password); });
    if (!hash) co_return RegisterFailure();
    User user{params.Username,  params.FirstName,    params.LastName,
              params.LoginName, params.EmailAddress, std::move(*hash)};
    // Another registration of the name, in any process, may have won while this one hashed.
    Reply set = co_await link_.Command(Args("SET", std::move(key), EncodeUser(user), "NX"));
    if (!Stored(set)) co_return RegisterFailure();
    co_return RegisterResult{true, {}};
  }

  asio::awaitable<LoginResult> Login(web::Ctx&, const LoginParams& params) override {
    Reply found = co_await link_.Command(Args("GET", UserKey(params.LoginName)));
    if (found.kind != Reply::Kind::kText) co_return LoginFailure();
    std::optional<User> user = DecodeUser(found.text);
    // The record must name the account it was looked up by; one that does not decode or carries
    // another login name fails like an unknown user.
    if (!user || user->LoginName != params.LoginName) co_return LoginFailure();
    std::optional<SessionToken> token = co_await pool_.Run([&params, &user] {
      std::optional<SessionToken> made;
      if (VerifyPassword(params.Password, user->Password)) made = ProcessUuidGenerator().Generate();
      return made;
    });
    if (!token) co_return LoginFailure();
    // The text can be moved out because user was decoded into strings of its own. The session
    // receives the record exactly as read, without encoding it again.
    Reply set =
        co_await link_.Command(Args("SET", SessionKey(*token), std::move(found.text), "NX"));
    if (!Stored(set)) co_return LoginFailure();
    co_return LoginResult{*token, {}};
  }

  asio::awaitable<UserResult> GetUserByToken(web::Ctx&, const SessionToken& token) override {
    Reply found = co_await link_.Command(Args("GET", SessionKey(token)));
    if (found.kind == Reply::Kind::kText) {
      if (std::optional<User> user = DecodeUser(found.text)) co_return UserResult{*user, {}};
    }
    // Checked after the text case and before the plain refusal, so that trouble with the server is
    // not reported as a missing session.
    if (found.Failed() || found.kind == Reply::Kind::kError) {
      co_return UserResult{{}, web::Error::Status(500, kSessionStoreUnavailable)};
    }
    // Reached for a token without a session, and also for a stored text that DecodeUser rejects.
    co_return UserResult{{}, web::Error::Plain(kNotLoggedIn)};
  }

 private:
  static RegisterResult RegisterFailure() {
    return RegisterResult{false, web::Error::Plain(kRegisterFailed)};
  }
  static LoginResult LoginFailure() { return LoginResult{{}, web::Error::Plain(kLoginFailed)}; }

  redis::Link& link_;
  work::WorkerPool& pool_;
};

}  // namespace

std::unique_ptr<repository::AuthRepository> NewRedisStore(redis::Link& link,
                                                          work::WorkerPool& pool) {
  return std::make_unique<redisAuthRepository>(link, pool);
}

}  // namespace auth
