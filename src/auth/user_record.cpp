/*
 * Converts a User to and from a length-prefixed byte string. Both directions walk the list from
 * Fields, which therefore fixes the order of the format.
 */
#include "auth/user_record.hpp"

#include <array>
#include <charconv>

namespace auth {
namespace {

std::array<std::string*, 6> Fields(repository::User& user) {
  return {&user.Username,  &user.FirstName,    &user.LastName,
          &user.LoginName, &user.EmailAddress, &user.Password};
}

}  // namespace

std::string EncodeUser(const repository::User& user) {
  std::string out;
  // The cast lets one Fields serve both directions; the strings are only read here.
  for (const std::string* field : Fields(const_cast<repository::User&>(user))) {
    // "Ann" becomes "3:Ann" and an empty field "0:".
    out.append(std::to_string(field->size())) += ':';
    out.append(*field);
  }
  return out;
}

std::optional<repository::User> DecodeUser(std::string_view text) {
  repository::User user;
  for (std::string* field : Fields(user)) {
    std::size_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end == text.data() || end == text.data() + text.size() ||
        *end != ':') {
      return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    // Without this check substr would quietly shorten a truncated field.
    if (length > text.size()) return std::nullopt;
    field->assign(text.substr(0, length));
    text.remove_prefix(length);
  }
  // Bytes left after the sixth field make the whole record invalid.
  if (!text.empty()) return std::nullopt;
  return user;
}

}  // namespace auth
