#include "core/base/round_trip_time.h"

#include <cstdint>

namespace drav {

namespace {

// Writes `value` as `width` decimal digits, zeros first, ending before `end`.
void PutDigits(char* end, int64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string FormatRoundTripUtc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ticks = duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(at.time_since_epoch()).count();
  int64_t whole = ticks / 10'000'000;
  int64_t fraction = ticks % 10'000'000;
  if (fraction < 0) {
    fraction += 10'000'000;
    --whole;
  }
  const sys_days day = floor<days>(sys_seconds(seconds(whole)));
  const year_month_day date(day);
  const int64_t in_day = whole - duration_cast<seconds>(day.time_since_epoch()).count();
  // A system-clock instant lies within the years 1677 to 2262: four digits.
  char text[] = "0000-00-00T00:00:00.0000000+00:00";
  PutDigits(text + 4, static_cast<int>(date.year()), 4);
  PutDigits(text + 7, static_cast<unsigned>(date.month()), 2);
  PutDigits(text + 10, static_cast<unsigned>(date.day()), 2);
  PutDigits(text + 13, in_day / 3600, 2);
  PutDigits(text + 16, in_day / 60 % 60, 2);
  PutDigits(text + 19, in_day % 60, 2);
  PutDigits(text + 27, fraction, 7);
  return std::string(text, sizeof(text) - 1);
}

}  // namespace drav
