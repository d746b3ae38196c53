// bcrypt over a key given as bytes of explicit length: the expensive key setup of eksblowfish and
// the 64-fold encryption of "OrpheanBeholderScryDoubt", with the hash text of versions "2a", "2b"
// and "2y". A zero byte in the key is a byte like any other.
//
// Pure functions: any thread may call them at once. Bcrypt is slow on purpose (milliseconds at
// cost 7) and blocks the calling thread, which lets waiting threads run between its rounds
// (work/yield_point.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace auth {

// bcrypt reads this many bytes of key, cycling through a shorter one.
inline constexpr std::size_t kBcryptMaxKeyBytes = 72;
inline constexpr std::size_t kBcryptSaltBytes = 16;
// "$2a$07$", 22 characters of salt, 31 characters of hash.
inline constexpr std::size_t kBcryptHashBytes = 60;

// The setting "$2<version>$<cost>$<salt>" for `version` 'a', 'b' or 'y' and a cost from 4 to 31
// (the key setup runs 2^cost rounds): 29 characters, the salt in bcrypt's base64.
std::string BcryptSetting(char version, int cost,
                          std::span<const unsigned char, kBcryptSaltBytes> salt);

// The 60-character hash text of `key` with the version, cost and salt of `setting`; characters of
// `setting` after its first 29 are ignored, so a hash text serves as its own setting. The key's
// bytes are cycled through the kBcryptMaxKeyBytes bytes that bcrypt reads; of a longer key only
// those take part. Version "2a" keeps the safety measure of the established implementations for
// the few keys that the old sign-extension fault could make collide ('\xff' before a byte with its
// top bit set); "2b" and "2y" are plain bcrypt. Nothing when `key` is empty or `setting` is not a
// setting: a version other than these, a cost outside 04 to 31, or a salt character outside the
// alphabet. The salt's last character carries only four bits; the text gives it with the rest
// cleared, as the established implementations do.
[[nodiscard]] std::optional<std::string> Bcrypt(std::span<const unsigned char> key,
                                                std::string_view setting);

}  // namespace auth
