/*
 * Exercises the reading of multipart/form-data: telling the media type from a Content-Type value,
 * taking the boundary out of it, and splitting a body at that boundary into form fields. A parse
 * result carries a status, a reason and the form, so the tests look at the fields after kDone and
 * at the reason after kFailed. The inputs are literal bytes, because line ends, padding and the
 * place of a delimiter decide the outcome.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using http::MultipartBoundary;
using http::ParseMultipartForm;

TEST(MultipartBoundary, TakesTheParameterUpToTheNextSemicolonWithOnePairOfQuotesRemoved) {
  struct Row {
    const char* content_type;
    // nullopt stands both for a missing parameter and for one that is empty once its quotes are
    // gone, so no row yields an empty boundary.
    std::optional<std::string_view> boundary;
  };
  // The cut at the semicolon comes before the quotes are looked at, and a quote that has lost its
  // partner stays in the value.
  const Row rows[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data;boundary=abc", "abc"},
      {"multipart/form-data; boundary=\"a b;c\"", "\"a b"},  // cut at the next ";"
      {"multipart/form-data; boundary=\"a b\"", "a b"},
      {"multipart/form-data; boundary=\"\"x\"\"", "\"x\""},  // one pair only
      {"multipart/form-data; boundary=\"abc", "\"abc"},
      {"multipart/form-data; charset=utf-8; boundary=abc; x=y", "abc"},
      {"multipart/form-data; BOUNDARY=abc", "abc"},
      {"multipart/form-data; boundary=abc  ", "abc"},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; xboundary=abc", std::nullopt},
      {"multipart/form-data boundary=abc", std::nullopt},  // no parameter: no ";"
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content_type);
    EXPECT_EQ(MultipartBoundary(row.content_type), row.boundary);
  }
}

TEST(IsMultipartFormData, ComparesThePrefixIgnoringCase) {
  EXPECT_TRUE(http::IsMultipartFormData("multipart/form-data; boundary=x"));
  EXPECT_TRUE(http::IsMultipartFormData("Multipart/Form-Data"));
  EXPECT_FALSE(http::IsMultipartFormData("multipart/mixed; boundary=x"));
  // The value is compared from its first byte without trimming, so one leading space is enough to
  // refuse it.
  EXPECT_FALSE(http::IsMultipartFormData(" multipart/form-data"));
}

TEST(ParseMultipartForm, ReadsNamesValuesAndFileParts) {
  // Six parts give four fields: the attachment and the part without headers are dropped without
  // failing the parse. The delimiter after "--XyZ--" lies in the epilogue and opens no further
  // part.
  const std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"loginname\"\r\n"
      "\r\n"
      "ann\r\n"
      "--XyZ  \t\r\n"  // transport padding after the boundary
      "content-disposition: FORM-DATA; name=Password\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "line one\r\nline two\r\n--XyZw not a boundary\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"avatar\"; filename=\"a.png\"\r\n"
      "\r\n"
      "\x89PNG\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"say \\\"hi\\\"\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: attachment; name=\"skipped\"\r\n"
      "\r\n"
      "not form data\r\n"
      "--XyZ\r\n"
      "\r\n"
      "no headers at all\r\n"
      "--XyZ--\r\n"
      "epilogue\r\n--XyZ\r\n";
  http::MultipartResult result = ParseMultipartForm(body, "XyZ");
  ASSERT_EQ(result.status, http::MultipartStatus::kDone) << result.reason;
  const auto& fields = result.form.fields;
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].name, "loginname");
  EXPECT_EQ(fields[0].value, "ann");
  EXPECT_FALSE(fields[0].is_file);
  EXPECT_EQ(fields[1].name, "Password");
  // The CRLF before a delimiter belongs to the delimiter, so the value ends without it, while the
  // line ends inside the value stay.
  EXPECT_EQ(fields[1].value, "line one\r\nline two\r\n--XyZw not a boundary");
  EXPECT_EQ(fields[2].name, "avatar");
  EXPECT_EQ(fields[2].value, "\x89PNG");
  EXPECT_TRUE(fields[2].is_file);
  EXPECT_EQ(fields[3].name, "say \"hi\"");
  // The blank line ends the headers and the next CRLF belongs to the delimiter, which leaves a
  // field with an empty value rather than no field.
  EXPECT_EQ(fields[3].value, "");
}

TEST(ParseMultipartForm, BodiesThatAreNotAFormFailWithAReason) {
  // A well-formed start, so that the rows built on it can fail through their endings alone.
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n";
  struct Row {
    const char* name;
    std::string body;
  };
  const Row rows[] = {
      {"no boundary line", "just text"},
      {"other boundary", "--other\r\n\r\nx\r\n--other--"},
      {"boundary not at a line start", "x--b\r\n\r\nv--b--"},
      {"no closing boundary", head + "value"},
      {"closing boundary not at a line start", head + "value--b--"},
      {"headers never end", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n"},
      {"header line without a colon", "--b\r\nnot a header\r\n\r\nv\r\n--b--"},
      {"bare LF line ends", "--b\nContent-Disposition: form-data; name=\"x\"\n\nv\n--b--"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::MultipartResult result = ParseMultipartForm(row.body, "b");
    EXPECT_EQ(result.status, http::MultipartStatus::kFailed);
    EXPECT_NE(result.reason, "");
  }
  // The same form, well closed, is read.
  EXPECT_EQ(ParseMultipartForm(head + "value\r\n--b--", "b").status, http::MultipartStatus::kDone);
}

}  // namespace
