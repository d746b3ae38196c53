// Feeds arbitrary bytes to the URL-encoded form decoder, as a body and as a value.
//
// Any body must decode without harm. Then the input, percent-encoded byte by byte as a browser
// would send it, is the value of the form's "username" pair: it must come back unchanged, with the
// other fields as sent.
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

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

http::Request FormRequest(std::string_view body) {
  http::Request request;
  request.method = "POST";
  request.target = "/api/auth/register";
  request.version = "HTTP/1.1";
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = body;
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    fuzzing::RecordFields record;
    web::Error ignored = body::DecodeUrlEncodedBody(FormRequest(input), record.Span());
    (void)ignored;
  }
  {
    const std::string body = "USERNAME=" + PercentEncode(input) + "&loginname=ada&Password=s%26t";
    fuzzing::RecordFields record;
    web::Error error = body::DecodeUrlEncodedBody(FormRequest(body), record.Span());
    FUZZ_REQUIRE(!error);
    FUZZ_REQUIRE(record.username == input);
    FUZZ_REQUIRE(record.loginname == "ada");
    FUZZ_REQUIRE(record.password == "s&t");
  }
  return 0;
}
