// A stored account as one byte string, for stores that keep records outside the process: each
// of the six fields (Username, FirstName, LastName, LoginName, EmailAddress, Password) as its
// length in decimal, ":", then its bytes. Any byte may occur in a field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "repository/repository.hpp"

namespace auth {

std::string EncodeUser(const repository::User& user);
// The record `text` holds, or nothing when it is not exactly six well-formed fields.
[[nodiscard]] std::optional<repository::User> DecodeUser(std::string_view text);

}  // namespace auth
