#include "transcripts/cursor/cursor_user_query.h"

namespace drav {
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

}  // namespace

bool CursorUserQuery::TryFindQuery(std::string_view text, Found& found) {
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
