/*
 * Tests how a request body is matched to a decoder and written into named string fields. The
 * Content-Type is first reduced to a plain media type, and that result picks the decoder; a type
 * without one ends in a 422 status error before any field is filled. A body that is chosen but
 * cannot be decoded gives a plain error instead, which carries code 500 and the decoder's own
 * text.
 */
#include "body/body_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using body::BodyField;
using body::DecodeBody;
using body::MediaTypeOf;

TEST(MediaTypeOf, LowerCaseSuffixRuleAndCutAtSemicolon) {
  struct Row {
    const char* content_type;
    const char* media_type;
  };
  // The suffix rule keeps everything up to the "/" and drops what follows it through the first
  // "+", so "application/x+y+json" becomes "application/y+json".
  const Row rows[] = {
      {"application/json", "application/json"},
      {"application/json; charset=utf-8", "application/json"},
      {"APPLICATION/JSON;CHARSET=UTF-8", "application/json"},
      {"application/json ; charset=utf-8", "application/json "},  // nothing is trimmed
      {"application/vnd.api+json", "application/json"},
      {"application/vnd.api+JSON; charset=utf-8", "application/json"},
      {"application/atom+xml", "application/xml"},
      {"text/plain; profile=a+b", "text/plain"},  // a "+" after the ";" is no suffix
      {"a+json", "a+json"},                       // no "/": left as it is
      {"application/x+y+json", "application/y+json"},
      {"multipart/form-data; boundary=xyz", "multipart/form-data"},
      {"", ""},
      {";", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content_type);
    EXPECT_EQ(MediaTypeOf(row.content_type), row.media_type);
  }
}

struct Login {
  std::string login_name;
  std::string password;
  // The fields point into this object, so it must outlive them and stay in place while a body is
  // decoded.
  std::vector<BodyField> Fields() {
    return {{"loginname", "LoginName", &login_name}, {"password", "Password", &password}};
  }
};

TEST(DecodeBody, ChoosesJsonByMediaTypeAndRefusesUnknownTypesWith422) {
  const std::string body = R"({"loginname":"ann","password":"pw"})";
  struct Row {
    const char* name;
    std::vector<http::HeaderField> headers;
    bool decoded;  // else 422 "Unprocessable Entity"
  };
  // The row with a space before the ";" is refused because the media type keeps that space and
  // then equals no known type.
  const Row rows[] = {
      {"application/json", {{"Content-Type", "application/json"}}, true},
      {"with charset, in capitals", {{"content-type", "Application/JSON; Charset=UTF-8"}}, true},
      {"vendor json", {{"Content-Type", "application/vnd.parley+json"}}, true},
      {"text/json", {{"Content-Type", "text/json"}}, true},
      {"space before ;", {{"Content-Type", "application/json ; charset=utf-8"}}, false},
      {"no Content-Type", {}, false},
      {"empty Content-Type", {{"Content-Type", ""}}, false},
      {"text/plain", {{"Content-Type", "text/plain"}}, false},
      {"json in a parameter only", {{"Content-Type", "text/plain; x=json"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::Request request;
    request.headers = row.headers;
    request.body = body;
    Login login;
    std::vector<BodyField> fields = login.Fields();
    web::Error error = DecodeBody(request, fields);
    if (row.decoded) {
      EXPECT_FALSE(error) << error.Text();
      EXPECT_EQ(login.login_name, "ann");
      EXPECT_EQ(login.password, "pw");
    } else {
      EXPECT_TRUE(error.IsStatus());
      EXPECT_EQ(error.Code(), 422);
      EXPECT_EQ(error.Text(), "Unprocessable Entity");
    }
  }
}

TEST(DecodeBody, EmptyJsonBodyIsUnexpectedEnd) {
  http::Request request;
  request.headers = {{"Content-Type", "application/json"}};
  Login login;
  std::vector<BodyField> fields = login.Fields();
  web::Error error = DecodeBody(request, fields);
  // IsStatus tells the two kinds of error apart: the code is 500 here although no status was set.
  EXPECT_FALSE(error.IsStatus());
  EXPECT_EQ(error.Code(), 500);
  EXPECT_EQ(error.Text(), "unexpected end of JSON input");
}

}  // namespace
