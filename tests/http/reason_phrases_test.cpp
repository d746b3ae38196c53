/*
 * Pins the table of HTTP reason phrases through its two lookups, ReasonPhrase and StatusOnlyBody.
 * They agree on codes that have a row and differ on the others, which lets the last test count the
 * rows from outside.
 */
#include "http/reason_phrases.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(ReasonPhrases, RowsAreWordForWord) {
  struct Row {
    int status;
    const char* phrase;
  };
  const Row rows[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {226, "IM Used"},
      {306, "Switch Proxy"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {426, "Upgrade Required"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {511, "Network Authentication Required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(ReasonPhrase(row.status), row.phrase);
    EXPECT_EQ(StatusOnlyBody(row.status), row.phrase);
  }
}

// A code without a row still gets a printable phrase, but an empty body.
TEST(ReasonPhrases, CodesWithoutRowAreUnknownAndHaveNoStatusOnlyBody) {
  for (int status : {0, 99, 209, 299, 419, 420, 427, 509, 512, 599, 600, 1000, -1}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ReasonPhrase(status), "Unknown Status Code");
    EXPECT_EQ(StatusOnlyBody(status), "");
  }
}

TEST(ReasonPhrases, TableHasSixtyThreeRows) {
  int rows = 0;
  // Adds one for each code with a body, so a row added or removed below 1000 changes the sum.
  for (int status = 0; status < 1000; ++status) rows += !StatusOnlyBody(status).empty();
  EXPECT_EQ(rows, 63);
}

}  // namespace
}  // namespace http
