/*
 * Tests a decoder that reads the first UTF-8 sequence of a text and a validator that checks the
 * whole text. One table drives both, covering the ends of the valid ranges and the malformed forms
 * next to them: overlong, cut short, surrogate and out of range.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace base {
namespace {

TEST(DecodeUtf8, GivesTheLengthAndCodePointOfTheFirstSequence) {
  struct Row {
    std::string_view name, text;
    std::size_t length;
    char32_t code_point;
  } rows[] = {
      {"ascii", "a", 1, U'a'},
      {"two bytes", "\xc3\xa9", 2, U'\u00e9'},
      {"three bytes", "\xe2\x82\xac", 3, U'\u20ac'},
      {"last before surrogates", "\xed\x9f\xbf", 3, U'\ud7ff'},
      {"four bytes", "\xf0\x9f\x98\x80", 4, U'\U0001f600'},
      {"last code point", "\xf4\x8f\xbf\xbf", 4, U'\U0010ffff'},
      {"empty", "", 0, 0},
      {"lone continuation", "\x80", 0, 0},
      {"overlong two", "\xc0\xaf", 0, 0},
      {"overlong two, top", "\xc1\xbf", 0, 0},
      {"cut two", "\xc3", 0, 0},
      {"cut three", "\xe2\x82", 0, 0},
      {"continuation missing", "\xc3(", 0, 0},
      {"overlong three", "\xe0\x80\xaf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"overlong four", "\xf0\x80\x80\xaf", 0, 0},
      {"past the last code point", "\xf4\x90\x80\x80", 0, 0},
      {"no such lead byte", "\xf5\x80\x80\x80", 0, 0},
      {"ff", "\xff", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char32_t code_point = 0;
    EXPECT_EQ(DecodeUtf8(row.text, code_point), row.length);
    EXPECT_EQ(code_point, row.code_point);
    // Each row holds at most one sequence, so the text is valid exactly when that sequence spans
    // it. The empty text passes too, as 0 equals 0.
    EXPECT_EQ(IsValidUtf8(row.text), row.length == row.text.size());
  }
}

TEST(IsValidUtf8, ChecksEverySequence) {
  EXPECT_TRUE(IsValidUtf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("a\xc3(b"));
  EXPECT_FALSE(IsValidUtf8("good start \xed\xa0\x80"));
  // The explicit length carries the view past the zero byte, so the bad byte after it must still
  // be found.
  EXPECT_FALSE(IsValidUtf8(std::string_view("\xc3\xa9\0\xff", 4)));
}

}  // namespace
}  // namespace base
