// Feeds arbitrary bytes to the multipart/form-data parser and to the form decoder, and checks
// that a well-formed form carrying the input as a value gives the value back unchanged.
//
// Input: the boundary, a newline, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "body/body_forms.hpp"
#include "http/http_message.hpp"
#include "http/multipart.hpp"
#include "record_fields.hpp"
#include "require.hpp"

namespace {

// An empty part passes wherever it points, since a view of no bytes may carry a null or unrelated
// pointer; any other part must start and end within the memory of `whole`, so equal text stored
// elsewhere fails.
bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void Decode(std::string_view content_type, std::string_view body, fuzzing::RecordFields& record,
            web::Error& error) {
  http::Request request;
  request.method = "POST";
  request.target = "/api/auth/register";
  request.version = "HTTP/1.1";
  request.headers.push_back({"Content-Type", content_type});
  request.body = body;
  error = body::DecodeMultipartBody(request, record.Span());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  // Input without a newline ends the run here, before the round trip at the end. A newline as the
  // last byte is fine: `substr` at exactly the size gives an empty body.
  if (newline == std::string_view::npos) return 0;
  std::string_view boundary = input.substr(0, newline);
  std::string_view body = input.substr(newline + 1);

  if (!boundary.empty()) {
    http::MultipartResult result = http::ParseMultipartForm(body, boundary);
    if (result.status == http::MultipartStatus::kDone) {
      for (const http::MultipartField& field : result.form.fields)
        FUZZ_REQUIRE(Inside(field.value, body));
    }
  }
  {
    // The boundary goes in raw and unquoted, even when empty, so bytes such as ';' or '"' also
    // reach the reading of the header's parameters. Either verdict is accepted.
    const std::string content_type = "multipart/form-data; boundary=" + std::string(boundary);
    fuzzing::RecordFields record;
    web::Error ignored;
    Decode(content_type, body, record, ignored);
  }

  // The body as the value of a well-formed form, under a boundary that it does not contain.
  std::string chosen = "fuzzBoundary7MA4YWxkTrZu0gW";
  while (body.find(chosen) != std::string_view::npos) chosen += 'x';
  // Only the CRLF right before a delimiter belongs to it, so a body "a\r\n" must come back as
  // "a\r\n", not "a". Preamble and epilogue must yield no field.
  const std::string form = "preamble\r\n--" + chosen +
                           "\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\n" +
                           std::string(body) + "\r\n--" + chosen +
                           "\r\nContent-Disposition: form-data; name=\"loginname\"\r\n"
                           "Content-Type: text/plain\r\n\r\nada\r\n--" +
                           chosen + "--\r\nepilogue";
  http::MultipartResult result = http::ParseMultipartForm(form, chosen);
  FUZZ_REQUIRE(result.status == http::MultipartStatus::kDone);
  // Must come before the indexing below; it aborts unless both elements exist.
  FUZZ_REQUIRE(result.form.fields.size() == 2);
  FUZZ_REQUIRE(result.form.fields[0].name == "username" && result.form.fields[0].value == body);
  FUZZ_REQUIRE(result.form.fields[1].name == "loginname" && result.form.fields[1].value == "ada");
  fuzzing::RecordFields record;
  web::Error error;
  // Here the boundary is quoted, unlike above. The form has no password part, so the check that
  // follows also requires that a missing field is no error.
  Decode("multipart/form-data; boundary=\"" + chosen + "\"", form, record, error);
  FUZZ_REQUIRE(!error);
  FUZZ_REQUIRE(record.username == body && record.loginname == "ada");
  return 0;
}
