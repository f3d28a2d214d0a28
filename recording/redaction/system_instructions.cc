/*
 * Cuts the instruction blocks out of a UTF-8 prompt and trims what is left. The text between the
 * matches is gathered first and both ends are trimmed afterwards, so white space that a removed
 * block leaves at an end goes as well. Trimming steps by whole code points, because white space
 * can take several bytes.
 */
#include "recording/redaction/system_instructions.h"

#include "core/base/utf8.h"
#include "recording/redaction/patterns/pattern_engine.h"
#include "transcripts/claude/user_messages.h"

namespace drav {
namespace {

// The code point that ends at `end` (valid UTF-8), and its first byte.
size_t PreviousCodePoint(std::string_view text, size_t end) {
  // `end` must be above 0, or the subtraction wraps around. For the bytes C2 A0 and `end` 2 the
  // loop steps back over A0 and returns 0.
  size_t begin = end - 1;
  while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
  return begin;
}

uint32_t CodePointAt(std::string_view text, size_t at, size_t& length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  length = json::Utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
  if (length == 0) {
    length = 1;
    return 0xFFFD;
  }
  return json::DecodeUtf8(p, length);
}

// Without the range check the cast would cut U+10020 down to U+0020, a space.
bool IsSpaceCodePoint(uint32_t cp) { return cp <= 0xFFFF && IsSpace16(static_cast<char16_t>(cp)); }

}  // namespace

const TextPattern& SystemInstructionsRx() { return SystemInstructionParser::BlockPattern(); }

std::optional<std::string> StripSystemInstructions(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string stripped;
  size_t copied = 0;
  for (const TextPattern::Match& match : SystemInstructionsRx().FindAll(*text)) {
    stripped.append(text->substr(copied, match.groups[0]->begin - copied));
    copied = match.groups[0]->end;
  }
  stripped.append(text->substr(copied));
  size_t begin = 0;
  size_t end = stripped.size();
  while (begin < end) {
    size_t length;
    if (!IsSpaceCodePoint(CodePointAt(stripped, begin, length))) break;
    begin += length;
  }
  while (end > begin) {
    const size_t previous = PreviousCodePoint(stripped, end);
    size_t length;
    if (!IsSpaceCodePoint(CodePointAt(stripped, previous, length))) break;
    end = previous;
  }
  if (begin == end) return std::nullopt;
  return stripped.substr(begin, end - begin);
}

}  // namespace drav
