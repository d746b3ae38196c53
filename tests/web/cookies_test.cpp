/*
 * Checks cookie lookup at two levels: FindCookieInLine takes one header line apart, and FindCookie
 * goes through a request's Cookie headers in order. Both give an optional, which keeps a cookie
 * that is present but empty apart from one that is missing.
 */
#include "web/cookies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using web::FindCookie;
using web::FindCookieInLine;

TEST(FindCookieInLine, ReadsPairsByTheCookieRules) {
  struct Row {
    const char* name;
    const char* line;
    std::optional<std::string> expected;  // the session-token value, or none
  };
  // Spaces are trimmed before quotes are stripped, and just one pair of quotes goes, so a doubly
  // quoted abc keeps its inner pair. A lone quote is both the first and the last character of its
  // value, yet it must not be taken for a pair.
  const Row rows[] = {
      {"alone", "session-token=abc", "abc"},
      {"among others", "a=1; session-token=abc; b=2", "abc"},
      {"no spaces after ;", "a=1;session-token=abc;b=2", "abc"},
      {"spaces around name and value", "a=1;   session-token   =   abc   ; b", "abc"},
      {"double quotes stripped", "session-token=\"abc\"", "abc"},
      {"quotes then spaces", "session-token= \"abc\" ", "abc"},
      {"only one pair of quotes goes", "session-token=\"\"abc\"\"", "\"abc\""},
      {"a lone quote stays", "session-token=\"", "\""},
      {"two quotes become empty", "session-token=\"\"", ""},
      {"unbalanced quote stays", "session-token=\"abc", "\"abc"},
      {"further = belong to the value", "session-token=a=b=c", "a=b=c"},
      {"empty value", "session-token=", ""},
      {"first of two wins", "session-token=first; session-token=second", "first"},
      {"first wins even when empty", "session-token=; session-token=second", ""},
      {"name letter case counts", "Session-Token=abc", std::nullopt},
      {"pair without = has an empty name", "session-token", std::nullopt},
      {"empty pairs skipped", ";;  ; session-token=abc;;", "abc"},
      {"percent escapes kept", "session-token=a%20b", "a%20b"},
      {"tab is not trimmed", "session-token=\tabc", "\tabc"},
      {"other name only", "token=abc", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<std::string_view> value = FindCookieInLine(row.line, "session-token");
    // Ends the test when just one side has a value, since both are dereferenced below.
    ASSERT_EQ(value.has_value(), row.expected.has_value());
    if (value) {
      EXPECT_EQ(*value, *row.expected);
    }
  }
}

// Names that no pair's trimmed name can be, and pairs whose text only starts like the name.
TEST(FindCookieInLine, OnlyAWholePairNameMatches) {
  struct Row {
    const char* line;
    const char* name;
    std::optional<std::string> expected;
  };
  // Pairs are split and their names trimmed before comparing, so a name with a space at its end or
  // a semicolon matches nothing. The first = ends a name: a=b=c is named a. In "x; =y" the pair x
  // has no =, so its name is empty and its value is x, and it comes before =y.
  const Row rows[] = {
      {"session-tokenx=1; session-token=2", "session-token", "2"},
      {"x=session-token=1; session-token=2", "session-token", "2"},
      {"session-token;session-token=3", "session-token", "3"},
      {"a=b=c", "a=b", std::nullopt},
      {"a =1", "a ", std::nullopt},
      {"a;b=1", "a;b", std::nullopt},
      {"x; =y", "", "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.line) + " / " + row.name);
    std::optional<std::string_view> value = FindCookieInLine(row.line, row.name);
    ASSERT_EQ(value.has_value(), row.expected.has_value());
    if (value) {
      EXPECT_EQ(*value, *row.expected);
    }
  }
}

TEST(FindCookie, ReadsEveryCookieLineInOrderAndTheFirstPairWins) {
  http::Request request;
  request.headers = {{"Host", "x"},
                     {"Cookie", "a=1"},
                     {"cookie", "session-token=from-second-line"},
                     {"COOKIE", "session-token=from-third-line"}};
  // The header's name matches in any letter case. The first Cookie line holds only a, so the
  // search goes on to the second and stops there.
  EXPECT_EQ(FindCookie(request, "session-token"), "from-second-line");
  EXPECT_EQ(FindCookie(request, "a"), "1");
  EXPECT_FALSE(FindCookie(request, "b").has_value());

  // A Set-Cookie or other header carrying the pair does not count.
  http::Request other;
  other.headers = {{"Set-Cookie", "session-token=x"},
                   {"X-Cookie", "session-token=y"},
                   {"Cookies", "session-token=z"},
                   {"Cooki", "session-token=w"}};
  EXPECT_FALSE(FindCookie(other, "session-token").has_value());

  // An empty first pair decides even when a later line carries a value.
  http::Request empty_first;
  empty_first.headers = {{"Cookie", "session-token="}, {"Cookie", "session-token=late"}};
  // A missing cookie would not compare equal to the empty text, so this also proves that the pair
  // was found.
  EXPECT_EQ(FindCookie(empty_first, "session-token"), "");
}

}  // namespace
