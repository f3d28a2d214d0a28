#include "core/http/pr_ref_parser.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/base/text_pattern.h"
#include "core/base/utf8.h"

namespace drav {
namespace {

// Group 1 the owner, 2 the repository, 3 the number. "\d" takes any Unicode
// decimal digit; the number's own parse then takes ASCII digits only. The
// authority ends at the first "/", "?" or "#": an address whose "path" lies in
// its query or fragment names no pull request.
const TextPattern& GitHubUrlPattern() {
  static const TextPattern pattern(R"(^https?://[^/?#]+/([^/]+)/([^/]+)/pull/(\d+)(?:[/?#].*)?$)");
  return pattern;
}

const TextPattern& GitLabUrlPattern() {
  static const TextPattern pattern(R"(^https?://[^/?#]+/(.+)/([^/]+)/-/merge_requests/(\d+)(?:[/?#].*)?$)");
  return pattern;
}

const TextPattern& ShorthandPattern() {
  static const TextPattern pattern(R"(^([^/]+)/([^/#]+)#(\d+)$)");
  return pattern;
}

// The white space that surrounding trimming removes: Unicode's White_Space
// characters.
bool IsWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without the white space around it. Bytes that are not UTF-8 stay:
// the patterns then refuse the text.
std::string_view TrimPrRefWhiteSpace(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  size_t first = text.size();
  size_t last = 0;
  for (const auto* p = begin; p < end;) {
    size_t length = json::Utf8SequenceLength(p, end);
    const bool space = length != 0 && IsWhiteSpace(json::DecodeUtf8(p, length));
    if (length == 0) length = 1;
    const auto offset = static_cast<size_t>(p - begin);
    if (!space) {
      first = std::min(first, offset);
      last = offset + length;
    }
    p += length;
  }
  return first >= last ? std::string_view() : text.substr(first, last - first);
}

std::optional<int32_t> ParseAsciiNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

bool PrRefParser::TryParse(std::optional<std::string_view> text, std::string& owner, std::string& repo,
                           int32_t& number) {
  owner.clear();
  repo.clear();
  number = 0;
  if (!text || text->empty()) return false;
  const std::string_view trimmed = TrimPrRefWhiteSpace(*text);
  if (trimmed.empty()) return false;

  const std::array<const TextPattern*, 3> patterns = {&GitHubUrlPattern(), &GitLabUrlPattern(), &ShorthandPattern()};
  for (const TextPattern* pattern : patterns) {
    const auto match = pattern->Find(trimmed);
    if (!match) continue;
    const auto parsed = ParseAsciiNumber(match->Group(trimmed, 3).value_or(""));
    if (!parsed) return false;
    owner = match->Group(trimmed, 1).value_or("");
    repo = match->Group(trimmed, 2).value_or("");
    number = *parsed;
    return true;
  }
  return false;
}

}  // namespace drav
