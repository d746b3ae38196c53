// The media type of the server's own texts.
#pragma once

#include <string_view>

namespace http {

// The Content-Type of every text the server writes itself (status-only answers, errors, the 404
// and 405 texts) and of a body sent without a type.
inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";

}  // namespace http
