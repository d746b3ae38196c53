// The error value that operations return beside their result.
//
// An Error is absent ("no error"), plain (a text), or a status error (an HTTP status code and a
// text). At the HTTP boundary a status error becomes its own code and a plain error 500; the text
// is the body either way.
//
// Errors in this layer and in the application layers above it (body, files, repository, auth,
// router, middleware): an operation that can fail returns a web::Error, alone or beside its value
// in a [[nodiscard]] result (repository.hpp); the route walk answers it. A look-up that may find
// nothing returns std::optional, for which absence is no failure. A codec under them with several
// ways to end (content_coding.hpp, gzip_copy.hpp) returns a status enum and a reason, as the
// protocol cores do (http/http_message.hpp).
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
