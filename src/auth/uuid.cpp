#include "auth/uuid.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "base/random_bytes.hpp"

namespace auth {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

#if defined(__SSE2__)

// Sixteen hexadecimal digits of either case: their eight bytes into `out`, in text order. False
// when any is no digit. A session cookie's 32 digits are read on every request, so sixteen at a
// time.
bool ReadSixteenDigits(const char* text, std::uint8_t* out) {
  const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  // Signed compares: bytes from 0x80 on are negative and fall outside both ranges.
  const __m128i folded = _mm_or_si128(chars, _mm_set1_epi8(0x20));  // 'A'-'F' as 'a'-'f'
  const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('0' - 1)),
                                       _mm_cmplt_epi8(chars, _mm_set1_epi8('9' + 1)));
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(folded, _mm_set1_epi8('f' + 1)));
  if (_mm_movemask_epi8(_mm_or_si128(digits, letters)) != 0xFFFF) return false;
  // A digit's value is its low four bits, a letter's nine more.
  const __m128i values = _mm_add_epi8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)),
                                      _mm_and_si128(letters, _mm_set1_epi8(9)));
  // In each 16-bit lane the first digit is the low byte: it becomes the high half of the
  // lane's low byte, the second digit its low half; the low bytes are then packed.
  const __m128i pairs = _mm_or_si128(_mm_slli_epi16(values, 4), _mm_srli_epi16(values, 8));
  const __m128i bytes =
      _mm_packus_epi16(_mm_and_si128(pairs, _mm_set1_epi16(0x00FF)), _mm_setzero_si128());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  return true;
}

#else

bool ReadSixteenDigits(const char* text, std::uint8_t* out) {
  int bad = 0;  // negative once any character is no digit
  for (int i = 0; i < 8; ++i) {
    const int high = ascii::HexValue(text[2 * i]);
    const int low = ascii::HexValue(text[2 * i + 1]);
    bad |= high | low;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bad >= 0;
}

#endif

// 16 bytes from 32 hexadecimal digits: groups of 8-4-4-4-12 split by hyphens when `canonical`
// (36 characters), else 32 digits in a row.
std::optional<SessionToken> ReadHex(std::string_view text, bool canonical) {
  const char* at = text.data();
  char joined[32];
  if (canonical) {
    if (at[8] != '-' || at[13] != '-' || at[18] != '-' || at[23] != '-') return std::nullopt;
    std::memcpy(joined, at, 8);
    std::memcpy(joined + 8, at + 9, 4);
    std::memcpy(joined + 12, at + 14, 4);
    std::memcpy(joined + 16, at + 19, 4);
    std::memcpy(joined + 20, at + 24, 12);
    at = joined;
  }
  SessionToken token;
  if (!ReadSixteenDigits(at, token.data()) || !ReadSixteenDigits(at + 16, token.data() + 8)) {
    return std::nullopt;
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
  // The loop ends through its condition rather than a return, so the list is freed on every path
  // after a successful getifaddrs.
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (link->sll_halen < 6) continue;
    std::array<std::uint8_t, 6> address;
    std::copy_n(link->sll_addr, 6, address.begin());
    // The loopback interface typically reports an all-zero address, which would not distinguish
    // one machine from another.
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
    // Hyphens go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23,
    // where ReadHex expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    out[pos++] = kHexDigits[token[i] >> 4];
    out[pos++] = kHexDigits[token[i] & 0x0f];
  }
}

std::string TokenText(const SessionToken& token) {
  char text[kTokenTextBytes];
  WriteTokenText(token, text);
  // The buffer has no terminating zero, so the length is passed explicitly.
  return std::string(text, sizeof text);
}

std::optional<SessionToken> ParseToken(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ReadHex(text, true);
    case 38:
      // Drops the first and last character unread, so "{...}" is accepted, as is any other pair
      // around the canonical form.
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
      // Keeps 14 bits, the width of the UUID's clock sequence: seed bytes ff ff give 0x3fff.
      clock_sequence_ = static_cast<std::uint16_t>((seed[0] << 8 | seed[1]) & 0x3fff);
      clock_ready_ = true;
    }
    // Nanoseconds become 100-ns steps counted from the UUID epoch: one second after 1970 is
    // 10000000 steps plus the offset, 122192928010000000.
    timestamp = sources_.now_ns() / 100 + kUuidEpochOffset;
    // Two calls within one 100-ns step read equal timestamps, and a clock set back reads a smaller
    // one; the raised sequence tells such tokens apart.
    if (timestamp <= last_timestamp_) {
      clock_sequence_ = static_cast<std::uint16_t>((clock_sequence_ + 1) & 0x3fff);
    }
    // Follows the clock backwards too, so one step back raises the sequence once and not on every
    // call until the old time is reached again.
    last_timestamp_ = timestamp;
    sequence = clock_sequence_;
  }
  // Called after the clock lock is released, so a slow first interface lookup does not hold up
  // threads that need a timestamp.
  std::optional<std::array<std::uint8_t, 6>> node = NodeId();
  if (!node) return std::nullopt;

  // RFC 9562 5.1: time_low, time_mid, time_high with the version, clock_seq with the variant,
  // node; every field big-endian.
  const auto time_low = static_cast<std::uint32_t>(timestamp);
  const auto time_mid = static_cast<std::uint16_t>(timestamp >> 32);
  // The top four bits are replaced by version 1. Timestamp 0x01b21dd213814000 splits into
  // 13814000, 1dd2 and 01b2, and its text begins "13814000-1dd2-11b2".
  const auto time_high = static_cast<std::uint16_t>(((timestamp >> 48) & 0x0fff) | 0x1000);
  // Sets the two top bits to binary 10, the RFC variant: sequence 0x0123 becomes 0x8123.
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
  // Built once, by the first caller, even when several threads arrive together. Sharing one
  // generator matters because the last timestamp and the sequence separate tokens only within a
  // single instance.
  static UuidGenerator generator(SystemUuidSources());
  return generator;
}

}  // namespace auth
