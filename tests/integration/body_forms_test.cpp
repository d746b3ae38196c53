// Registration and login through every body form, compressed and not, over TCP with the full
// route table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "body/compress_fixtures.hpp"
#include "support/parley_server.hpp"
#include "support/raw_client.hpp"

namespace {

using testing_support::RawClient;
using testing_support::RawResponse;

// Describes one way to send a record. The body is built in steps that must keep this order:
// `encode` writes the plain text, Compressed applies the coding, and Request adds the headers and
// the framing around the resulting bytes.
struct Form {
  const char* name;
  const char* content_type;
  const char* content_encoding;  // empty: none
  bool chunked;
  // The body holding these pairs of form name and value, in this form.
  std::function<std::string(const std::vector<std::pair<std::string, std::string>>&)> encode;
};

// Escapes the values but not the names, which must therefore be plain letters. For example "pw d"
// becomes "pw+d", and the @ of an e-mail address becomes "%40".
std::string UrlEncoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    body += name + "=";
    for (char c : value) {
      if (c == ' ') {
        body += '+';
      } else if (std::isalnum(static_cast<unsigned char>(c))) {
        body += c;
      } else {
        // Room for the percent sign, two hex digits and the terminating zero.
        char escaped[4];
        // Without the cast a negative char would be widened with its sign and print more than two
        // digits.
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
        body += escaped;
      }
    }
  }
  return body;
}

// The delimiter is fixed here, so a Form that uses this function must name fOrM as the boundary in
// its content type.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string body;
  for (const auto& [name, value] : pairs) {
    body +=
        "--fOrM\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  // A file part of a field's name is ignored.
  body +=
      "--fOrM\r\nContent-Disposition: form-data; name=\"password\"; filename=\"p\"\r\n\r\n"
      "not the password\r\n--fOrM--\r\n";
  return body;
}

// Names and values go in unescaped, so they must not hold markup characters such as < or &.
std::string Xml(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string body = "<?xml version=\"1.0\"?><params>";
  for (const auto& [name, value] : pairs) body += "<" + name + ">" + value + "</" + name + ">";
  return body + "</params>";
}

std::string Json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string body = "{";
  for (const auto& [name, value] : pairs) {
    // A body longer than the opening brace already holds a member, so a comma is due.
    if (body.size() > 1) body += ',';
    body += "\"" + name + "\":\"" + value + "\"";
  }
  return body + "}";
}

