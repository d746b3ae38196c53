/*
 * Checks that formatting and parsing undo each other for the fixdate form, that the two older
 * forms give the same second, that bad dates give no value, and that DateClock holds a valid text
 * even before its first Set.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  struct Row {
    std::time_t t;
    const char* text;
  };
  // The rows sit on calendar edges: the epoch, the leap day of 2000, the last second of a year,
  // and 1 March 2100, which follows 28 February.
  const Row rows[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatHttpDate(row.t), row.text);
    EXPECT_EQ(ParseHttpDate(row.text), row.t);
  }
}

TEST(HttpDate, ParsesTheObsoleteForms) {
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  // The asctime form pads a one-digit day with a space, so both days are two characters wide.
  EXPECT_EQ(ParseHttpDate("Sun Nov 16 08:49:37 1994"), 784111777 + 10 * 86400);
}

TEST(HttpDate, RejectsMalformedOrImpossibleDates) {
  for (const char* text : {
           "",
           "Sun, 06 Nov 1994 08:49:37",       // no zone
           "Sun, 06 Nov 1994 08:49:37 UTC",   // wrong zone
           "Sun, 6 Nov 1994 08:49:37 GMT",    // one-digit day
           "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing byte
           "Sun, 31 Nov 1994 08:49:37 GMT",   // no such day
           "Sun, 29 Feb 1900 08:49:37 GMT",   // not a leap year
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Xyz 1994 08:49:37 GMT",
           "1994-11-06T08:49:37Z",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseHttpDate(text).has_value());
  }
}

TEST(HttpDate, ClockHoldsTheTextOfItsLastSample) {
  DateClock clock;
  EXPECT_EQ(clock.Text().size(), kHttpDateLength);
  EXPECT_TRUE(ParseHttpDate(clock.Text()).has_value());
  clock.Set(784111777);
  EXPECT_EQ(clock.Text(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace http
