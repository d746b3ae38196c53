/*
 * Reduces the Content-Type to a bare media type and picks the decoder by it. Only JSON has its
 * Content-Encoding undone here; the other decoders receive the whole request.
 */
#include "body/body_decoder.hpp"

#include "base/ascii.hpp"
#include "body/body_forms.hpp"
#include "body/json_body.hpp"

namespace body {

std::string MediaTypeOf(std::string_view content_type) {
  std::string type(content_type);
  for (char& c : type) c = ascii::Lower(c);
  // A structured-syntax suffix (RFC 6838 4.2.8) stands for the whole subtype:
  // "application/vnd.api+json" reads as "application/json".
  std::size_t plus = type.find('+');
  std::size_t semicolon = type.find(';');
  // Without a ";" `semicolon` is npos, the largest value, so the test still holds; a "+" inside a
  // parameter comes later and is ignored.
  if (plus != std::string::npos && plus < semicolon) {
    std::size_t slash = type.find('/');
    if (slash != std::string::npos) {
      std::string suffix = type.substr(
          plus + 1, semicolon == std::string::npos ? std::string::npos : semicolon - plus - 1);
      // Replacing to the end drops parameters too: "application/vnd.api+json; charset=utf-8"
      // becomes "application/json".
      type.replace(slash + 1, std::string::npos, suffix);
    }
  }
  semicolon = type.find(';');
  if (semicolon != std::string::npos) type.resize(semicolon);
  return type;
}

web::Error DecodeBody(const http::Request& request, BodyFields fields) {
  const std::string type = MediaTypeOf(request.Header("Content-Type").value_or(""));

  // "text/json" matches as well, but "application/json ;" keeps its space and ends in 422.
  if (type.ends_with("json")) {
    std::optional<std::string_view> encoding = request.Header("Content-Encoding");
    if (!encoding) return DecodeJsonBody(request.body, fields);
    UndoneBody undone = UndoContentEncoding(*encoding, request.body);
    if (undone.error) return std::move(undone.error);
    // `undone` must outlive this call, since its text may view its own storage.
    return DecodeJsonBody(undone.text, fields);
  }
  if (type.starts_with("application/x-www-form-urlencoded")) {
    return DecodeUrlEncodedBody(request, fields);
  }
  if (type.starts_with("multipart/form-data")) return DecodeMultipartBody(request, fields);
  if (type.starts_with("text/xml") || type.starts_with("application/xml")) {
    return DecodeXmlBody(request, fields);
  }
  return web::Error::Status(422, "Unprocessable Entity");
}

}  // namespace body
