/*
 * Feeds JSON bodies to DecodeJsonBody together with a list of fields, then checks which strings
 * were filled or which error came back. The cases fix an order of precedence: the syntax of the
 * whole body is judged first, and only then is a wrong type or an unusable string in a selected
 * field reported. Error texts carry zero-based byte offsets, so editing a body means recounting
 * the offset beside it. Each row decodes into a new record, so a string that is still empty shows
 * that nothing was written to it.
 */
#include "body/json_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using body::BodyField;
using body::DecodeJsonBody;

// The target of most tests here. Fields() hands out pointers to the members, so the record must
// outlive the list and must not be copied or moved in between, or the decoder would write to the
// wrong strings. The first string of an entry is the key that is matched and the name used in
// error texts.
struct Register {
  std::string username, loginname, password;
  std::vector<BodyField> Fields() {
    return {{"username", "Username", &username},
            {"loginname", "LoginName", &loginname},
            {"password", "Password", &password}};
  }
};

TEST(DecodeJsonBody, FillsFieldsByTheKeyRules) {
  struct Row {
    const char* name;
    std::string body;
    std::string username, loginname, password;
  };
  const Row rows[] = {
      {"all keys", R"({"username":"U","loginname":"L","password":"P"})", "U", "L", "P"},
      {"missing keys stay empty", R"({"loginname":"L"})", "", "L", ""},
      {"keys in any letter case", R"({"UserName":"U","LOGINNAME":"L","PassWord":"P"})", "U", "L",
       "P"},
      {"extra keys of any type ignored",
       R"({"x":1,"y":[1,{"loginname":"deep"}],"z":{"password":"deep"},"loginname":"L"})", "", "L",
       ""},
      {"later duplicate wins", R"({"loginname":"first","loginname":"second"})", "", "second", ""},
      {"later duplicate in another case wins", R"({"loginname":"first","LoginName":"second"})", "",
       "second", ""},
      {"null leaves the field as it is", R"({"loginname":null,"password":"P"})", "", "", "P"},
      {"escapes decoded", R"({"loginname":"a\"b\\c\u00e9\n\ud83d\ude00"})", "",
       "a\"b\\c\xc3\xa9\n\xf0\x9f\x98\x80", ""},
      {"zero byte kept", R"({"loginname":"a\u0000b"})", "", std::string("a\0b", 3), ""},
      {"white space around", " \t\r\n{ \"loginname\" : \"L\" }\n ", "", "L", ""},
      {"top-level null fills nothing", "null", "", "", ""},
      {"empty object", "{}", "", "", ""},
      {"kelvin sign is not k", "{\"usernam\xe2\x84\xaa\":\"U\"}", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Register record;
    std::vector<BodyField> fields = record.Fields();
    web::Error error = DecodeJsonBody(row.body, fields);
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(record.username, row.username);
    EXPECT_EQ(record.loginname, row.loginname);
    EXPECT_EQ(record.password, row.password);
  }
}

TEST(DecodeJsonBody, ExactKeyIsPreferredOverACaseInsensitiveOne) {
  // Two fields whose keys differ only in case: each key goes to its exact match.
  std::string lower, upper;
  // "Key" is listed first on purpose. If the first match in any case won, both values would go to
  // `upper`: "l" would be overwritten by "u", and `lower` would stay empty.
  std::vector<BodyField> fields = {{"Key", "Key", &upper}, {"key", "key", &lower}};
  EXPECT_FALSE(DecodeJsonBody(R"({"key":"l","Key":"u"})", fields));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
  std::string only;
  std::vector<BodyField> one = {{"key", "key", &only}};
  // With no exact match, a key in another case still selects the field.
  EXPECT_FALSE(DecodeJsonBody(R"({"KEY":"x"})", one));
  EXPECT_EQ(only, "x");
}

