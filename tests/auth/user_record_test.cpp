/*
 * Checks that a user record survives encoding and decoding, and that a text which is not exactly
 * six fields, each a length, a colon and that many bytes, decodes to nothing.
 */
#include "auth/user_record.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UserRecord, AnyBytesRoundTrip) {
  // The length 6 given to std::string keeps the zero byte and the letters after it.
  repository::User user{"Ann", "", std::string("Nul\0In", 6), "12:34", "a@b", std::string(60, '$')};
  std::optional<repository::User> back = auth::DecodeUser(auth::EncodeUser(user));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Username, user.Username);
  EXPECT_EQ(back->FirstName, "");
  EXPECT_EQ(back->LastName, user.LastName);
  EXPECT_EQ(back->LoginName, "12:34");
  EXPECT_EQ(back->EmailAddress, "a@b");
  EXPECT_EQ(back->Password, user.Password);
}

TEST(UserRecord, DamagedTextsAreRefused) {
  for (const char* text : {"", "3:Ann", "3:Ann0:0:0:0:0:extra", "3:An", "x:Ann0:0:0:0:0:",
                           "3:Ann0:0:0:0:99:short", "3Ann0:0:0:0:0:", "-1:0:0:0:0:0:"}) {
    EXPECT_FALSE(auth::DecodeUser(text)) << text;
  }
  EXPECT_TRUE(auth::DecodeUser("3:Ann0:0:0:0:0:"));
}

}  // namespace
