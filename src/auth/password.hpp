// bcrypt password hashing ("2a", cost 7) and verification.
//
// Both calls are slow on purpose (milliseconds) and block the calling thread: run them on the
// worker pool, never on an I/O thread. Any thread may call them at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

// bcrypt reads at most this many bytes of key: the password's bytes followed by one zero byte.
inline constexpr std::size_t kBcryptMaxKeyBytes = 72;
// The expensive key setup runs 2^kBcryptCost rounds.
inline constexpr int kBcryptCost = 7;
// "$2a$07$", 22 characters of salt, 31 characters of hash.
inline constexpr std::size_t kBcryptHashBytes = 60;

// The 60-character hash text of `password` with a fresh 16-byte salt from the system's random
// source. Nothing when the password is longer than kBcryptMaxKeyBytes bytes (refused before any
// hashing), holds a zero byte (bcrypt would silently ignore whatever follows it), or the random
// source cannot supply a salt.
std::optional<std::string> HashPassword(std::string_view password);

// True when `password` hashes to `hash` with the cost and salt that `hash` holds. Only the first
// kBcryptMaxKeyBytes bytes of a longer password take part. False for a hash text that cannot be
// read. The 60-character texts are compared in a time that does not depend on where they differ.
bool VerifyPassword(std::string_view password, std::string_view hash);

}  // namespace auth
