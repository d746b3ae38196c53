/*
 * Checks the text form, the parser and the version 1 generator of session tokens. The text tests
 * compare against one sample token, kept both as bytes and as text, so formatting and parsing are
 * each held to fixed data and not to one another. The generator tests put a FakeWorld in place of
 * the clock, the random source and the hardware address, which makes each output predictable to
 * the digit. The last test uses the process-wide generator from several threads and checks only
 * that its tokens differ and carry the right version and variant.
 */
#include "auth/uuid.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>
#include <vector>

namespace {

using auth::ParseToken;
using auth::SessionToken;
using auth::TokenText;

// The same value as kCanonical, two hex digits a byte with hyphens after bytes 4, 6, 8 and 10.
// Change both together, since the tests below compare one against the other.
constexpr SessionToken kToken = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
constexpr char kCanonical[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(TokenText, IsLowerCaseGroupsOf8_4_4_4_12) {
  EXPECT_EQ(TokenText(kToken), kCanonical);
  // A byte above 0x7f whose digits are both letters: a sign-extended or upper-case conversion
  // would show here.
  SessionToken high{};
  high.fill(0xAB);
  EXPECT_EQ(TokenText(high), "abababab-abab-abab-abab-abababababab");
}

TEST(ParseToken, AcceptedFormsAllGiveTheSameBytes) {
  const char* accepted[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "x6ba7b810-9dad-11d1-80b4-00c04fd430c8-",  // end characters are not examined
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "uRn:UuId:6BA7b810-9dad-11d1-80b4-00c04fd430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7B8109DAD11D180B400C04FD430C8",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    std::optional<SessionToken> token = ParseToken(text);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, kToken);
  }
}

TEST(ParseToken, AnyVersionAndVariantParses) {
  // The version digit is 0 here and f below, neither of which the generator produces, yet both
  // must parse. An empty optional never equals a token, so a refusal fails the comparison too.
  EXPECT_EQ(ParseToken("00000000-0000-0000-0000-000000000000"), SessionToken{});
  SessionToken ones;
  ones.fill(0xff);
  EXPECT_EQ(ParseToken("ffffffff-ffff-ffff-ffff-ffffffffffff"), ones);
}

TEST(ParseToken, RejectedTexts) {
  struct Row {
    const char* name;
    // A std::string and not a const char*, so that the last row can hold a zero byte: built with
    // an explicit length of 36, it has the canonical length and must fail on its content. Taken as
    // a C string it would stop at 35 characters and repeat the second row.
    std::string text;
  };
  // Many rows keep an accepted length, 32, 36, 38 or 45 characters, so that the length alone
  // cannot refuse them. The braced row without its last hyphen, for instance, has an extra digit
  // to stay at 38.
  const Row rows[] = {
      {"empty", ""},
      {"35 characters", "6ba7b810-9dad-11d1-80b4-00c04fd430c"},
      {"37 characters", "6ba7b810-9dad-11d1-80b4-00c04fd430c88"},
      {"hyphen moved", "6ba7b81-09dad-11d1-80b4-00c04fd430c8"},
      {"hyphen replaced", "6ba7b810-9dad-11d1_80b4-00c04fd430c8"},
      {"non-hex digit", "6ba7b810-9dad-11d1-80b4-00c04fd430cg"},
      {"space in a digit pair", "6ba7b810-9dad-11d1-80b4-00c04fd430 8"},
      {"sign in a digit pair", "+ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"braced, hyphen missing", "{6ba7b810-9dad-11d1-80b400c04fd430c8a}"},
      {"urn prefix misspelt", "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"urn without colon", "urn:uuid-6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"32 with a hyphen", "6ba7b810-dad11d180b400c04fd430c8"},
      {"32 non-hex", "6ba7b8109dad11d180b400c04fd430cz"},
      {"33 characters", "6ba7b8109dad11d180b400c04fd430c8a"},
      {"zero byte", std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c\0", 36)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(ParseToken(row.text).has_value());
  }
}

// Every byte value at every digit place of both hyphen-free and canonical forms: a digit of
// either case is read as its value there, anything else refuses the text.
TEST(ParseToken, EveryByteAtEveryDigitPlace) {
  const std::string canonical = kCanonical;
  std::string plain;
  for (char c : canonical) {
    if (c != '-') plain += c;
  }
  for (const std::string& base : {canonical, plain}) {
    int digit_index = 0;
    for (std::size_t place = 0; place < base.size(); ++place) {
      if (base[place] == '-') continue;
      // Counts digits without hyphens, so both forms map to the same token bytes: the digit 9 at
      // place 9 of the canonical text and at place 8 of the plain one has index 8 in both, the
      // high half of byte 4.
      const int index = digit_index++;
      for (int byte = 0; byte < 256; ++byte) {
        std::string text = base;
        text[place] = static_cast<char>(byte);
        const char c = static_cast<char>(byte);
        // Stays -1 for anything but a hex digit. Bytes from 128 up match no range whether char is
        // signed or not.
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        std::optional<SessionToken> token = ParseToken(text);
        ASSERT_EQ(token.has_value(), value >= 0) << "place " << place << " byte " << byte;
        if (!token) continue;
        SessionToken expected = kToken;
        std::uint8_t& target = expected[index / 2];
        // Only the half byte under test changes. With 'F' at index 8, byte 4 goes from 0x9d to
        // 0xfd; at index 9 it becomes 0x9f.
        target = index % 2 == 0 ? static_cast<std::uint8_t>(value << 4 | (target & 0x0f))
                                : static_cast<std::uint8_t>((target & 0xf0) | value);
        ASSERT_EQ(*token, expected) << "place " << place << " byte " << byte;
      }
    }
  }
}

// A scripted world for the generator: a settable clock, a queue of random bytes, an optional
// hardware address, and a count of random draws.
struct FakeWorld {
  std::uint64_t now_ns = 0;
  std::deque<std::uint8_t> random_bytes;
  bool random_fails = false;
  std::optional<std::array<std::uint8_t, 6>> hardware;
  int random_calls = 0;

  // The functions hold a pointer to this object, so it must outlive the generator and stay where
  // it is. In return, a test can change the fields after construction and the generator sees them
  // at its next call.
  auth::UuidSources Sources() {
    return auth::UuidSources{[this] { return now_ns; },
                             [this](std::span<std::uint8_t> out) {
                               ++random_calls;
                               // A request is filled whole or refused with the queue untouched, so
                               // a test that supplies too few bytes makes the generation fail.
                               // Refused requests count in random_calls as well.
                               if (random_fails || random_bytes.size() < out.size()) return false;
                               for (std::uint8_t& b : out) {
                                 b = random_bytes.front();
                                 random_bytes.pop_front();
                               }
                               return true;
                             },
                             [this] { return hardware; }};
  }
};

// The top two bits of byte 8 hold the variant and are masked off, leaving 14 bits: bytes 0x92 0x34
// give 0x1234.
std::uint16_t ClockSequence(const SessionToken& token) {
  return static_cast<std::uint16_t>((token[8] & 0x3f) << 8 | token[9]);
}

TEST(UuidGenerator, LaysOutTimestampSequenceAndNodeAsBigEndianFields) {
  FakeWorld world;
  // Enough for the clock sequence alone: with a hardware address present, any further draw would
  // find the queue empty and fail.
  world.random_bytes = {0x12, 0x34};
  world.hardware = std::array<std::uint8_t, 6>{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  // 2001-09-09 01:46:40.1234567 UTC, plus 89 ns that the division drops.
  world.now_ns = 1'000'000'000'123'456'789ULL;
  auth::UuidGenerator generator(world.Sources());
  std::optional<SessionToken> token = generator.Generate();
  ASSERT_TRUE(token.has_value());
  // 10'000'000'001'234'567 + 122'192'928'000'000'000 = 0x1d5a4c483551687 100-ns intervals:
  // time_low 83551687, time_mid a4c4, version 1 over time_high 1d5, variant 10 over 0x1234.
  EXPECT_EQ(TokenText(*token), "83551687-a4c4-11d5-9234-0242ac110002");
}

TEST(UuidGenerator, ClockSequenceStepsOnlyWhenTheTimestampDoesNotAdvance) {
  FakeWorld world;
  world.random_bytes = {0xff, 0xfe};  // 0x3ffe: the sequence wraps after two steps
  world.hardware = std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6};
  world.now_ns = 1'700'000'000'000'000'000ULL;
  auth::UuidGenerator generator(world.Sources());

  struct Step {
    const char* name;
    std::int64_t advance_ns;  // applied to the clock before generating
    std::uint16_t sequence;
  };
  // Each timestamp is compared with the last one used, not with the highest so far: after the
  // clock is set back, the final step is still earlier than the fifth but keeps its sequence. The
  // 99 ns of the second step stay within the starting interval, and the 100 ns of the fourth move
  // on to the next.
  const Step steps[] = {
      {"first generation draws the sequence", 0, 0x3ffe},
      {"same 100-ns interval", 99, 0x3fff},
      {"same timestamp again wraps modulo 2^14", 0, 0x0000},
      {"later timestamp keeps it", 100, 0x0000},
      {"much later keeps it", 1'000'000, 0x0000},
      {"clock set back", -5'000'000, 0x0001},
      {"later than the set-back timestamp keeps it", 100, 0x0001},
  };
  std::set<SessionToken> seen;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // now_ns is unsigned, so adding the negative step wraps modulo 2^64 and comes out as the
    // intended subtraction.
    world.now_ns += step.advance_ns;
    std::optional<SessionToken> token = generator.Generate();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(ClockSequence(*token), step.sequence);
    EXPECT_EQ((*token)[6] >> 4, 1);     // version 1
    EXPECT_EQ((*token)[8] >> 6, 0b10);  // RFC variant
    EXPECT_TRUE(seen.insert(*token).second);
  }
  EXPECT_EQ(world.random_calls, 1);  // drawn once, at the first generation
}

TEST(UuidGenerator, NodeIdIsTheHardwareAddressElseRandomAndStaysForLife) {
  {
    FakeWorld world;
    world.random_bytes = {0, 0};
    world.hardware = std::array<std::uint8_t, 6>{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    auth::UuidGenerator generator(world.Sources());
    std::string first = TokenText(*generator.Generate());
    // Changed after the first generation, which has already fixed the node, so the second token
    // must still end in the old address. In the text the node starts at character 24, after the
    // first four groups and their hyphens.
    world.hardware = std::array<std::uint8_t, 6>{9, 9, 9, 9, 9, 9};
    std::string second = TokenText(*generator.Generate());
    EXPECT_EQ(first.substr(24), "deadbeef0001");
    EXPECT_EQ(second.substr(24), "deadbeef0001");
  }
  {
    FakeWorld world;
    // Without a hardware address the first two bytes become the clock sequence and the next six
    // the node. The queue is then empty, so a second draw would make the later Generate() fail.
    world.random_bytes = {0, 0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};
    auth::UuidGenerator generator(world.Sources());
    std::optional<SessionToken> token = generator.Generate();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(TokenText(*token).substr(24), "a1a2a3a4a5a6");
    EXPECT_TRUE(generator.Generate().has_value());  // no further random bytes needed
  }
}

TEST(UuidGenerator, FailsWhileTheRandomSourceFailsThenRecovers) {
  FakeWorld world;
  world.random_fails = true;
  auth::UuidGenerator generator(world.Sources());
  EXPECT_FALSE(generator.Generate().has_value());
  world.random_fails = false;
  // The failed attempt must not leave a half-set state behind: this call draws both the sequence,
  // 0x0007, and the node afresh.
  world.random_bytes = {0x00, 0x07, 1, 2, 3, 4, 5, 6};
  std::optional<SessionToken> token = generator.Generate();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(ClockSequence(*token), 7);
  EXPECT_EQ(TokenText(*token).substr(24), "010203040506");
}

TEST(UuidGenerator, ProcessGeneratorGivesDistinctVersion1TokensAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  // Sized before the threads start and not resized later, so each thread can append to its own
  // inner vector without a lock.
  std::vector<std::vector<SessionToken>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i)
        made[t].push_back(*auth::ProcessUuidGenerator().Generate());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<SessionToken> all;
  for (const auto& list : made) {
    for (const SessionToken& token : list) {
      all.insert(token);
      std::string text = TokenText(token);
      // Character 14 opens the third group and is the version digit. Character 19 opens the
      // fourth, where variant bits 10 leave only 8, 9, a or b.
      ASSERT_EQ(text[14], '1');
      ASSERT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
