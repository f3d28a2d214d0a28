#include "transcripts/cursor/cursor_user_query.h"

#include <array>
#include <chrono>

#include "core/base/ascii_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace cursor_query {
namespace {

// The length of the line break at the start of `text` (CR LF or LF), or 0.
size_t LineBreak(std::string_view text) {
  if (text.starts_with("\r\n")) return 2;
  if (text.starts_with("\n")) return 1;
  return 0;
}

constexpr std::string_view kImage = "[Image]";
constexpr std::string_view kImageFiles = "<image_files>";
constexpr std::string_view kImageFilesClose = "</image_files>";
constexpr std::string_view kTimestamp = "<timestamp>";
constexpr std::string_view kTimestampClose = "</timestamp>";
constexpr std::string_view kQuery = "<user_query>";
constexpr std::string_view kQueryClose = "</user_query>";

constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `count_min` to `count_max` digits at `text`'s start.
std::optional<int> TakeDigits(std::string_view& text, size_t count_min, size_t count_max) {
  size_t n = 0;
  int value = 0;
  while (n < count_max && n < text.size() && IsDigit(text[n])) value = value * 10 + (text[n++] - '0');
  if (n < count_min) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// The index of the name `text` starts with (letters compared without case),
// the longest that fits; `abbreviated` compares the first three letters.
template <size_t N>
std::optional<int> TakeName(std::string_view& text, const std::array<std::string_view, N>& names, bool abbreviated) {
  for (size_t i = 0; i < N; ++i) {
    const std::string_view name = abbreviated ? names[i].substr(0, 3) : names[i];
    if (text.size() >= name.size() && EqualsIgnoreAsciiCase(text.substr(0, name.size()), name)) {
      text.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// "dddd, MMM d, yyyy, h:mm tt" (or MMMM) at `offset_minutes`.
std::optional<json::DateTimeOffset> ParseWallClock(std::string_view text, bool full_month, int offset_minutes) {
  const auto day_name = TakeName(text, kDayNames, false);
  if (!day_name || !TakeLiteral(text, ", ")) return std::nullopt;
  const auto month = TakeName(text, kMonthNames, !full_month);
  if (!month || !TakeLiteral(text, " ")) return std::nullopt;
  const auto day = TakeDigits(text, 1, 2);
  if (!day || !TakeLiteral(text, ", ")) return std::nullopt;
  const auto year = TakeDigits(text, 4, 4);
  if (!year || !TakeLiteral(text, ", ")) return std::nullopt;
  const auto hour = TakeDigits(text, 1, 2);
  if (!hour || !TakeLiteral(text, ":")) return std::nullopt;
  const auto minute = TakeDigits(text, 2, 2);
  if (!minute || !TakeLiteral(text, " ")) return std::nullopt;
  bool pm = false;
  if (text.size() == 2 && EqualsIgnoreAsciiCase(text, "PM")) {
    pm = true;
  } else if (text.size() != 2 || !EqualsIgnoreAsciiCase(text, "AM")) {
    return std::nullopt;
  }
  if (*hour < 1 || *hour > 12 || *minute > 59 || *year < 1) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const std::chrono::sys_days days(date);
  if (std::chrono::weekday(days).c_encoding() != static_cast<unsigned>(*day_name)) return std::nullopt;
  const int hour24 = *hour % 12 + (pm ? 12 : 0);
  const int64_t local_minutes = static_cast<int64_t>(days.time_since_epoch().count()) * 1440 + hour24 * 60 + *minute;
  const int64_t utc_ticks = json::DateTimeOffset::kUnixEpochTicks +
                            (local_minutes - offset_minutes) * json::DateTimeOffset::kTicksPerMinute;
  // Within 0001-01-01 and 9999-12-31 as an instant.
  constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999;
  if (utc_ticks < 0 || utc_ticks > kMaxTicks) return std::nullopt;
  return json::DateTimeOffset{.utc_ticks = utc_ticks, .offset_minutes = static_cast<int16_t>(offset_minutes)};
}

}  // namespace
}  // namespace cursor_query

std::optional<int> CursorUserQuery::ParseOffset(std::string_view text) {
  using namespace cursor_query;
  if (text.empty()) return 0;
  const bool negative = text.front() == '-';
  while (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const size_t colon = text.find(':');
  std::string_view hours_text = text.substr(0, colon);
  std::string_view minutes_text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  const auto hours = TakeDigits(hours_text, 1, 9);
  if (!hours || !hours_text.empty()) return std::nullopt;
  int minutes = 0;
  if (colon != std::string_view::npos) {
    const auto read = TakeDigits(minutes_text, 1, 9);
    if (!read || !minutes_text.empty()) return std::nullopt;
    minutes = *read;
  }
  if (*hours >= 15 || minutes >= 60 || (*hours == 14 && minutes != 0)) return std::nullopt;
  const int total = *hours * 60 + minutes;
  return negative ? -total : total;
}

std::optional<json::DateTimeOffset> CursorUserQuery::ParseTimestamp(std::string_view text) {
  using namespace cursor_query;
  text = TrimAscii(text);
  // "(UTC", an optional [+-]d{1,2}(:dd)?, then ")" at the very end.
  const size_t open = text.rfind("(UTC");
  if (open != std::string_view::npos && text.ends_with(")")) {
    const std::string_view group = text.substr(open + 4, text.size() - open - 5);
    bool shaped = group.empty();
    if (!shaped && (group.front() == '+' || group.front() == '-')) {
      std::string_view rest = group.substr(1);
      shaped = TakeDigits(rest, 1, 2).has_value() && (rest.empty() || (TakeLiteral(rest, ":") &&
                                                                       TakeDigits(rest, 2, 2) && rest.empty()));
    }
    if (shaped) {
      const auto offset = ParseOffset(group);
      if (!offset) return std::nullopt;
      const std::string_view wall = TrimAscii(text.substr(0, open));
      if (auto at = ParseWallClock(wall, false, *offset)) return at;
      return ParseWallClock(wall, true, *offset);
    }
  }
  return json::DateTimeOffset::Parse(text);
}

std::pair<std::string_view, std::optional<json::DateTimeOffset>> CursorUserQuery::Parse(std::string_view text) {
  if (text.empty()) return {std::string_view(), std::nullopt};
  Found found;
  if (!TryFindQuery(text, found)) return {text, std::nullopt};
  std::optional<json::DateTimeOffset> at;
  if (found.timestamp_text.data() != nullptr) at = ParseTimestamp(found.timestamp_text);
  return {text.substr(found.start, found.length), at};
}

bool CursorUserQuery::TryFindQuery(std::string_view text, Found& found) {
  using namespace cursor_query;
  found = Found();
  if (text.empty()) return false;
  size_t at = 0;
  auto rest = [&] { return text.substr(at); };
  if (rest().starts_with(kImage) || rest().starts_with(kImageFiles)) {
    while (rest().starts_with(kImage)) {
      at += kImage.size();
      const size_t br = LineBreak(rest());
      if (br == 0) return false;
      at += br;
    }
    if (!rest().starts_with(kImageFiles)) return false;
    const size_t close = text.find(kImageFilesClose, at);
    if (close == std::string_view::npos) return false;
    at = close + kImageFilesClose.size();
    const size_t br = LineBreak(rest());
    if (br == 0) return false;
    at += br;
  }
  if (rest().size() > 10 && rest().starts_with(kTimestamp)) {
    const size_t close = text.find(kTimestampClose, at);
    if (close == std::string_view::npos) return false;
    found.timestamp_text = text.substr(at + kTimestamp.size(), close - at - kTimestamp.size());
    at = close + kTimestampClose.size();
    const size_t br = LineBreak(rest());
    if (br == 0) return false;
    at += br;
    at += LineBreak(rest());
  }
  if (!rest().starts_with(kQuery) || !text.ends_with(kQueryClose)) return false;
  const size_t inner_start = at + kQuery.size();
  const size_t inner_end = text.size() - kQueryClose.size();
  if (inner_end < inner_start) return false;
  std::string_view inner = text.substr(inner_start, inner_end - inner_start);
  const size_t lead = LineBreak(inner);
  inner.remove_prefix(lead);
  size_t trail = 0;
  if (inner.ends_with("\r\n")) trail = 2;
  else if (inner.ends_with("\n")) trail = 1;
  inner.remove_suffix(trail);
  found.start = inner_start + lead;
  found.length = inner.size();
  return true;
}

}  // namespace drav
