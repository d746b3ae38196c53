// HTTP dates (RFC 9110 5.6.7) and the Date value every response carries.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Length of an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t kHttpDateLength = 29;

// Writes `t` (seconds since the epoch, UTC) as an IMF-fixdate into `out[0..29)`.
void FormatHttpDate(std::time_t t, char* out);
std::string FormatHttpDate(std::time_t t);

// Reads an HTTP date: the IMF-fixdate, and the two obsolete forms a recipient must also accept
// (RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994").
// Nothing when `text` is none of them or names an impossible time.
[[nodiscard]] std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The Date header value, sampled from the wall clock. One clock belongs to one thread: that
// thread's timer calls Refresh() once a second and its connections read Text(), so reading is a
// plain copy of 29 bytes without any lock.
class DateClock {
 public:
  DateClock() { Refresh(); }
  // Samples the wall clock now.
  void Refresh();
  void Set(std::time_t t) { FormatHttpDate(t, text_); }
  std::string_view Text() const { return {text_, kHttpDateLength}; }

 private:
  char text_[kHttpDateLength];
};

}  // namespace http
