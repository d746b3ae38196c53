/*
 * Looks up and replaces headers by linear search, ignoring letter case; the first match wins.
 */
#include "http/http_message.hpp"

#include "base/ascii.hpp"

namespace http {
namespace {

using ascii::EqualsIgnoreCase;

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const HeaderField& field : headers) {
    if (EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

// A replaced header keeps its position and the spelling of its name; later duplicates stay.
void Response::SetHeader(std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

// The pointer refers into `headers`, so adding a header may invalidate it.
const std::string* Response::FindHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

}  // namespace http
