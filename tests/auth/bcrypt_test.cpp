#include "auth/bcrypt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace {

using auth::Bcrypt;

// The key that a password makes: its bytes and one zero byte, at most 72 bytes.
std::optional<std::string> HashOf(std::string password, std::string_view setting) {
  password.push_back('\0');
  if (password.size() > auth::kBcryptMaxKeyBytes) password.resize(auth::kBcryptMaxKeyBytes);
  return Bcrypt(std::span(reinterpret_cast<const unsigned char*>(password.data()), password.size()),
                setting);
}

std::optional<std::string> HashOfKey(std::string_view key, std::string_view setting) {
  return Bcrypt(std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size()), setting);
}

// The published vectors of the established implementations: every version, 8-bit characters,
// the "2a" safety measure (the two "\xff\xff\xa3" rows), keys past 72 bytes and the empty one.
TEST(Bcrypt, MatchesThePublishedVectors) {
  std::string alternating;
  for (int i = 0; i < 36; ++i) alternating += "\xaa\x55";
  const std::pair<std::string, std::string> rows[] = {
      {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
      {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
      {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are "
       "ignored",
       "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
      {"\xff\xff\xa3", "$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"},
      {"\xff\xff\xa3", "$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"},
      {"\xff\xff\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85."},
      {"\xa3", "$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
      {"\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
      {"\xff\xa3"
       "34"
       "\xff\xff\xff\xa3"
       "345",
       "$2y$05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi"},
      {"\xff\xa3"
       "34"
       "\xff\xff\xff\xa3"
       "345",
       "$2a$05$/OK.fbVrR/bpIqNJ5ianF.ZC1JEJ8Z4gPfpe1JOr/oyPXTWl9EFd."},
      {"\xff\xa3"
       "345",
       "$2y$05$/OK.fbVrR/bpIqNJ5ianF.nRht2l/HRhr6zmCp9vYUvvsqynflf9e"},
      {"\xff\xa3"
       "345",
       "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nRht2l/HRhr6zmCp9vYUvvsqynflf9e"},
      {"\xa3"
       "ab",
       "$2a$05$/OK.fbVrR/bpIqNJ5ianF.6IflQkJytoRVc1yuaNtHfiuq.FRlSIS"},
      {"\xa3"
       "ab",
       "$2y$05$/OK.fbVrR/bpIqNJ5ianF.6IflQkJytoRVc1yuaNtHfiuq.FRlSIS"},
      {std::string(72, '\xaa') + "chars after 72 are ignored as usual",
       "$2a$05$/OK.fbVrR/bpIqNJ5ianF.swQOIzjOiJ9GHEPuhEkvqrUyvWhEMx6"},
      {alternating, "$2a$05$/OK.fbVrR/bpIqNJ5ianF.R9xrDjiycxMbQE2bp.vgqlYpW5wx2yy"},
      {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
  };
  for (const auto& [password, hash] : rows) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(HashOf(password, hash), hash);
    EXPECT_EQ(HashOf(password, hash.substr(0, 29)), hash);  // the setting alone
  }
}

// A key is cycled through the 72 bytes bcrypt reads: a key and its repetition are the same key,
// and a zero byte is part of the key like any other byte.
TEST(Bcrypt, KeysAreBytesOfExplicitLength) {
  const std::string setting = "$2b$04$abcdefghijklmnopqrstuu";
  using namespace std::string_literals;
  const auto once = HashOfKey("ab\0"s, setting);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(HashOfKey("ab\0ab\0"s, setting), once);
  EXPECT_EQ(HashOfKey(std::string(72, 'x'), setting), HashOfKey("xxxx", setting));
  EXPECT_EQ(HashOfKey(std::string(72, 'x') + "tail", setting), HashOfKey("x", setting));
  const std::string different[] = {"ab\0cd\0"s, "ab"s, "ab\0\0"s, "\0ab"s, "ab\0b\0"s};
  for (const std::string& key : different) {
    SCOPED_TRACE(key);
    auto hash = HashOfKey(key, setting);
    ASSERT_TRUE(hash.has_value());
    EXPECT_NE(hash, once);
  }
}

// The salt's last character carries four bits: the others are cleared in the text, as the
// established implementations do, and the hash is the one of the cleared salt.
TEST(Bcrypt, TheSaltsLastCharacterIsNormalised) {
  EXPECT_EQ(HashOf("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCCC"),
            "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");
}

TEST(Bcrypt, UnreadableSettingsAndEmptyKeysGiveNothing) {
  const std::string salt = "CCCCCCCCCCCCCCCCCCCCC.";
  const std::string settings[] = {
      "",
      "$2a$05$" + salt.substr(0, 21),
      "$2x$05$" + salt,
      "$2$05$" + salt + "C",
      "$3a$05$" + salt,
      "$2a$03$" + salt,
      "$2a$32$" + salt,
      "$2a$5$" + salt + "C",
      "$2a$0a$" + salt,
      "$2a$05" + salt + "C",
      "$2a$05$" + salt.substr(0, 10) + "!" + salt.substr(11),
      "$2a$05$" + salt.substr(0, 21) + "\xc3",
  };
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(HashOf("pw", setting), std::nullopt);
  }
  EXPECT_EQ(HashOfKey("", "$2a$05$" + salt), std::nullopt);
}

TEST(Bcrypt, SettingsCarryVersionCostAndSalt) {
  std::array<unsigned char, auth::kBcryptSaltBytes> salt{};
  EXPECT_EQ(auth::BcryptSetting('a', 7, salt), "$2a$07$......................");
  salt.fill(0xff);
  EXPECT_EQ(auth::BcryptSetting('y', 31, salt), "$2y$31$999999999999999999999u");
}

}  // namespace
