// Reading a cookie from a request's Cookie header lines.
#pragma once

#include <optional>
#include <string_view>

#include "http/http_message.hpp"

namespace web {

// The value of the first cookie pair named exactly `name` (letter case counts), over every header
// line named "Cookie" (letter case ignored) in the order received; nothing when no pair has that
// name. Each line splits at every ";" into pairs; a pair's name is the text before its first "="
// and its value all the text after it (a pair without "=" has an empty name); spaces at both ends
// of name and value are dropped; a value of two or more characters wrapped in double quotes loses
// them; nothing is percent-decoded; a pair whose name and value are both empty is skipped.
// The result views the request's bytes. It may be empty, which callers treat as no cookie.
std::optional<std::string_view> FindCookie(const http::Request& request, std::string_view name);

// The same rules over one Cookie header value.
std::optional<std::string_view> FindCookieInLine(std::string_view line, std::string_view name);

}  // namespace web
