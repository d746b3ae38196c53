/*
 * Carries a failure as operation, call and code, and joins them into text only when Text is
 * called. System codes get the strerror wording; the server's own codes get theirs from the
 * category defined here.
 */
#include "server/net_error.hpp"

#include <cstring>
#include <utility>

namespace server {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "server"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kInvalidAddress:
        return "invalid IPv4 address";
    }
    return "unknown error";
  }
};

// The system's text for `err` in the lower-case form of network error texts
// ("address already in use").
std::string SystemText(int err) {
  std::string text = std::strerror(err);
  // For example 'A' (65) becomes 'a' (97); other first characters stay as they are.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

// Error categories compare by address, so the server's codes must all refer to this one instance.
const std::error_category& ErrorCategory() {
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

NetError::NetError(std::string operation, std::string_view call, std::error_code code)
    : operation_(std::move(operation)), call_(call), code_(code) {}

NetError NetError::System(std::string operation, std::string_view call, int err) {
  return NetError(std::move(operation), call, std::error_code(err, std::system_category()));
}

std::string NetError::Text() const {
  if (!code_) return {};
  std::string text = operation_;
  // An invalid address has no call, which gives "listen tcp4 :3000: invalid IPv4 address".
  if (!call_.empty()) text.append(": ").append(call_);
  text += ": ";
  text += code_.category() == std::system_category() ? SystemText(code_.value()) : code_.message();
  return text;
}

}  // namespace server
