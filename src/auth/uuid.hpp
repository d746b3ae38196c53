// Session tokens: version-1 (time-based) UUIDs as RFC 9562 defines them, and their text forms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "repository/repository.hpp"

namespace auth {

using repository::SessionToken;

// 100-ns intervals between 1582-10-15 00:00:00 UTC (the UUID epoch) and 1970-01-01 00:00:00 UTC.
inline constexpr std::uint64_t kUuidEpochOffset = 122192928000000000ULL;
// Characters of the canonical text form.
inline constexpr std::size_t kTokenTextBytes = 36;

// The canonical text: 36 lower-case hexadecimal digits in groups of 8-4-4-4-12.
std::string TokenText(const SessionToken& token);
void WriteTokenText(const SessionToken& token, char (&out)[kTokenTextBytes]);

// Reads a token from one of the accepted forms, chosen by length alone: 36 (canonical, either
// letter case), 38 (any one character, the canonical form, any one character), 45 ("urn:uuid:"
// in any letter case, then the canonical form) or 32 (hexadecimal digits, no hyphens). Version
// and variant are not examined. Nothing for any other text.
[[nodiscard]] std::optional<SessionToken> ParseToken(std::string_view text);

// Where the generator takes its time, randomness and node id from; tests replace them.
struct UuidSources {
  // Nanoseconds since 1970-01-01 00:00:00 UTC, from the wall clock.
  std::function<std::uint64_t()> now_ns;
  // Fills the bytes from a cryptographic random source; false when it cannot.
  std::function<bool(std::span<std::uint8_t>)> random;
  // The first network interface (in the system's order) whose hardware address is at least
  // 6 bytes long and not all zero: its first 6 bytes. Nothing when none qualifies.
  std::function<std::optional<std::array<std::uint8_t, 6>>()> hardware_address;
};

// The wall clock, getrandom and the system's list of network interfaces.
UuidSources SystemUuidSources();

// Makes version-1 UUIDs. The clock sequence is drawn from the random source at the first
// generation and goes up by one (modulo 2^14) whenever a timestamp is not later than the last
// one, so no two generations give the same timestamp and sequence. The node id is taken at the
// first generation: the hardware address, else 6 random bytes. Any thread may call Generate.
class UuidGenerator {
 public:
  explicit UuidGenerator(UuidSources sources);

  // A new token; nothing only when the random source fails while the first clock sequence or a
  // random node id is drawn.
  [[nodiscard]] std::optional<SessionToken> Generate();

 private:
  std::optional<std::array<std::uint8_t, 6>> NodeId();

  UuidSources sources_;

  std::mutex clock_mu_;  // guards the timestamp and clock sequence
  bool clock_ready_ = false;
  std::uint64_t last_timestamp_ = 0;
  std::uint16_t clock_sequence_ = 0;

  std::mutex node_mu_;  // guards the node id
  bool node_ready_ = false;
  std::array<std::uint8_t, 6> node_{};
};

// The one generator of the process, on the system sources.
UuidGenerator& ProcessUuidGenerator();

}  // namespace auth
