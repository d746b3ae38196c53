/*
 * Turns the connection's own failure values into std::error_code: make_error_code() pairs a value
 * with one shared category object, whose message() later turns it back into text.
 */
#include "websocket/errors.hpp"

#include <string>

namespace websocket {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kCloseSent:
        return "websocket: close sent";
      case Errc::kWriteTimeout:
        return "websocket: write timed out";
      case Errc::kClosed:
        return "websocket: connection closed";
      case Errc::kSendLimit:
        return "websocket: unsent output over its limit";
      case Errc::kCloseReceived:
        return "websocket: close received";
      case Errc::kProtocolError:
        return "websocket: protocol error";
      case Errc::kReadLimit:
        return "websocket: read limit exceeded";
    }
    // A value that names no enumerator, such as 0, falls through the switch to here.
    return "websocket: unknown error";
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  // Categories compare by address, so equal codes must share this one object; it is built on first
  // use, even during static initialization.
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

}  // namespace websocket
