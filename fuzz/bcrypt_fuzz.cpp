// Compares the bcrypt core with the system's libxcrypt, which reads zero-terminated passwords:
// for every password without a zero byte both must give the same hash text, for each version
// and any salt, and the password must verify against it.
//
// Input: one byte choosing the version, 16 salt bytes, then the password (cut at its first zero
// byte and at the 511 bytes libxcrypt accepts).
#include <crypt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "auth/bcrypt.hpp"
#include "auth/password.hpp"
#include "require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + auth::kBcryptSaltBytes) return 0;
  const char versions[] = {'a', 'b', 'y'};
  const char version = versions[data[0] % 3];
  std::array<unsigned char, auth::kBcryptSaltBytes> salt;
  std::memcpy(salt.data(), data + 1, salt.size());
  std::string password(reinterpret_cast<const char*>(data + 1 + salt.size()),
                       size - 1 - salt.size());
  password = password.substr(0, std::min(password.find('\0'), std::size_t{511}));

  // Cost 4, the least there is: the cost only repeats the same rounds.
  const std::string setting = auth::BcryptSetting(version, 4, salt);
  thread_local crypt_data library_data{};
  const char* expected =
      crypt_rn(password.c_str(), setting.c_str(), &library_data, sizeof library_data);
  FUZZ_REQUIRE(expected != nullptr && expected[0] == '$');

  std::string key = password.substr(0, auth::kBcryptMaxKeyBytes);
  if (key.size() < auth::kBcryptMaxKeyBytes) key.push_back('\0');
  std::optional<std::string> hash = auth::Bcrypt(
      std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size()), setting);
  FUZZ_REQUIRE(hash.has_value());
  FUZZ_REQUIRE(*hash == expected);
  FUZZ_REQUIRE(auth::VerifyPassword(password, *hash));
  return 0;
}
