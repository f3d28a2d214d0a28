#include "core/base/round_trip_time.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace drav {

std::string FormatRoundTripUtc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ticks = duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(at.time_since_epoch()).count();
  int64_t seconds = ticks / 10'000'000;
  int64_t fraction = ticks % 10'000'000;
  if (fraction < 0) {
    fraction += 10'000'000;
    --seconds;
  }
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

}  // namespace drav