// `encode` with a field no record has, large enough that the body is read off the I/O thread.
template <auto encode>
std::string Padded(std::vector<std::pair<std::string, std::string>> pairs) {
  // `pairs` is a copy, so the extra field does not reach the caller's list. The 20,000 bytes
  // outweigh the rest of the record in whichever format `encode` writes.
  pairs.emplace_back("padding", std::string(20'000, 'p'));
  return encode(pairs);
}

// Takes the body as it is to travel, already compressed, since both the Content-Length and the
// chunk size count the bytes sent.
std::string Request(std::string_view path, const Form& form, std::string_view body) {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "Content-Type: " + std::string(form.content_type) + "\r\n";
  if (*form.content_encoding != '\0') {
    request += "Content-Encoding: " + std::string(form.content_encoding) + "\r\n";
  }
  // Sends the body as a single chunk with its size in hex, then the zero chunk that ends it: the
  // 13 bytes of "no parts here" are announced as "d". The body must not be empty here, because its
  // own size line would already end the message.
  if (form.chunked) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
               std::string(body) + "\r\n0\r\n\r\n";
  } else {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  return request;
}

std::string Compressed(std::string_view encoding, std::string body) {
  if (encoding == "gzip") return testing_support::Gzip(body);
  if (encoding == "deflate") return testing_support::Deflate(body);
  if (encoding == "br") return testing_support::Brotli(body);
  // An empty encoding, or one without a branch above, leaves the body as it is.
  return body;
}

class BodyFormsTest : public testing::Test {
 protected:
  // Reads the answer before returning, so that requests sent through the one client stay paired
  // with their responses. A missing answer counts as a failure and yields an empty response.
  RawResponse Exchange(const std::string& request) {
    EXPECT_TRUE(client_.Send(request));
    std::optional<RawResponse> response = client_.ReadResponse();
    EXPECT_TRUE(response.has_value());
    return response.value_or(RawResponse{});
  }

  // Declared before the client, which needs the port of a server that already exists.
  testing_support::ParleyServer parley_;
  RawClient client_{parley_.Port()};
};

TEST_F(BodyFormsTest, RegisterAndLogInThroughEveryForm) {
  // The rows vary format, letter case, compression, framing and size, while the expected answers
  // stay the same. The quoted boundary in the chunked row names the same delimiter as the unquoted
  // ones.
  const Form forms[] = {
      {"URL-encoded", "application/x-www-form-urlencoded", "", false, UrlEncoded},
      {"URL-encoded in capitals", "APPLICATION/X-WWW-FORM-URLENCODED", "", false, UrlEncoded},
      {"multipart parsed while reading", "multipart/form-data; boundary=fOrM", "", false,
       Multipart},
      {"multipart chunked", "multipart/form-data; boundary=\"fOrM\"", "", true, Multipart},
      {"multipart gzip", "multipart/form-data; boundary=fOrM", "gzip", false, Multipart},
      {"XML", "application/xml", "", false, Xml},
      {"gzip JSON", "application/json", "gzip", false, Json},
      {"deflate JSON", "application/json", "deflate", false, Json},
      {"brotli XML", "text/xml; charset=utf-8", "br", false, Xml},
      // Larger than what is decoded on the I/O thread.
      {"large URL-encoded", "application/x-www-form-urlencoded", "", false, Padded<UrlEncoded>},
      {"large multipart parsed while reading", "multipart/form-data; boundary=fOrM", "", false,
       Padded<Multipart>},
      {"large XML", "application/xml", "", false, Padded<Xml>},
      {"large JSON", "application/json", "", false, Padded<Json>},
  };
  int n = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    // The forms share one server, and a login name can be registered once, so each row gets its
    // own: user1, user2 and so on.
    const std::string login = "user" + std::to_string(++n);
    // Looks for the format's name in the content type, which is enough for the spellings used in
    // the table.
    const bool xml = std::string_view(form.content_type).find("xml") != std::string_view::npos;
    const bool json = std::string_view(form.content_type).find("json") != std::string_view::npos;
    // XML needs the field names as written; the other forms take any letter case.
    std::vector<std::pair<std::string, std::string>> registration = {
        {xml    ? "Username"
         : json ? "username"
                : "USERNAME",
         "Name " + login},
        {xml ? "LoginName" : "loginname", login},
        {"Password", "pw d"},
        {xml ? "EmailAddress" : "emailaddress", login + "@example.test"},
    };
    RawResponse registered = Exchange(Request(
        "/api/auth/register", form, Compressed(form.content_encoding, form.encode(registration))));
    EXPECT_EQ(registered.status, 200) << registered.body;
    EXPECT_EQ(registered.body,
              "User registered successfully, please check your inbox & proceed to login.");

    // Spells some field names differently from the registration, except for XML, so the match has
    // to ignore letter case each time. The space in "pw d" also checks that URL decoding turns "+"
    // back into a blank.
    RawResponse logged_in = Exchange(Request(
        "/api/auth/login", form,
        Compressed(form.content_encoding,
                   form.encode({{"LoginName", login}, {xml ? "Password" : "password", "pw d"}}))));
    EXPECT_EQ(logged_in.status, 200) << logged_in.body;
    EXPECT_EQ(logged_in.body, "Success!!!!!");
    EXPECT_TRUE(logged_in.Header("Set-Cookie").value_or("").starts_with("session-token="));
  }
}

TEST_F(BodyFormsTest, XmlElementsInLowerCaseFillNothing) {
  // Registers with the exact element names first, so the failing login below can be put down to
  // the lower-case names and not to a missing account.
  const Form xml = {"XML", "text/xml", "", false, Xml};
  RawResponse registered =
      Exchange(Request("/api/auth/register", xml,
                       Xml({{"Username", "x"}, {"LoginName", "xml1"}, {"Password", "pw"}})));
  ASSERT_EQ(registered.status, 200) << registered.body;
  RawResponse login =
      Exchange(Request("/api/auth/login", xml, Xml({{"loginname", "xml1"}, {"password", "pw"}})));
  // Unmatched elements are not an error in themselves. The login name and password simply stay
  // empty, and no such account was registered.
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.body, "couldn't log user in");
  EXPECT_FALSE(login.Header("Set-Cookie").has_value());
}

