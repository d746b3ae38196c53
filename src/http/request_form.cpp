/*
 * Decides whether a request body is a form to parse, and links the parsed result to the request.
 */
#include "http/request_form.hpp"

#include <optional>
#include <string_view>

namespace http {

FormStatus ParseFormWhileReading(Request& request, bool length_framed, MultipartResult& storage) {
  // Cleared first so that every early return, kFailed included, leaves no form from an earlier
  // request.
  request.form = nullptr;
  if (!length_framed || request.body.empty()) return FormStatus::kNone;
  if (!request.Header("Content-Encoding").value_or("").empty()) return FormStatus::kNone;
  const std::string_view type = request.Header("Content-Type").value_or("");
  if (!IsMultipartFormData(type)) return FormStatus::kNone;
  const std::optional<std::string_view> boundary = MultipartBoundary(type);
  if (!boundary) return FormStatus::kNone;
  // Overwrites the previous result, so `storage` can be reused.
  storage = ParseMultipartForm(request.body, *boundary);
  if (storage.status == MultipartStatus::kFailed) return FormStatus::kFailed;
  request.form = &storage.form;
  return FormStatus::kParsed;
}

}  // namespace http
