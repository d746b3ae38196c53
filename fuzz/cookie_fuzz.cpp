// Feeds arbitrary Cookie header lines to the cookie reader and compares it with a plain model
// of its rules, written for clarity rather than speed.
//
// Input: the cookie name wanted, a newline, then header lines separated by newlines. A line that
// starts with '!' is some other header, which must be ignored; the others alternate between the
// names "Cookie" and "COOKIE".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_message.hpp"
#include "require.hpp"
#include "web/cookies.hpp"

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits at every ";"; a pair's name is before its first "=", its value after; a pair without
// "=" has an empty name and is all value; spaces at both ends go; a quoted value of two or more
// characters loses its quotes; a pair whose name and value are both empty is skipped.
std::optional<std::string> Model(const std::vector<std::string_view>& lines,
                                 std::string_view name) {
  for (std::string_view line : lines) {
    std::size_t start = 0;
    while (true) {
      std::size_t end = line.find(';', start);
      std::string_view pair =
          line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      std::string_view pair_name, value = pair;
      if (std::size_t eq = pair.find('='); eq != std::string_view::npos) {
        pair_name = Trim(pair.substr(0, eq));
        value = pair.substr(eq + 1);
      }
      value = Trim(value);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!(pair_name.empty() && value.empty()) && pair_name == name) return std::string(value);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string_view name = input.substr(0, newline);
  std::string_view rest = input.substr(newline + 1);

  http::Request request;
  std::vector<std::string_view> cookie_lines;
  bool upper = false;
  while (true) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.front() == '!') {
      request.headers.push_back({"X-Other", line.substr(1)});
    } else {
      request.headers.push_back({upper ? "COOKIE" : "Cookie", line});
      cookie_lines.push_back(line);
      upper = !upper;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  std::optional<std::string_view> found = web::FindCookie(request, name);
  std::optional<std::string> expected = Model(cookie_lines, name);
  FUZZ_REQUIRE(found.has_value() == expected.has_value());
  if (found) {
    FUZZ_REQUIRE(*found == *expected);
    // The value views the request's bytes; nothing is copied.
    FUZZ_REQUIRE(found->empty() || (found->data() >= input.data() &&
                                    found->data() + found->size() <= input.data() + size));
  }
  if (cookie_lines.size() == 1) {
    std::optional<std::string_view> in_line = web::FindCookieInLine(cookie_lines[0], name);
    FUZZ_REQUIRE(in_line == found);
  }
  return 0;
}
