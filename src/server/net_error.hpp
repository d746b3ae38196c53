// The failure of a network operation of the server: listening or accepting.
//
// Errors in this layer (the wire): a failure the caller must see is a [[nodiscard]] NetError, and
// a result that carries a value holds the value beside a NetError that is absent exactly when the
// value is there. Within a connection, how reading ended is a ReadEnd and what is answered a
// Refusal (read_outcome.hpp); those never leave the layer. The text of a NetError is the one the
// console shows, e.g. "listen tcp4 :3000: bind: address already in use".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace server {

// Failures the server finds itself, beside the system's errors (std::system_category).
enum class Errc {
  kInvalidAddress = 1,  // "invalid IPv4 address": the host to listen on is not one
};
const std::error_category& ErrorCategory();
std::error_code make_error_code(Errc e);

class [[nodiscard]] NetError {
 public:
  NetError() = default;  // no error

  // `operation` names what failed with its address ("listen tcp4 :3000"), `call` the system call
  // that failed ("bind"; empty when none did; a literal, kept as a view), `code` why.
  NetError(std::string operation, std::string_view call, std::error_code code);
  // A failed system call, from its errno value.
  static NetError System(std::string operation, std::string_view call, int err);

  // True when an error is present.
  explicit operator bool() const { return static_cast<bool>(code_); }
  const std::error_code& Code() const { return code_; }
  // "<operation>: <call>: <why>", without the call when there is none; the system's text of
  // `code` begins with a small letter ("address already in use"). Empty when absent.
  std::string Text() const;

 private:
  std::string operation_;
  std::string_view call_;
  std::error_code code_;
};

}  // namespace server

template <>
struct std::is_error_code_enum<server::Errc> : std::true_type {};
