#include "auth/uuid.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "base/ascii.hpp"
#include "base/random_bytes.hpp"

namespace auth {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

static_assert(std::endian::native == std::endian::little, "digits are read as little-endian words");

constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kTopBits = 0x8080808080808080;

// The top bit of each byte of `word` whose value lies in [low, high], for bytes below 0x80:
// adding 0x80 - low sets a byte's top bit from `low` on, adding 0x7F - high from above `high` on,
// and neither sum carries into the next byte.
constexpr std::uint64_t InRange(std::uint64_t word, std::uint8_t low, std::uint8_t high) {
  return (word + kEachByte * (0x80 - low)) & ~(word + kEachByte * (0x7F - high)) & kTopBits;
}

// Eight hexadecimal digits of either case, the first in the word's lowest byte: their four bytes
// into `out`, in text order. False when any is no digit. A session cookie's 32 digits are read on
// every request, so a word at a time.
bool ReadEightDigits(std::uint64_t word, std::uint8_t* out) {
  if ((word & kTopBits) != 0) return false;
  const std::uint64_t letters = InRange(word | kEachByte * 0x20, 'a', 'f');
  if ((InRange(word, '0', '9') | letters) != kTopBits) return false;
  // A digit's value is its low four bits, a letter's nine more; each byte now holds one value.
  const std::uint64_t values = (word & kEachByte * 0x0F) + (letters >> 7) * 9;
  // Each even byte takes its value as the high half and the next byte's as the low half; the
  // even bytes are then packed into the low four.
  std::uint64_t pairs = ((values << 4) | (values >> 8)) & 0x00FF00FF00FF00FF;
  pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFF;
  pairs = (pairs | (pairs >> 16)) & 0xFFFFFFFF;
  const auto packed = static_cast<std::uint32_t>(pairs);
  std::memcpy(out, &packed, sizeof packed);
  return true;
}

std::uint64_t Load8(const char* text) {
  std::uint64_t word;
  std::memcpy(&word, text, sizeof word);
  return word;
}

// Two runs of four characters as one word, the first in the low half.
std::uint64_t Load4And4(const char* first, const char* second) {
  std::uint32_t low, high;
  std::memcpy(&low, first, sizeof low);
  std::memcpy(&high, second, sizeof high);
  return static_cast<std::uint64_t>(high) << 32 | low;
}

// 16 bytes from 32 hexadecimal digits: groups of 8-4-4-4-12 split by hyphens when `canonical`
// (36 characters), else 32 digits in a row.
std::optional<SessionToken> ReadHex(std::string_view text, bool canonical) {
  const char* at = text.data();
  std::uint64_t words[4];
  if (canonical) {
    if (at[8] != '-' || at[13] != '-' || at[18] != '-' || at[23] != '-') return std::nullopt;
    words[0] = Load8(at);
    words[1] = Load4And4(at + 9, at + 14);
    words[2] = Load4And4(at + 19, at + 24);
    words[3] = Load8(at + 28);
  } else {
    for (int i = 0; i < 4; ++i) words[i] = Load8(at + 8 * i);
  }
  SessionToken token;
  for (int i = 0; i < 4; ++i) {
    if (!ReadEightDigits(words[i], token.data() + 4 * i)) return std::nullopt;
  }
  return token;
}

std::uint64_t WallClockNs() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// The link-layer (AF_PACKET) entries come in the kernel's interface order.
std::optional<std::array<std::uint8_t, 6>> FirstHardwareAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::array<std::uint8_t, 6>> found;
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (link->sll_halen < 6) continue;
    std::array<std::uint8_t, 6> address;
    std::copy_n(link->sll_addr, 6, address.begin());
    if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) {
      continue;
    }
    found = address;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

void WriteTokenText(const SessionToken& token, char (&out)[kTokenTextBytes]) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHexDigits[token[i] >> 4];
    out[pos++] = kHexDigits[token[i] & 0x0f];
  }
}

std::string TokenText(const SessionToken& token) {
  char text[kTokenTextBytes];
  WriteTokenText(token, text);
  return std::string(text, sizeof text);
}

std::optional<SessionToken> ParseToken(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ReadHex(text, true);
    case 38:
      return ReadHex(text.substr(1, 36), true);
    case 45:
      if (!ascii::EqualsLower(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return ReadHex(text.substr(9), true);
    case 32:
      return ReadHex(text, false);
    default:
      return std::nullopt;
  }
}

UuidSources SystemUuidSources() {
  return UuidSources{WallClockNs, base::FillRandom, FirstHardwareAddress};
}

UuidGenerator::UuidGenerator(UuidSources sources) : sources_(std::move(sources)) {}

std::optional<std::array<std::uint8_t, 6>> UuidGenerator::NodeId() {
  std::lock_guard lock(node_mu_);
  if (!node_ready_) {
    std::optional<std::array<std::uint8_t, 6>> address = sources_.hardware_address();
    if (address) {
      node_ = *address;
    } else if (!sources_.random(node_)) {
      return std::nullopt;
    }
    node_ready_ = true;
  }
  return node_;
}

std::optional<SessionToken> UuidGenerator::Generate() {
  std::uint64_t timestamp;
  std::uint16_t sequence;
  {
    std::lock_guard lock(clock_mu_);
    if (!clock_ready_) {
      std::array<std::uint8_t, 2> seed;
      if (!sources_.random(seed)) return std::nullopt;
      clock_sequence_ = static_cast<std::uint16_t>((seed[0] << 8 | seed[1]) & 0x3fff);
      clock_ready_ = true;
    }
    timestamp = sources_.now_ns() / 100 + kUuidEpochOffset;
    if (timestamp <= last_timestamp_) {
      clock_sequence_ = static_cast<std::uint16_t>((clock_sequence_ + 1) & 0x3fff);
    }
    last_timestamp_ = timestamp;
    sequence = clock_sequence_;
  }
  std::optional<std::array<std::uint8_t, 6>> node = NodeId();
  if (!node) return std::nullopt;

  // RFC 9562 5.1: time_low, time_mid, time_high with the version, clock_seq with the variant,
  // node; every field big-endian.
  const auto time_low = static_cast<std::uint32_t>(timestamp);
  const auto time_mid = static_cast<std::uint16_t>(timestamp >> 32);
  const auto time_high = static_cast<std::uint16_t>(((timestamp >> 48) & 0x0fff) | 0x1000);
  const auto clock_field = static_cast<std::uint16_t>((sequence & 0x3fff) | 0x8000);
  SessionToken token;
  token[0] = static_cast<std::uint8_t>(time_low >> 24);
  token[1] = static_cast<std::uint8_t>(time_low >> 16);
  token[2] = static_cast<std::uint8_t>(time_low >> 8);
  token[3] = static_cast<std::uint8_t>(time_low);
  token[4] = static_cast<std::uint8_t>(time_mid >> 8);
  token[5] = static_cast<std::uint8_t>(time_mid);
  token[6] = static_cast<std::uint8_t>(time_high >> 8);
  token[7] = static_cast<std::uint8_t>(time_high);
  token[8] = static_cast<std::uint8_t>(clock_field >> 8);
  token[9] = static_cast<std::uint8_t>(clock_field);
  std::copy(node->begin(), node->end(), token.begin() + 10);
  return token;
}

UuidGenerator& ProcessUuidGenerator() {
  static UuidGenerator generator(SystemUuidSources());
  return generator;
}

}  // namespace auth
