// bcrypt password hashing ("2a", cost 7) and verification.
//
// The key is the password's bytes followed by one zero byte, of which at most the first
// kBcryptMaxKeyBytes bytes take part: a zero byte inside a password is a byte like any other.
//
// Both calls are slow on purpose (milliseconds) and block the calling thread: run them on the
// worker pool, never on an I/O thread. Any thread may call them at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/bcrypt.hpp"

namespace auth {

// The expensive key setup runs 2^kBcryptCost rounds.
inline constexpr int kBcryptCost = 7;

// The 60-character hash text of `password` with a fresh 16-byte salt from the system's random
// source. Nothing when the password is longer than kBcryptMaxKeyBytes bytes (refused before any
// hashing) or the random source cannot supply a salt.
[[nodiscard]] std::optional<std::string> HashPassword(std::string_view password);

// True when `password` hashes to `hash` with the version, cost and salt that `hash` holds. Only
// the first kBcryptMaxKeyBytes bytes of a longer password take part. False for a hash text that
// cannot be read. The 60-character texts are compared in a time that does not depend on where
// they differ.
bool VerifyPassword(std::string_view password, std::string_view hash);

}  // namespace auth
