// multipart/form-data bodies: the form the server parsed while reading, or one parsed here.
#include <string>

#include "server/limits.hpp"
#include "server/multipart.hpp"
#include "server/request_head.hpp"
#include "web/body_forms.hpp"
#include "web/content_coding.hpp"
#include "web/form_fields.hpp"

namespace web {
namespace {

// File parts are skipped. Fields are assigned in order, so the last one wins when a name repeats.
void Fill(const server::MultipartForm& form, BodyFields fields) {
  for (const server::MultipartField& field : form.fields) {
    if (!field.is_file) FillFormField(fields, field.name, field.value);
  }
}

}  // namespace

Error DecodeMultipartBody(const server::Request& request, BodyFields fields) {
  // A form already parsed is used as it is; the boundary and the Content-Encoding are not looked
  // at again.
  if (request.form != nullptr) {
    Fill(*request.form, fields);
    return {};
  }
  std::optional<std::string_view> boundary =
      server::MultipartBoundary(request.Header("Content-Type").value_or(""));
  if (!boundary) {
    return Error::Plain("request Content-Type has bad boundary or is not multipart/form-data");
  }
  std::string_view body = request.body;
  std::string gunzipped;
  std::string_view encoding = request.Header("Content-Encoding").value_or("");
  // The comparison is exact: "GZIP" or a list of codings ends in the unsupported error below.
  if (encoding == "gzip") {
    // The limit applies to the unpacked data, so a small body that expands beyond it is answered
    // with 413.
    DecompressResult undone = Decompress(Coding::kGzip, body, server::kMaxBodyBytes);
    if (undone.outcome == DecompressResult::Outcome::kTooLarge) {
      return Error::Status(413, "Request Entity Too Large");
    }
    if (undone.outcome == DecompressResult::Outcome::kFailed) {
      return Error::Plain("cannot gunzip request body: " + undone.reason);
    }
    gunzipped = std::move(undone.data);
    // The view points into gunzipped, which is declared outside this block so that it is still
    // alive when the form is parsed.
    body = gunzipped;
  } else if (!encoding.empty()) {
    std::string text = "unsupported Content-Encoding: ";
    server::AppendQuoted(text, encoding);
    return Error::Plain(std::move(text));
  }
  // Checked after unpacking, so it also catches a gzip body that unpacks to nothing.
  if (body.empty()) return Error::Plain("form size must be greater than 0. Given 0");
  server::MultipartResult parsed = server::ParseMultipartForm(body, *boundary);
  if (!parsed.error.empty()) {
    return Error::Plain("cannot read multipart/form-data body: " + parsed.error);
  }
  Fill(parsed.form, fields);
  return {};
}

}  // namespace web
