#include "http/request_form.hpp"

#include <optional>
#include <string_view>

namespace http {

std::string ParseFormWhileReading(Request& request, bool length_framed, MultipartResult& storage) {
  request.form = nullptr;
  if (!length_framed || request.body.empty()) return {};
  if (!request.Header("Content-Encoding").value_or("").empty()) return {};
  const std::string_view type = request.Header("Content-Type").value_or("");
  if (!IsMultipartFormData(type)) return {};
  const std::optional<std::string_view> boundary = MultipartBoundary(type);
  if (!boundary) return {};
  storage = ParseMultipartForm(request.body, *boundary);
  if (!storage.error.empty()) return "cannot read multipart/form-data body: " + storage.error;
  request.form = &storage.form;
  return {};
}

}  // namespace http
