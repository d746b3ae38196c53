#include "auth/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "base/random_bytes.hpp"

namespace auth {
namespace {

constexpr char kPrefix[] = "$2a$";
constexpr std::size_t kSaltBytes = 16;

// bcrypt over `key` (at most kBcryptMaxKeyBytes bytes, no zero byte) with `setting` (a hash text
// or a salt string). The library reads a zero-terminated key and takes its bytes up to the
// terminator, the terminator itself included while fewer than 72 bytes were read, exactly as
// bcrypt defines the key. It refuses keys of CRYPT_MAX_PASSPHRASE_SIZE bytes or more, which is
// why longer passwords are cut to the 72 bytes that count before they get here.
std::optional<std::string> Bcrypt(std::string_view key, const char* setting) {
  char phrase[kBcryptMaxKeyBytes + 1];
  std::memcpy(phrase, key.data(), key.size());
  phrase[key.size()] = '\0';
  // crypt_data is large (32 KiB); one per thread avoids clearing it for every hash.
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  const char* out = ::crypt_rn(phrase, setting, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase, sizeof phrase);
  if (out == nullptr || out[0] == '*') return std::nullopt;
  std::string text(out);
  OPENSSL_cleanse(data->output, sizeof data->output);
  return text;
}

}  // namespace

std::optional<std::string> HashPassword(std::string_view password) {
  if (password.size() > kBcryptMaxKeyBytes) return std::nullopt;
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  unsigned char random[kSaltBytes];
  if (!base::FillRandom(random)) return std::nullopt;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* salt = ::crypt_gensalt_rn(kPrefix, kBcryptCost, reinterpret_cast<const char*>(random),
                                        sizeof random, setting, sizeof setting);
  if (salt == nullptr) return std::nullopt;
  std::optional<std::string> hash = Bcrypt(password, salt);
  if (!hash || hash->size() != kBcryptHashBytes) return std::nullopt;
  return hash;
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  if (hash.size() != kBcryptHashBytes || hash.substr(0, 4) != kPrefix) return false;
  std::string_view key = password.substr(0, kBcryptMaxKeyBytes);
  // No stored hash was made from a key holding a zero byte (HashPassword refuses them).
  if (key.find('\0') != std::string_view::npos) return false;
  char setting[kBcryptHashBytes + 1];
  std::memcpy(setting, hash.data(), hash.size());
  setting[hash.size()] = '\0';
  std::optional<std::string> computed = Bcrypt(key, setting);
  if (!computed || computed->size() != kBcryptHashBytes) return false;
  return CRYPTO_memcmp(computed->data(), hash.data(), kBcryptHashBytes) == 0;
}

}  // namespace auth
