// What a request's target and Host header say before any route is tried: the target's path as
// sent, and whether the host is one a client may name.
#pragma once

#include <string_view>

#include "http/http_message.hpp"

namespace web {

// The path part of the request target as sent (before the first "?" or "#"; for an absolute-form
// target the part after the authority). Empty when the target holds a control character or the
// host (of an absolute-form target, else of the Host header) is not valid. Views `request`.
std::string_view RawPathOf(const http::Request& request);

// A host as it may stand in a Host header or an authority: a registered name or IPv4 address of
// unreserved characters, sub-delimiters and well-formed percent escapes, or a bracketed IPv6
// literal, then optionally ":" and a port of digits only. The empty host is valid.
bool IsValidHost(std::string_view host);

}  // namespace web
