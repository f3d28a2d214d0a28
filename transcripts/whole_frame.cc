/*
 * Tests whether a text consists of tagged blocks by consuming them from the front: Is demands the
 * opener, skips past the nearest closer and repeats on what remains.
 */
#include "transcripts/whole_frame.h"

#include "core/base/unicode_space.h"

namespace drav {
namespace {

bool IsFrameBreak(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

}  // namespace

bool WholeFrame::OpensWith(std::string_view span, std::string_view opener) {
  if (!span.starts_with(opener)) return false;
  // An opener given without its '>' needs a break after it: "<a" opens "<a b>" but not "<ab>".
  if (opener.ends_with('>') || span.size() == opener.size()) return true;
  return IsFrameBreak(span[opener.size()]);
}

bool WholeFrame::Is(const std::optional<std::string_view>& text, std::string_view opener, std::string_view closer) {
  std::string_view rest = text ? TrimWhiteSpace(*text) : std::string_view();
  while (true) {
    if (!OpensWith(rest, opener)) return false;
    const size_t close = rest.find(closer);
    if (close == std::string_view::npos) return true;
    rest = TrimWhiteSpaceStart(rest.substr(close + closer.size()));
    if (rest.empty()) return true;
  }
}

}  // namespace drav
