#include "http/multipart.hpp"

#include <cstddef>

#include "base/ascii.hpp"

namespace http {
namespace {

using ascii::EqualsIgnoreCase;
using ascii::Lower;

constexpr std::string_view kCrlf = "\r\n";

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// After a delimiter comes either "--" (the closing delimiter) or optional transport padding and
// CRLF (RFC 2046 5.1.1). Returns the length of that tail, or 0 when the text that follows is not
// a delimiter's tail (the boundary text was only a prefix of something else).
std::size_t DelimiterTail(std::string_view rest, bool& closing) {
  if (rest.starts_with("--")) {
    closing = true;
    return 2;
  }
  std::size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  if (rest.substr(i).starts_with(kCrlf)) {
    closing = false;
    return i + 2;
  }
  return 0;
}

// Finds the next delimiter at or after `from`: "--boundary" at the very start of the body (only
// when `from` is 0) or "\r\n--boundary", followed by a valid tail. Returns the start of the
// delimiter's CRLF (or 0), and sets `after` to the first byte after its tail.
std::size_t FindDelimiter(std::string_view body, std::string_view dash_boundary, std::size_t from,
                          std::size_t& after, bool& closing) {
  if (from == 0 && body.starts_with(dash_boundary)) {
    std::size_t tail = DelimiterTail(body.substr(dash_boundary.size()), closing);
    if (tail != 0) {
      after = dash_boundary.size() + tail;
      return 0;
    }
  }
  for (std::size_t at = body.find(kCrlf, from); at != std::string_view::npos;
       at = body.find(kCrlf, at + 1)) {
    std::string_view rest = body.substr(at + 2);
    if (!rest.starts_with(dash_boundary)) continue;
    std::size_t tail = DelimiterTail(rest.substr(dash_boundary.size()), closing);
    if (tail == 0) continue;
    after = at + 2 + dash_boundary.size() + tail;
    return at;
  }
  return std::string_view::npos;
}

// A parameter value of a header: a quoted-string (RFC 9110 5.6.4) or a token. Advances `s`.
bool TakeParameterValue(std::string_view& s, std::string& value) {
  value.clear();
  if (!s.empty() && s.front() == '"') {
    std::size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      value.push_back(s[i]);
    }
    if (i >= s.size()) return false;  // no closing quote
    s.remove_prefix(i + 1);
    return true;
  }
  std::size_t end = s.find(';');
  value.assign(Trim(s.substr(0, end)));
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  return true;
}

struct Disposition {
  bool form_data = false;
  bool has_filename = false;
  std::string name;
};

// Reads `form-data; name="field"; filename="file"` (RFC 7578 4.2, RFC 6266 4.1). A value that
// cannot be read leaves the part without a usable name, so it is skipped like any part that is
// not form data.
Disposition ParseDisposition(std::string_view value) {
  Disposition out;
  std::size_t semi = value.find(';');
  if (!EqualsIgnoreCase(Trim(value.substr(0, semi)), "form-data")) return out;
  std::string_view s = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  std::string param;
  while (!s.empty()) {
    while (!s.empty() && (IsSpace(s.front()) || s.front() == ';')) s.remove_prefix(1);
    if (s.empty()) break;
    std::size_t eq = s.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view param_name = Trim(s.substr(0, eq));
    s.remove_prefix(eq + 1);
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    if (!TakeParameterValue(s, param)) return {};
    if (EqualsIgnoreCase(param_name, "name")) {
      out.name = param;
    } else if (EqualsIgnoreCase(param_name, "filename") ||
               EqualsIgnoreCase(param_name, "filename*")) {
      out.has_filename = true;
    }
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    if (!s.empty() && s.front() != ';') return {};
  }
  out.form_data = true;
  return out;
}

MultipartResult Failed(std::string_view reason) {
  MultipartResult result;
  result.status = MultipartStatus::kFailed;
  result.reason = reason;
  return result;
}

}  // namespace

std::optional<std::string_view> MultipartBoundary(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = rest.substr(0, next);
    while (!param.empty() && IsSpace(param.front())) param.remove_prefix(1);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && EqualsIgnoreCase(param.substr(0, eq), "boundary")) {
      std::string_view value = param.substr(eq + 1);
      while (!value.empty() && IsSpace(value.back())) value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (value.empty()) return std::nullopt;
      return value;
    }
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return std::nullopt;
}

bool IsMultipartFormData(std::string_view content_type) {
  constexpr std::string_view kType = "multipart/form-data";
  return content_type.size() >= kType.size() &&
         EqualsIgnoreCase(content_type.substr(0, kType.size()), kType);
}

std::string UnreadableFormText(std::string_view reason) {
  std::string text = "cannot read multipart/form-data body: ";
  text.append(reason);
  return text;
}

MultipartResult ParseMultipartForm(std::string_view body, std::string_view boundary) {
  MultipartResult result;
  std::string dash_boundary = "--";
  dash_boundary.append(boundary);

  std::size_t pos = 0;
  bool closing = false;
  if (FindDelimiter(body, dash_boundary, 0, pos, closing) == std::string_view::npos) {
    return Failed("no boundary line found");
  }
  while (!closing) {
    // The part's header block, up to the empty line that ends it.
    std::string_view disposition;
    bool seen_disposition = false;
    while (true) {
      std::size_t line_end = body.find(kCrlf, pos);
      if (line_end == std::string_view::npos) {
        return Failed("unexpected end of the body in a part's headers");
      }
      std::string_view line = body.substr(pos, line_end - pos);
      pos = line_end + 2;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || Trim(line.substr(0, colon)).empty()) {
        return Failed("malformed part header line");
      }
      if (!seen_disposition &&
          EqualsIgnoreCase(Trim(line.substr(0, colon)), "Content-Disposition")) {
        disposition = Trim(line.substr(colon + 1));
        seen_disposition = true;
      }
    }
    // The content runs up to the CRLF of the next delimiter.
    std::size_t after = 0;
    std::size_t end = FindDelimiter(body, dash_boundary, pos, after, closing);
    if (end == std::string_view::npos) {
      return Failed("the closing boundary is missing");
    }
    Disposition parsed = ParseDisposition(disposition);
    if (parsed.form_data && !parsed.name.empty()) {
      result.form.fields.push_back(
          {std::move(parsed.name), body.substr(pos, end - pos), parsed.has_filename});
    }
    pos = after;
  }
  return result;
}

}  // namespace http