TEST(DecodeJsonBody, FailuresArePlainErrors) {
  struct Row {
    const char* name;
    std::string body;
    std::string text;  // exact text, or a fragment when `fragment`
    bool fragment = false;
  };
  // Input that stops too early has one fixed text without an offset, whether it ends in a string,
  // a literal or an open object. Other syntax faults name the offending byte: {"loginname":"L"}
  // fills offsets 0 to 16, so after a space the 'x' stands at 18. A type fault names the field as
  // declared, even when the body spells it "LOGINNAME". In the last two rows a type fault comes
  // first in the text, yet the later syntax fault is the one reported.
  const Row rows[] = {
      {"empty body", "", "unexpected end of JSON input"},
      {"only white space", "  \n", "unexpected end of JSON input"},
      {"unclosed object", R"({"loginname":"L")", "unexpected end of JSON input"},
      {"unclosed string", R"({"loginname":"L)", "unexpected end of JSON input"},
      {"cut literal", R"({"loginname":nul)", "unexpected end of JSON input"},
      {"number for a field", R"({"loginname":5})",
       "JSON value of \"loginname\" must be a string, not a number"},
      {"boolean for a field", R"({"password":true})",
       "JSON value of \"password\" must be a string, not a boolean"},
      {"array for a field", R"({"LOGINNAME":["L"]})",
       "JSON value of \"loginname\" must be a string, not an array"},
      {"object for a field", R"({"username":{}})",
       "JSON value of \"username\" must be a string, not an object"},
      {"top-level array", R"([{"loginname":"L"}])", "JSON body must be an object, not an array"},
      {"top-level string", R"("L")", "JSON body must be an object, not a string"},
      {"top-level number", "12", "JSON body must be an object, not a number"},
      {"garbage after the value", R"({"loginname":"L"} x)",
       "invalid character 'x' after top-level JSON value at offset 18"},
      {"second value", "{} {}", "invalid character '{' after top-level JSON value at offset 3"},
      {"trailing comma", R"({"loginname":"L",})", "invalid character '}' in JSON at offset 17"},
      {"single quotes", "{'a':1}", "invalid character ''' in JSON at offset 1"},
      {"bad byte in a string", "{\"loginname\":\"\xff\"}", "invalid byte 0xff in JSON", true},
      {"syntax fault wins over a type fault", R"({"loginname":5,})", "in JSON at offset", true},
      {"cut after a type fault", R"({"loginname":5)", "unexpected end of JSON input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Register record;
    std::vector<BodyField> fields = record.Fields();
    web::Error error = DecodeJsonBody(row.body, fields);
    // Stops the test here, since without an error there is no text to compare.
    ASSERT_TRUE(error);
    // A malformed body gives an error without an HTTP status of its own.
    EXPECT_FALSE(error.IsStatus());
    if (row.fragment) {
      EXPECT_NE(error.Text().find(row.text), std::string::npos) << error.Text();
    } else {
      EXPECT_EQ(error.Text(), row.text);
    }
  }
}

// A zero byte is no end of the input: outside a string it is a syntax fault, inside one an
// unescaped control character.
TEST(DecodeJsonBody, ZeroByteIsAFaultWhereverItStands) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string body;
    std::string text;
  };
  const Row rows[] = {
      {"after the value", "{\"loginname\":\"L\"}\0"s,
       "invalid byte 0x00 after top-level JSON value at offset 17"},
      {"after the value, then more", "{\"loginname\":\"L\"}\0garbage{"s,
       "invalid byte 0x00 after top-level JSON value at offset 17"},
      {"after white space", "{} \n\0"s, "invalid byte 0x00 after top-level JSON value at offset 4"},
      {"before the value", "\0{}"s, "invalid byte 0x00 in JSON at offset 0"},
      {"between members", "{\"loginname\":\"L\",\0\"password\":\"P\"}"s,
       "invalid byte 0x00 in JSON at offset 17"},
      {"ending a number", "{\"x\":12\0}"s, "invalid byte 0x00 in JSON at offset 7"},
      {"ending a literal", "{\"x\":nul\0}"s, "invalid byte 0x00 in JSON at offset 8"},
      {"inside a string", "{\"loginname\":\"a\0b\"}"s, "invalid byte 0x00 in JSON at offset 15"},
      {"after a top-level null", "null\0"s,
       "invalid byte 0x00 after top-level JSON value at offset 4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Register record;
    std::vector<BodyField> fields = record.Fields();
    web::Error error = DecodeJsonBody(row.body, fields);
    EXPECT_EQ(error, web::Error::Plain(row.text));
  }
}

