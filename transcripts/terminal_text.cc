/*
 * Strips terminal output down to readable text by running a fixed series of patterns over it, then
 * trimming. FirstMeaningfulLine builds on Clean and walks the result line by line until one holds
 * a letter or digit. The patterns are built on first use and shared by later calls.
 */
#include "transcripts/terminal_text.h"

#include <utf8proc.h>

#include "core/base/text_pattern.h"
#include "core/base/unicode_space.h"
#include "core/base/utf8.h"

namespace drav {
namespace {

// Matches colour codes such as ESC[31m; the `$` branch also takes one cut short at the end, such
// as ESC[3.
const TextPattern& AnsiCsi() {
  static const TextPattern pattern(R"(\x1b\[[0-9;?]*[ -/]*(?:[@-~]|$))");
  return pattern;
}

// Ends at BEL or at ESC and a backslash.
const TextPattern& AnsiOsc() {
  static const TextPattern pattern(R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\|$))");
  return pattern;
}

const TextPattern& Control() {
  static const TextPattern pattern(R"([\x00-\x08\x0b\x0c\x0e-\x1f\x7f])");
  return pattern;
}

const TextPattern& Replacement() {
  static const TextPattern pattern(R"(\x{FFFD}+)");
  return pattern;
}

const TextPattern& Whitespace() {
  static const TextPattern pattern(R"(\s+)");
  return pattern;
}

// Whether the line holds a letter or a decimal digit (Unicode categories L
// and Nd); the text is valid UTF-8.
bool HasLetterOrDigit(std::string_view line) {
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const auto* const end = p + line.size();
  while (p < end) {
    // A length of 0 is treated as one byte, so the loop always moves forward.
    const size_t length = json::Utf8SequenceLength(p, end);
    const auto cp = static_cast<utf8proc_int32_t>(json::DecodeUtf8(p, length == 0 ? 1 : length));
    p += length == 0 ? 1 : length;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::string TerminalText::Clean(const std::optional<std::string_view>& text) {
  if (!text || text->empty()) return {};
  // The patterns take UTF-8; bytes that are none become U+FFFD, which the
  // replacement pass then removes.
  std::string cleaned = json::ToValidUtf8(*text);
  // Control must come after the two escape patterns: it removes ESC itself, and ESC[31m would
  // leave "[31m" in the text.
  for (const TextPattern* pattern : {&AnsiCsi(), &AnsiOsc(), &Control(), &Replacement()}) {
    cleaned = ReplaceMatches(*pattern, cleaned, "");
  }
  return std::string(TrimWhiteSpace(cleaned));
}

std::optional<std::string> TerminalText::FirstMeaningfulLine(const std::optional<std::string_view>& text) {
  const std::string cleaned = Clean(text);
  std::string_view rest = cleaned;
  while (true) {
    // Without a further line feed, substr takes the whole rest as the last line.
    const size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    if (HasLetterOrDigit(line)) {
      // For "---\nOK   done" the first line is passed over and "OK done" is returned.
      return std::string(TrimWhiteSpace(ReplaceMatches(Whitespace(), line, " ")));
    }
    if (feed == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(feed + 1);
  }
}

}  // namespace drav
