#include "core/base/round_trip_time.h"

#include <cstdint>

#include "core/base/decimal_digits.h"

namespace drav {

std::string FormatRoundTripUtc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  return FormatRoundTripUtcTicks(
      duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(at.time_since_epoch()).count());
}

std::string FormatRoundTripUtcTicks(int64_t ticks) {
  using namespace std::chrono;
  int64_t whole = ticks / 10'000'000;
  int64_t fraction = ticks % 10'000'000;
  if (fraction < 0) {
    fraction += 10'000'000;
    --whole;
  }
  const sys_days day{days(whole >= 0 ? whole / 86400 : (whole - 86399) / 86400)};
  const year_month_day date(day);
  const int64_t in_day = whole - duration_cast<seconds>(day.time_since_epoch()).count();
  // The years 0001 to 9999: four digits.
  char text[] = "0000-00-00T00:00:00.0000000+00:00";
  PutDigits(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  PutDigits(text + 5, static_cast<unsigned>(date.month()), 2);
  PutDigits(text + 8, static_cast<unsigned>(date.day()), 2);
  PutDigits(text + 11, static_cast<uint64_t>(in_day / 3600), 2);
  PutDigits(text + 14, static_cast<uint64_t>(in_day / 60 % 60), 2);
  PutDigits(text + 17, static_cast<uint64_t>(in_day % 60), 2);
  PutDigits(text + 20, static_cast<uint64_t>(fraction), 7);
  return std::string(text, sizeof(text) - 1);
}

}  // namespace drav
