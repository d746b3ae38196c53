// multipart/form-data bodies: the form the server parsed while reading, or one parsed here.
#include <string>

#include "body/body_forms.hpp"
#include "body/content_coding.hpp"
#include "body/form_fields.hpp"
#include "http/limits.hpp"
#include "http/multipart.hpp"
#include "http/request_head.hpp"

namespace body {
namespace {

// File parts are skipped, so a file never lands in a text field; the other parts are applied in
// form order, so a later duplicate overwrites an earlier one.
void Fill(const http::MultipartForm& form, BodyFields fields) {
  for (const http::MultipartField& field : form.fields) {
    if (!field.is_file) FillFormField(fields, field.name, field.value);
  }
}

}  // namespace

web::Error DecodeMultipartBody(const http::Request& request, BodyFields fields) {
  // With a form already parsed, neither the headers nor the raw body is looked at here.
  if (request.form != nullptr) {
    Fill(*request.form, fields);
    return {};
  }
  std::optional<std::string_view> boundary =
      http::MultipartBoundary(request.Header("Content-Type").value_or(""));
  if (!boundary) {
    return web::Error::Plain("request Content-Type has bad boundary or is not multipart/form-data");
  }
  std::string_view body = request.body;
  // Declared outside the branch because `body` may view it until parsing is done.
  std::string gunzipped;
  std::string_view encoding = request.Header("Content-Encoding").value_or("");
  // The match is exact: "GZIP" or "gzip, br" is refused below, not passed through undecoded.
  if (encoding == "gzip") {
    // The limit applies to the unpacked size: exactly kMaxBodyBytes passes, one byte more gives
    // 413.
    DecompressResult undone = Decompress(Coding::kGzip, body, http::kMaxBodyBytes);
    if (undone.outcome == DecompressResult::Outcome::kTooLarge) {
      return web::Error::Status(413, "Request Entity Too Large");
    }
    if (undone.outcome == DecompressResult::Outcome::kFailed) {
      return web::Error::Plain("cannot gunzip request body: " + undone.reason);
    }
    gunzipped = std::move(undone.data);
    body = gunzipped;
  } else if (!encoding.empty()) {
    std::string text = "unsupported Content-Encoding: ";
    http::AppendQuoted(text, encoding);
    return web::Error::Plain(std::move(text));
  }
  // Tested after unpacking, so a gzip stream that unpacks to nothing is refused too.
  if (body.empty()) return web::Error::Plain("form size must be greater than 0. Given 0");
  http::MultipartResult parsed = http::ParseMultipartForm(body, *boundary);
  if (parsed.status == http::MultipartStatus::kFailed) {
    return web::Error::Plain(http::UnreadableFormText(parsed.reason));
  }
  // Reached only once the whole form has parsed, so a failure above leaves the fields untouched.
  Fill(parsed.form, fields);
  return {};
}

}  // namespace body
