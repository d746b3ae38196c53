// Feeds arbitrary bytes to the XML body decoder, and checks that a document carrying the input
// as the text of an element gives the text back unchanged, with or without a DOCTYPE whose entity
// declarations it never uses. Taken as a document type's declarations, the input never makes an
// entity expand into a field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "body/body_forms.hpp"
#include "http/http_message.hpp"
#include "record_fields.hpp"
#include "require.hpp"

namespace {

web::Error Decode(std::string_view body, fuzzing::RecordFields& record) {
  http::Request request;
  request.method = "POST";
  request.target = "/api/auth/login";
  request.version = "HTTP/1.1";
  request.headers.push_back({"Content-Type", "text/xml"});
  request.body = body;
  return body::DecodeXmlBody(request, record.Span());
}

// The input as XML character data: ASCII other than letters and digits as character references
// (so no line-end normalisation applies), other characters as they are. Nothing when the input
// holds a character that XML 1.0 cannot carry, or is not UTF-8.
bool EscapeForXml(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out.push_back(static_cast<char>(c));
      } else {
        out += "&#" + std::to_string(c) + ";";
      }
      ++i;
      continue;
    }
    std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (length == 0 || c > 0xf4 || i + length > text.size()) return false;
    std::uint32_t code = c & (0x3f >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
        code == 0xfffe || code == 0xffff) {
      return false;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    fuzzing::RecordFields record;
    web::Error ignored = Decode(input, record);
    (void)ignored;
  }
  if (input.find("LoginName") == std::string_view::npos) {
    fuzzing::RecordFields record;
    const std::string document =
        "<!DOCTYPE a [" + std::string(input) + "]><a><LoginName>&e;</LoginName></a>";
    web::Error error = Decode(document, record);
    FUZZ_REQUIRE(error || record.loginname.empty());
  }
  std::string escaped;
  if (!EscapeForXml(input, escaped)) return 0;
  const std::string root = "<User><Username>" + escaped +
                           "</Username><Other><LoginName>no</LoginName></Other>" +
                           "<LoginName>ada</LoginName></User>";
  const std::string prologs[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE User [<!ENTITY e0 \"x\"><!ENTITY e1 \"&e0;&e0;\">"
      "<!ENTITY e2 SYSTEM \"file:///etc/passwd\"><!ENTITY % p \"&#60;!ENTITY e3 'y'>\">]>\n",
  };
  for (const std::string& prolog : prologs) {
    fuzzing::RecordFields record;
    web::Error error = Decode(prolog + root, record);
    FUZZ_REQUIRE(!error);
    FUZZ_REQUIRE(record.username == input);
    FUZZ_REQUIRE(record.loginname == "ada");
  }
  return 0;
}
