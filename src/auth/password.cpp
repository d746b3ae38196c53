/*
 * Turns a password into the bounded, zero-terminated key that bcrypt reads, and makes or checks
 * hash texts with it. HashPassword and VerifyPassword share HashKey, so both build the key alike;
 * they differ in passing a fresh setting or the stored hash itself.
 */
#include "auth/password.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/random_bytes.hpp"

namespace auth {
namespace {

// bcrypt of the key that `password` makes: its bytes and one zero byte, cut to the
// kBcryptMaxKeyBytes bytes that take part.
std::optional<std::string> HashKey(std::string_view password, std::string_view setting) {
  // One spare byte gives the terminator room after 72 password bytes; the span then ends at 72 and
  // omits it. A 5-byte password gives a 6-byte key.
  std::array<unsigned char, kBcryptMaxKeyBytes + 1> key;
  const std::size_t bytes = std::min(password.size(), kBcryptMaxKeyBytes);
  std::memcpy(key.data(), password.data(), bytes);
  key[bytes] = 0;
  std::optional<std::string> hash =
      Bcrypt(std::span(key.data(), std::min(bytes + 1, kBcryptMaxKeyBytes)), setting);
  // A plain memset of a dying array could be optimised away.
  OPENSSL_cleanse(key.data(), key.size());
  return hash;
}

}  // namespace

std::optional<std::string> HashPassword(std::string_view password) {
  if (password.size() > kBcryptMaxKeyBytes) return std::nullopt;
  std::array<std::uint8_t, kBcryptSaltBytes> salt;
  if (!base::FillRandom(salt)) return std::nullopt;
  return HashKey(password, BcryptSetting('a', kBcryptCost, salt));
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  // The comparison below reads 60 bytes from both texts, so both lengths are checked first.
  if (hash.size() != kBcryptHashBytes) return false;
  std::optional<std::string> computed = HashKey(password, hash);
  if (!computed || computed->size() != kBcryptHashBytes) return false;
  return CRYPTO_memcmp(computed->data(), hash.data(), kBcryptHashBytes) == 0;
}

}  // namespace auth
