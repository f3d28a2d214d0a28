/*
 * Converts between ISO 8601 style text and 100-nanosecond ticks counted from 0001-01-01. Parsing
 * walks the text once with a cursor, checks the ranges, turns the calendar date into days and then
 * ticks, and subtracts the offset, so the stored value is UTC. Writing goes the other way: the
 * ticks in the value's own offset are split into calendar parts, which a fixed-width formatter
 * prints, with a slower printf path for values it declines. The UTC-only type goes through the
 * offset type in both directions.
 */
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "core/base/decimal_digits.h"
#include "core/json/values.h"
#include "core/json/value_text.h"

namespace drav::json {
namespace {

constexpr int64_t kTicksPerDay = 86'400 * DateTimeOffset::kTicksPerSecond;
constexpr int64_t kDaysBeforeUnixEpoch = 719'162;  // 0001-01-01 to 1970-01-01
// 9999-12-31T23:59:59.9999999
constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so a leap day comes last and month lengths follow one formula.
  // January and February therefore belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero; subtracting 399 first makes it round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked through for 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 +
  // 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, using the same March-based year and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. The last day of an era, 146096,
  // becomes 145999 and so stays in year 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// The month must be 1 to 12, since it indexes the table; Parse tests that range before it calls
// this.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The machine's UTC offset, in minutes, at a local clock time.
int LocalOffsetMinutes(int64_t local_ticks) {
  // Treats the clock time as if it were UTC, splits it into fields and lets mktime read those as
  // local time. The difference is the offset: in a zone two hours ahead, 12:00 maps to 10:00 UTC,
  // giving 120. A failed conversion gives 0.
  int64_t ticks = local_ticks - DateTimeOffset::kUnixEpochTicks;
  // Rounds down before 1970 as well: -1 tick belongs to second -1, not second 0.
  time_t local_seconds = static_cast<time_t>(ticks >= 0 ? ticks / DateTimeOffset::kTicksPerSecond
                                                        : -((-ticks + DateTimeOffset::kTicksPerSecond - 1) /
                                                            DateTimeOffset::kTicksPerSecond));
  std::tm fields{};
  if (gmtime_r(&local_seconds, &fields) == nullptr) return 0;
  // gmtime_r sets this to 0, which would mean standard time; -1 has mktime work out whether
  // daylight saving applies.
  fields.tm_isdst = -1;
  time_t utc_seconds = mktime(&fields);
  if (utc_seconds == static_cast<time_t>(-1)) return 0;
  return static_cast<int>((local_seconds - utc_seconds) / 60);
}

// Reads forward only. Peek gives '\0' at the end, so Take of a real character and Digits fail
// there without a bounds check of their own.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` digits.
  bool Digits(int count, int64_t& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
      char c = Peek();
      // Digits already read stay consumed on failure, so a caller must give up rather than try
      // another form.
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

DateTimeOffset DateTimeOffset::FromUnixNanos(int64_t unix_nanos, int offset_minutes) {
  // Rounds down, so that times before 1970 stay in order: -150 ns becomes -2 ticks, not -1.
  int64_t ticks = unix_nanos / 100 - (unix_nanos % 100 < 0 ? 1 : 0);
  return {kUnixEpochTicks + ticks, static_cast<int16_t>(offset_minutes)};
}

// Nanoseconds since 1970 span only the years 1677 to 2262: a time outside
// them (the default value, year 1, among them) saturates rather than wraps.
int64_t DateTimeOffset::ToUnixNanos() const {
  int64_t nanos = 0;
  if (__builtin_mul_overflow(utc_ticks - kUnixEpochTicks, int64_t{100}, &nanos)) {
    return utc_ticks < kUnixEpochTicks ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return nanos;
}

namespace {

// A date-time's clock time in its own offset, in parts.
struct CivilTime {
  int64_t year;
  int month;
  int day;
  int64_t seconds;   // of the day
  int64_t fraction;  // ticks of the second
  int offset;        // minutes, without its sign
};

CivilTime CivilOf(const DateTimeOffset& value) {
  const int64_t local = value.LocalTicks();
  const int64_t in_day = local % kTicksPerDay;
  CivilTime t{};
  CivilFromDays(local / kTicksPerDay - kDaysBeforeUnixEpoch, t.year, t.month, t.day);
  t.seconds = in_day / DateTimeOffset::kTicksPerSecond;
  t.fraction = in_day % DateTimeOffset::kTicksPerSecond;
  // The sign is dropped here, so writers take it from offset_minutes: -90 is written as '-' and
  // 01:30.
  t.offset = value.offset_minutes < 0 ? -value.offset_minutes : value.offset_minutes;
  return t;
}

}  // namespace

// Returns the length written, without a terminating null, or 0 when the value does not fit the
// fixed layout. The longest text is 19 + 8 + 6 = 33 characters.
size_t internal::CommonDateTimeText(const DateTimeOffset& value, char (&text)[kCommonDateTimeTextSize]) {
  CivilTime t = CivilOf(value);
  if (t.year < 0 || t.year > 9999 || t.offset >= 100 * 60) return 0;
  // Two digits at a time (a time stamp is written for every event of a
  // batch): yyyy-MM-ddTHH:mm:ss[.fffffff]+hh:mm.
  const auto year = static_cast<uint32_t>(t.year);
  const auto seconds = static_cast<uint32_t>(t.seconds);
  PutTwoDigits(text, year / 100);
  PutTwoDigits(text + 2, year % 100);
  text[4] = '-';
  PutTwoDigits(text + 5, static_cast<uint32_t>(t.month));
  text[7] = '-';
  PutTwoDigits(text + 8, static_cast<uint32_t>(t.day));
  text[10] = 'T';
  PutTwoDigits(text + 11, seconds / 3600);
  text[13] = ':';
  PutTwoDigits(text + 14, seconds / 60 % 60);
  text[16] = ':';
  PutTwoDigits(text + 17, seconds % 60);
  size_t n = 19;
  if (t.fraction != 0) {
    text[n++] = '.';
    auto fraction = static_cast<uint32_t>(t.fraction);
    int width = 7;
    // Drops trailing zeros, and ends because the fraction is not zero. A fraction of 500000 ticks
    // becomes 5 with width 2, which keeps its leading zero: .05.
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    PutDigits(text + n, fraction, width);
    n += static_cast<size_t>(width);
  }
  text[n] = value.offset_minutes < 0 ? '-' : '+';
  PutTwoDigits(text + n + 1, static_cast<uint32_t>(t.offset / 60));
  text[n + 3] = ':';
  PutTwoDigits(text + n + 4, static_cast<uint32_t>(t.offset % 60));
  return n + 6;
}

std::string DateTimeOffset::ToString() const {
  char text[internal::kCommonDateTimeTextSize];
  if (const size_t n = internal::CommonDateTimeText(*this, text); n != 0) return std::string(text, n);
  const CivilTime t = CivilOf(*this);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02lld:%02lld:%02lld", static_cast<long long>(t.year),
                        t.month, t.day, static_cast<long long>(t.seconds / 3600),
                        static_cast<long long>(t.seconds / 60 % 60), static_cast<long long>(t.seconds % 60));
  std::string out(buf, n);
  if (t.fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(t.fraction));
    std::string_view f(digits, 7);
    out += '.';
    // A nonzero digit exists here, so the search finds one.
    out += f.substr(0, f.find_last_not_of('0') + 1);
  }
  out += offset_minutes < 0 ? '-' : '+';
  std::snprintf(buf, sizeof buf, "%02d:%02d", t.offset / 60, t.offset % 60);
  out += buf;
  return out;
}

std::optional<DateTimeOffset> DateTimeOffset::Parse(std::string_view text, WithoutOffset without_offset) {
  // 10 is a bare date; 42 is the longest form, with 16 fraction digits and an offset with minutes.
  if (text.size() < 10 || text.size() > 42) return std::nullopt;
  Cursor c(text);
  int64_t year, month, day;
  if (!c.Digits(4, year) || !c.Take('-') || !c.Digits(2, month) || !c.Take('-') || !c.Digits(2, day)) {
    return std::nullopt;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<int>(month))) {
    return std::nullopt;
  }
  int64_t hour = 0, minute = 0, second = 0, fraction = 0;
  // Stays empty when the text names no offset, which differs from an explicit zero.
  std::optional<int> offset;
  if (!c.AtEnd()) {
    if (!c.Take('T') || !c.Digits(2, hour) || !c.Take(':') || !c.Digits(2, minute)) return std::nullopt;
    if (c.Take(':')) {
      if (!c.Digits(2, second)) return std::nullopt;
      if (c.Take('.')) {
        int digits = 0;
        int64_t digit;
        while (c.Peek() >= '0' && c.Peek() <= '9') {
          c.Digits(1, digit);
          // Digits past the seventh are dropped, not rounded.
          if (digits < 7) fraction = fraction * 10 + digit;
          ++digits;
        }
        if (digits == 0 || digits > 16) return std::nullopt;
        // Scales a short fraction to ticks: .5 becomes 5000000.
        for (; digits < 7; ++digits) fraction *= 10;
      }
    }
    if (c.Take('Z')) {
      offset = 0;
    } else if (c.Peek() == '+' || c.Peek() == '-') {
      int sign = c.Peek() == '-' ? -1 : 1;
      c.Take(c.Peek());
      int64_t offset_hours, offset_minutes = 0;
      if (!c.Digits(2, offset_hours)) return std::nullopt;
      // Offset minutes may be left out, but a colon must be followed by two digits.
      if (c.Take(':') && !c.Digits(2, offset_minutes)) return std::nullopt;
      if (offset_hours > 14 || offset_minutes > 59 || (offset_hours == 14 && offset_minutes != 0)) return std::nullopt;
      offset = sign * static_cast<int>(offset_hours * 60 + offset_minutes);
    }
    if (!c.AtEnd()) return std::nullopt;
  }
  if (minute > 59 || second > 59) return std::nullopt;
  // Hour 24 is accepted only as exactly 24:00:00; the sum below carries it into the next day's
  // midnight.
  if (hour > 24 || (hour == 24 && (minute != 0 || second != 0 || fraction != 0))) return std::nullopt;

