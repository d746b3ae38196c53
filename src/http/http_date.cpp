/*
 * Converts between seconds since the epoch and HTTP date text using integer arithmetic alone, with
 * no locale or time zone lookup. Formatting splits the seconds into a day number and a time of
 * day, turns the day number into a calendar date and fills fixed positions. Parsing runs the other
 * way: a Reader tries three layouts in turn, then Assemble checks the fields and rebuilds the
 * seconds.
 */
#include "http/http_date.hpp"

#include <array>
#include <chrono>

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The inverse of DaysFromCivil, over the same 400-year eras of 146097 days and years starting in
// March.
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March: 0 is March, 11 is February.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, as it indexes the table unchecked.
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDaysIn[m - 1];
}

// Needs `v` below 100; a larger value would put a non-digit in out[0].
void Put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// A small cursor over the text being parsed.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // Consumes text only on a match, so OneOf can try the next name from the same place.
  bool Literal(std::string_view s) {
    if (text_.substr(0, s.size()) != s) return false;
    text_.remove_prefix(s.size());
    return true;
  }
  // Exactly `n` digits (or, with `allow_space_pad`, a space then n-1 digits).
  bool Digits(std::size_t n, unsigned& value, bool allow_space_pad = false) {
    if (text_.size() < n) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = text_[i];
      // The pad counts as a leading zero: " 6" gives 6.
      if (i == 0 && allow_space_pad && c == ' ') continue;
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    text_.remove_prefix(n);
    return true;
  }
  // The index is zero-based, so callers add 1 to get a month number.
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, unsigned& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<unsigned>(i);
        return true;
      }
    }
    return false;
  }
  bool Time(unsigned& h, unsigned& mi, unsigned& s) {
    return Digits(2, h) && Literal(":") && Digits(2, mi) && Literal(":") && Digits(2, s);
  }
  bool AtEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

std::optional<std::time_t> Assemble(std::int64_t year, unsigned month, unsigned day, unsigned h,
                                    unsigned mi, unsigned s) {
  // The month is checked first because DaysInMonth indexes a table with it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;  // 60: a leap second
  std::int64_t days = DaysFromCivil(year, month, day);
  // Second 60 carries over: 23:59:60 gives the same value as 00:00:00 of the next day.
  return static_cast<std::time_t>(days * 86400 + h * 3600 + mi * 60 + s);
}

}  // namespace

void FormatHttpDate(std::time_t t, char* out) {
  std::int64_t secs = static_cast<std::int64_t>(t);
  // Rounds down for times before 1970 so that `rem` stays in 0..86399: -1 gives day -1 and rem
  // 86399, which is 23:59:59.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  unsigned rem = static_cast<unsigned>(secs - days * 86400);
  Civil c = CivilFromDays(days);
  // `days % 7` lies in -6..6, and adding 11 keeps the sum positive: day 0 gives 4 (Thu), day -1
  // gives 3 (Wed).
  unsigned weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  std::string_view day_name = kDays[weekday];
  std::string_view month_name = kMonths[c.month - 1];
  out[0] = day_name[0];
  out[1] = day_name[1];
  out[2] = day_name[2];
  out[3] = ',';
  out[4] = ' ';
  Put2(out + 5, c.day);
  out[7] = ' ';
  out[8] = month_name[0];
  out[9] = month_name[1];
  out[10] = month_name[2];
  out[11] = ' ';
  unsigned year = static_cast<unsigned>(c.year % 10000);
  Put2(out + 12, year / 100);
  Put2(out + 14, year % 100);
  out[16] = ' ';
  Put2(out + 17, rem / 3600);
  out[19] = ':';
  Put2(out + 20, rem / 60 % 60);
  out[22] = ':';
  Put2(out + 23, rem % 60);
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

std::string FormatHttpDate(std::time_t t) {
  // Sized up front, since the other overload writes exactly 29 bytes through the pointer and no
  // terminator.
  std::string s(kHttpDateLength, '\0');
  FormatHttpDate(t, s.data());
  return s;
}

// Each layout starts with a new Reader, because a failed attempt may have consumed part of the
// text. The weekday must be a known name but is not compared with the date.
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  unsigned weekday, day, month, year, h, mi, s;
  {
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Reader r(text);
    if (r.OneOf(kDays, weekday) && r.Literal(", ") && r.Digits(2, day) && r.Literal(" ") &&
        r.OneOf(kMonths, month) && r.Literal(" ") && r.Digits(4, year) && r.Literal(" ") &&
        r.Time(h, mi, s) && r.Literal(" GMT") && r.AtEnd()) {
      return Assemble(year, month + 1, day, h, mi, s);
    }
  }
  {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT. A two-digit year more than 50 years in the
    // future is taken to be in the past (RFC 9110 5.6.7).
    Reader r(text);
    if (r.OneOf(kLongDays, weekday) && r.Literal(", ") && r.Digits(2, day) && r.Literal("-") &&
        r.OneOf(kMonths, month) && r.Literal("-") && r.Digits(2, year) && r.Literal(" ") &&
        r.Time(h, mi, s) && r.Literal(" GMT") && r.AtEnd()) {
      auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      std::int64_t this_year = CivilFromDays(static_cast<std::int64_t>(now) / 86400).year;
      // In 2024, "94" first becomes 2094, which is past 2074, so it drops to 1994; "30" stays
      // 2030.
      std::int64_t full = this_year / 100 * 100 + year;
      if (full > this_year + 50) full -= 100;
      return Assemble(full, month + 1, day, h, mi, s);
    }
  }
  {
    // asctime: Sun Nov  6 08:49:37 1994
    Reader r(text);
    if (r.OneOf(kDays, weekday) && r.Literal(" ") && r.OneOf(kMonths, month) && r.Literal(" ") &&
        r.Digits(2, day, /*allow_space_pad=*/true) && r.Literal(" ") && r.Time(h, mi, s) &&
        r.Literal(" ") && r.Digits(4, year) && r.AtEnd()) {
      return Assemble(year, month + 1, day, h, mi, s);
    }
  }
  return std::nullopt;
}

void DateClock::Refresh() {
  Set(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

}  // namespace http
