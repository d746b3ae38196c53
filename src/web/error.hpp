// The error value that operations return beside their result.
//
// An Error is absent ("no error"), plain (a text), or a status error (an HTTP status code and a
// text). At the HTTP boundary a status error becomes its own code and a plain error 500; the text
// is the body either way.
#pragma once

#include <string>
#include <utility>

namespace web {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  static Error Plain(std::string text) { return Error(Kind::kPlain, 0, std::move(text)); }
  static Error Status(int code, std::string text) {
    return Error(Kind::kStatus, code, std::move(text));
  }

  // True when an error is present.
  explicit operator bool() const { return kind_ != Kind::kNone; }
  bool IsStatus() const { return kind_ == Kind::kStatus; }
  // The status code of a status error; 500 for a plain error; 0 when absent.
  int Code() const { return kind_ == Kind::kStatus ? code_ : kind_ == Kind::kPlain ? 500 : 0; }
  const std::string& Text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  enum class Kind { kNone, kPlain, kStatus };
  Error(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_ = Kind::kNone;
  int code_ = 0;
  std::string text_;
};

}  // namespace web
