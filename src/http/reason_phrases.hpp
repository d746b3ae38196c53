// The reason phrases of HTTP status codes, as written in status lines and status-only answers.
#pragma once

#include <string_view>

namespace http {

// The phrase of `status` ("Not Found"), or "Unknown Status Code" for a code the table lacks.
std::string_view ReasonPhrase(int status);

// The body of a status-only answer: the phrase of `status`, or empty for a code the table lacks.
std::string_view StatusOnlyBody(int status);

}  // namespace http
