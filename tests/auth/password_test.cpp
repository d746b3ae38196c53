/*
 * Checks that hashing and verification agree with each other and with fixed bcrypt hash texts.
 * Most tests hash a password and then verify variants of it against the result; the fixed texts
 * catch a mistake that both functions share. The limit cases follow from how the key is formed:
 * the password's bytes and a zero byte, cut to 72 bytes and repeated to fill 72 when shorter.
 */
#include "auth/password.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using auth::HashPassword;
using auth::VerifyPassword;

// Bcrypt's own base64 alphabet: 64 characters, with '.' where the usual one has '+', and no '='
// padding.
bool IsBcryptBase64(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

TEST(Password, HashIs2aCost7In60Characters) {
  std::optional<std::string> hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$07$");
  // The 53 characters after the prefix are 22 of salt and 31 of hash.
  for (char c : hash->substr(7)) EXPECT_TRUE(IsBcryptBase64(c)) << c;
  EXPECT_TRUE(VerifyPassword("correct horse", *hash));
  // Near misses: the last letter changed, then the last letter dropped.
  EXPECT_FALSE(VerifyPassword("correct horsf", *hash));
  EXPECT_FALSE(VerifyPassword("correct hors", *hash));
  EXPECT_FALSE(VerifyPassword("", *hash));
}

TEST(Password, SamePasswordGetsAFreshSaltEachTime) {
  std::optional<std::string> a = HashPassword("secret");
  std::optional<std::string> b = HashPassword("secret");
  ASSERT_TRUE(a && b);
  // Characters 7 to 28 hold the salt.
  EXPECT_NE(a->substr(7, 22), b->substr(7, 22));
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(VerifyPassword("secret", *a));
  EXPECT_TRUE(VerifyPassword("secret", *b));
}

// Published bcrypt vectors: verification must compute real bcrypt, not just echo our own output.
TEST(Password, VerifiesKnownBcryptVectors) {
  EXPECT_TRUE(
      VerifyPassword("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_TRUE(
      VerifyPassword("U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"));
  EXPECT_TRUE(VerifyPassword("", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"));
  // This hash belongs to "U*U*" and has the same salt as the first vector, so only the hash part
  // can tell the two passwords apart.
  EXPECT_FALSE(
      VerifyPassword("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"));
}

TEST(Password, LimitIs72BytesNotCharacters) {
  struct Row {
    const char* name;
    std::string password;
    bool accepted;
  };
  std::string two_byte = "\xc3\xa9";  // é
  std::string thirty_six, thirty_seven;
  for (int i = 0; i < 36; ++i) thirty_six += two_byte;
  thirty_seven = thirty_six + two_byte;
  // The last row passes its length, 5, because a string built from the bare literal would end at
  // the zero byte.
  const Row rows[] = {
      {"empty", "", true},
      {"72 bytes", std::string(72, 'a'), true},
      {"73 bytes", std::string(73, 'a'), false},
      {"36 two-byte characters (72 bytes)", thirty_six, true},
      {"37 two-byte characters (74 bytes)", thirty_seven, false},
      {"a zero byte is a byte like any other", std::string("ab\0cd", 5), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<std::string> hash = HashPassword(row.password);
    EXPECT_EQ(hash.has_value(), row.accepted);
    if (hash) {
      EXPECT_TRUE(VerifyPassword(row.password, *hash));
    }
  }
}

TEST(Password, OnlyTheFirst72BytesOfALoginPasswordCount) {
  // 72 bytes fill the key and leave no room for the terminating zero, so whatever follows them is
  // cut off.
  const std::string stored(72, 'p');
  std::optional<std::string> hash = HashPassword(stored);
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(VerifyPassword(stored + "x", *hash));
  // Longer than the library's own phrase limit (512 bytes): still only 72 bytes count.
  EXPECT_TRUE(VerifyPassword(stored + std::string(4096, 'z'), *hash));
  // Differs in the 72nd byte, the last that counts. In the next check that place holds the
  // terminating zero instead of 'p'.
  EXPECT_FALSE(VerifyPassword(std::string(71, 'p') + "q" + "rest", *hash));
  EXPECT_FALSE(VerifyPassword(std::string(71, 'p'), *hash));

  // Below 72 bytes the terminating zero is part of the key, so an extension does not verify.
  std::optional<std::string> short_hash = HashPassword("short");
  ASSERT_TRUE(short_hash.has_value());
  EXPECT_FALSE(VerifyPassword("shortx", *short_hash));
  // The stored key repeats as "short", zero, "short", so its seventh byte is 's', where this
  // password has 'x'.
  EXPECT_FALSE(VerifyPassword(std::string("short\0x", 7), *short_hash));
}

// The key is the password's bytes and one zero byte, so a zero byte inside the password counts as
// a byte, and a 71-byte password and the same bytes followed by a zero byte make the same 72-byte
// key. Both stored hashes below come from the library used before: they keep verifying.
TEST(Password, ZeroBytesArePartOfTheKey) {
  using namespace std::string_literals;
  const std::string q71(71, 'q');
  // With its zero byte this key is 71 bytes long, so the 72nd byte read is 'q' again. A password
  // with a zero in 71st place puts a second zero there, and the two differ.
  const std::string q70(70, 'q');
  const std::string q71_hash = "$2a$07$abcdefghijklmnopqrstuuw3yYvWgDFRb2.rcU.8dQnXF.4pFbfce";
  struct Row {
    const char* name;
    std::string stored;
    std::string login;
    bool accepted;
  };
  // In the row with one zero byte more, the stored key has 6 bytes and starts over with 'a' at the
  // seventh, where the login key has its second zero.
  const Row rows[] = {
      {"same bytes", "ab\0cd"s, "ab\0cd"s, true},
      {"cut at the zero byte", "ab\0cd"s, "ab"s, false},
      {"other bytes after it", "ab\0cd"s, "ab\0ce"s, false},
      {"one zero byte more", "ab\0cd"s, "ab\0cd\0"s, false},
      {"a zero byte in 72nd place", q71, q71 + "\0"s, true},
      {"and more after it", q71, q71 + "\0x"s, true},
      {"another byte in 72nd place", q71, q71 + "x", false},
      {"a zero byte in 71st place", q70, q70 + "\0"s, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<std::string> hash = HashPassword(row.stored);
    ASSERT_TRUE(hash.has_value());
    EXPECT_TRUE(VerifyPassword(row.stored, *hash));
    EXPECT_EQ(VerifyPassword(row.login, *hash), row.accepted);
    // The fixed hash was made from this password only, so the other rows skip it.
    if (row.stored == q71) {
      EXPECT_EQ(VerifyPassword(row.login, q71_hash), row.accepted);
    }
  }
  EXPECT_TRUE(VerifyPassword("correct horse",
                             "$2a$07$Parley.hashes.made.by.dNOxQtH369ujzEvHJQyXYoHHVWNRbeu"));
}

TEST(Password, UnreadableHashTextsNeverVerify) {
  std::optional<std::string> hash = HashPassword("pw");
  ASSERT_TRUE(hash.has_value());
  // Three texts have the wrong length: 0, 59 and 61. The others keep 60 characters and fail on the
  // prefix or on characters outside the alphabet. The password tried below is the right one, so
  // only the damage to the text can cause the refusal.
  const std::string bad[] = {
      "",
      hash->substr(0, 59),
      *hash + "x",
      "$1$" + hash->substr(3),
      std::string(60, '*'),
      "$2a$07$" + std::string(53, '!'),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(VerifyPassword("pw", text));
  }
}

}  // namespace