TEST_F(BodyFormsTest, AMultipartBodyThatCannotBeReadIs400AndClosesTheConnection) {
  const Form multipart = {"multipart", "multipart/form-data; boundary=fOrM", "", false, Multipart};
  // Small, and large enough to be parsed off the I/O thread.
  for (std::size_t padding : {0, 20'000}) {
    SCOPED_TRACE(padding);
    // A client of its own for each pass, as the server closes the connection after the answer.
    RawClient client(parley_.Port());
    // Delimiter, header and blank line are in order; what is missing is the closing delimiter, so
    // the fault shows at the very end of the body.
    ASSERT_TRUE(client.Send(Request("/api/auth/login", multipart,
                                    "--fOrM\r\nContent-Disposition: form-data; name=\"loginname\""
                                    "\r\n\r\nann, never closed" +
                                        std::string(padding, 'p'))));
    std::optional<RawResponse> answer = client.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(answer->body.starts_with("cannot read multipart/form-data body: "))
        << answer->body;
    EXPECT_EQ(answer->Header("Connection"), "close");
    // The header announces the close, and this checks that it really happens.
    EXPECT_TRUE(client.IsClosedByPeer());
  }
}

TEST_F(BodyFormsTest, MultipartFailuresInTheDecoderAre500) {
  // Chunked: not parsed while reading, so the decoder's own texts answer.
  const Form chunked = {"multipart", "multipart/form-data; boundary=fOrM", "", true, Multipart};
  // The text starts as in the 400 case, but the status is 500 because the failure comes from the
  // decoder, after the request has been read in full.
  RawResponse broken = Exchange(Request("/api/auth/login", chunked, "no parts here"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.body.starts_with("cannot read multipart/form-data body: ")) << broken.body;
  // Sent with a Content-Length, yet without a boundary there is nothing to split by, so the early
  // parse is passed over and the decoder reports the content type.
  const Form no_boundary = {"multipart", "multipart/form-data", "", false, Multipart};
  RawResponse unbounded = Exchange(Request("/api/auth/login", no_boundary, "x"));
  EXPECT_EQ(unbounded.status, 500);
  EXPECT_EQ(unbounded.body, "request Content-Type has bad boundary or is not multipart/form-data");
  // The body is a plain "x" and not Brotli data: the answer names the coding, so it is refused for
  // multipart before the bytes matter. XML accepts the same coding.
  const Form brotli = {"multipart", "multipart/form-data; boundary=fOrM", "br", false, Multipart};
  RawResponse unsupported = Exchange(Request("/api/auth/login", brotli, "x"));
  EXPECT_EQ(unsupported.status, 500);
  EXPECT_EQ(unsupported.body, "unsupported Content-Encoding: \"br\"");
}

TEST_F(BodyFormsTest, ACompressedBodyInflatingPastTheLimitIs413) {
  const Form gzip_json = {"gzip JSON", "application/json", "gzip", false, Json};
  // 8 << 20 is 8,388,608 letters, which shrink to a small fraction of that because they are all
  // the same. It is thus the inflated size that runs into the limit, not the number of bytes
  // received.
  const std::string bomb =
      testing_support::Gzip("{\"loginname\":\"" + std::string(std::size_t{8} << 20, 'a') + "\"}");
  RawResponse answer = Exchange(Request("/api/auth/login", gzip_json, bomb));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "Request Entity Too Large");
}

}  // namespace
