// A Redis reply, copied out of hiredis's reply object.
#pragma once

#include <string>

namespace redis {

struct Reply {
  enum class Kind {
    kFailed,  // no reply: the link was down, broke, or the reply took too long
    kNil,     // the nil bulk string or array
    kText,    // a bulk string
    kStatus,  // a status line such as OK
    kInteger,
    kError,  // an error reply from the server
    kArray,  // an array (its elements are not kept)
  };
  Kind kind = Kind::kFailed;
  std::string text;  // kText, kStatus and kError
  long long integer = 0;

  bool Failed() const { return kind == Kind::kFailed; }
};

}  // namespace redis