  int64_t local = (DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) + kDaysBeforeUnixEpoch) *
                      kTicksPerDay +
                  ((hour * 60 + minute) * 60 + second) * kTicksPerSecond + fraction;
  if (local > kMaxTicks) return std::nullopt;  // 9999-12-31T24:00
  int offset_minutes = offset.has_value()                       ? *offset
                       : without_offset == WithoutOffset::kUtc ? 0
                                                               : LocalOffsetMinutes(local);
  int64_t utc = local - offset_minutes * kTicksPerMinute;
  // The offset can push a valid clock time out of range: 0001-01-01T00:00+01:00 falls before tick
  // 0.
  if (utc < 0 || utc > kMaxTicks) return std::nullopt;
  return DateTimeOffset{utc, static_cast<int16_t>(offset_minutes)};
}

std::string UtcDateTime::ToString() const {
  std::string text = DateTimeOffset{utc_ticks, 0}.ToString();
  // A zero offset is written as these six characters, whichever path formatted the text.
  text.resize(text.size() - 6);  // "+00:00"
  text += 'Z';
  return text;
}

std::optional<UtcDateTime> UtcDateTime::Parse(std::string_view text) {
  auto value = DateTimeOffset::Parse(text);
  if (!value) return std::nullopt;
  // The offset is already applied, so 12:00+02:00 is kept as 10:00 and the offset itself is lost.
  return UtcDateTime{value->utc_ticks};
}

}  // namespace drav::json