// Keys that select no field are checked for syntax alone: values that JSON allows but that have
// no double or UTF-8 form are skipped like any other.
TEST(DecodeJsonBody, IgnoredValuesAreCheckedOnlyForSyntax) {
  // Raw strings pass the backslashes on, so the decoder itself sees the escapes. 1E400 is beyond
  // the largest double, about 1.8e308, and the long number with e300 is too. The sixth body mixes
  // a high surrogate before a plain letter, a low one alone, and a high one before a valid pair.
  // In the seventh, "password" is nested and so selects nothing; in the last, the key itself has
  // no UTF-8 form and simply matches no field.
  const char* bodies[] = {
      R"({"x":1E400,"loginname":"L"})",
      R"({"x":-1e999999,"loginname":"L"})",
      R"({"x":123456789012345678901234567890e300,"loginname":"L"})",
      R"({"x":"\ud800","loginname":"L"})",
      R"({"x":"\uDC00","loginname":"L"})",
      R"({"x":"a\ud800\u0041\udfff\ud800\ud800\udc00","loginname":"L"})",
      R"({"x":[{"password":"\ud800"},1E400],"loginname":"L"})",
      R"({"\ud800":"\ud800","loginname":"L"})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Register record;
    std::vector<BodyField> fields = record.Fields();
    web::Error error = DecodeJsonBody(body, fields);
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(record.loginname, "L");
    EXPECT_EQ(record.password, "");
  }
}

TEST(DecodeJsonBody, SelectedValuesWithoutATextFormFail) {
  struct Row {
    const char* name;
    std::string body;
    std::string text;
  };
  const Row rows[] = {
      {"huge number", R"({"loginname":1E400})",
       "JSON value of \"loginname\" must be a string, not a number"},
      {"lone high surrogate", R"({"password":"a\ud800b"})",
       "JSON value of \"password\" holds a lone UTF-16 surrogate escape"},
      {"lone low surrogate", R"({"PASSWORD":"\udc00"})",
       "JSON value of \"password\" holds a lone UTF-16 surrogate escape"},
      {"high surrogate before a pair", R"({"password":"\ud800\ud800\udc00"})",
       "JSON value of \"password\" holds a lone UTF-16 surrogate escape"},
      {"syntax fault still first", R"({"password":"\ud800",})",
       "invalid character '}' in JSON at offset 21"},
      {"bad escape after a high surrogate", R"({"x":"\ud800\u12x4"})",
       "invalid character 'x' in JSON at offset 16"},
      {"cut after a high surrogate", R"({"x":"\ud800)", "unexpected end of JSON input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Register record;
    std::vector<BodyField> fields = record.Fields();
    EXPECT_EQ(DecodeJsonBody(row.body, fields), web::Error::Plain(row.text));
  }
}

// A byte-order mark is not white space, so a body that starts with one is no JSON text.
TEST(DecodeJsonBody, ByteOrderMarkIsAFault) {
  // Only the first byte of the mark, 0xef, is reported. A leading space is skipped and moves the
  // offset to 1, and after {} the mark counts as trailing data at 2.
  const std::pair<std::string, std::string> rows[] = {
      {"\xEF\xBB\xBF{\"loginname\":\"L\"}", "invalid byte 0xef in JSON at offset 0"},
      {"\xEF\xBB\xBF", "invalid byte 0xef in JSON at offset 0"},
      {" \xEF\xBB\xBF{}", "invalid byte 0xef in JSON at offset 1"},
      {"{}\xEF\xBB\xBF", "invalid byte 0xef after top-level JSON value at offset 2"},
  };
  for (const auto& [body, text] : rows) {
    SCOPED_TRACE(body);
    Register record;
    std::vector<BodyField> fields = record.Fields();
    EXPECT_EQ(DecodeJsonBody(body, fields), web::Error::Plain(text));
    // The first row holds a valid member after the mark, so this shows that nothing behind the
    // fault was stored.
    EXPECT_EQ(record.loginname, "");
  }
}

}  // namespace
