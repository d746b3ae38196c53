#include "websocket/errors.hpp"

#include <utility>

#include "websocket/close.hpp"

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
    }
    return "websocket: unknown error";
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

ReadError ReadError::Close(int code, std::string reason) {
  ReadError error;
  error.kind = Kind::kClose;
  error.close_code = code;
  error.text = CloseErrorText(code, reason);
  error.close_reason = std::move(reason);
  return error;
}

ReadError ReadError::Other(std::string text) {
  ReadError error;
  error.kind = Kind::kOther;
  error.text = std::move(text);
  return error;
}

}  // namespace websocket
