// application/x-www-form-urlencoded bodies (the WHATWG URL standard's urlencoded parser).
#include <string>

#include "base/ascii.hpp"
#include "body/body_forms.hpp"
#include "body/form_fields.hpp"

namespace body {
namespace {

using ascii::HexValue;

// Percent-decodes `in` into `out`, "+" read as a space. A "%" not followed by two hex digits is
// kept as it is, with what follows it, as the URL standard's parser does.
void PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 &&
               HexValue(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

// Rewrites a bracketed sub-name into a dotted path: "[" before anything but "]" becomes ".",
// then every bracket is dropped ("a[b]" gives "a.b", "a[]" gives "a"). False for a name that ends
// in "[", which names nothing.
bool RewriteBrackets(std::string& name) {
  if (name.find_first_of("[]") == std::string::npos) return true;
  if (name.back() == '[') return false;
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '[') {
      if (name[i + 1] != ']') out.push_back('.');
    } else if (name[i] != ']') {
      out.push_back(name[i]);
    }
  }
  name = std::move(out);
  return true;
}

}  // namespace

web::Error DecodeUrlEncodedBody(const http::Request& request, BodyFields fields) {
  // Read as received: a Content-Encoding is not undone for this form.
  std::string_view body = request.body;
  std::string name;
  std::string value;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    PercentDecode(pair.substr(0, eq), name);
    PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), value);
    if (name.empty() || !RewriteBrackets(name)) continue;
    FillFormField(fields, name, value);
  }
  return {};
}

}  // namespace body
