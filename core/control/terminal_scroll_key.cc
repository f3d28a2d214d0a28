/*
 * Checks a "Wheel:" key in two stages: the text after the prefix is decoded from Base64, then the
 * bytes must match one of two wheel-report grammars from first to last byte. A failure at either
 * stage gives none. Both matchers demand the exact end of the report, so nothing can follow a
 * valid one.
 */
#include "core/control/terminal_scroll_key.h"

#include <cstdint>

#include "core/base/base64.h"

namespace drav {

namespace {

// Standard padded Base64; none for anything malformed.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Digits enter `bits` six at a time and leave as soon as eight are waiting. Bits already written
  // stay above the waiting ones until the shift drops them, and the 0xFF mask hides them
  // meanwhile.
  std::string bytes;
  uint32_t bits = 0;
  int bit_count = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const int value = Base64DigitValue(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return bytes;
}

// 1 to 3 decimal digits from `pos` with a value in [1, max]; advances `pos`.
bool ReadNumber(std::string_view report, size_t& pos, int max) {
  int value = 0;
  size_t digits = 0;
  // Up to four digits are consumed so that "1000" is seen as too long instead of being read as
  // 100.
  while (pos < report.size() && digits < 4 && report[pos] >= '0' && report[pos] <= '9') {
    value = value * 10 + (report[pos] - '0');
    ++pos;
    ++digits;
  }
  return digits >= 1 && digits <= 3 && value >= 1 && value <= max;
}

bool IsLegacyWheel(std::string_view report) {
  return report.size() == 6 && report.substr(0, 3) == "\x1b[M" && (report[3] == '`' || report[3] == 'a') &&
         static_cast<unsigned char>(report[4]) >= '!' && static_cast<unsigned char>(report[5]) >= '!';
}

bool IsExtendedWheel(std::string_view report) {
  constexpr int kMaxColumn = 500;
  constexpr int kMaxRow = 200;
  // The shortest form, ESC [ < 64;1;1M, has 10 bytes.
  if (report.size() < 10 || report.size() > TerminalScrollKey::kMaxReportBytes) return false;
  if (report.substr(0, 4) != "\x1b[<6" || (report[4] != '4' && report[4] != '5') || report[5] != ';') return false;
  size_t pos = 6;
  if (!ReadNumber(report, pos, kMaxColumn)) return false;
  if (pos >= report.size() || report[pos++] != ';') return false;
  if (!ReadNumber(report, pos, kMaxRow)) return false;
  return pos + 1 == report.size() && report[pos] == 'M';
}

}  // namespace

std::optional<std::string> TerminalScrollKey::TryDecode(std::string_view key) {
  // 38 characters are the 6 of the prefix and 32 of Base64, which decode to at most 24 bytes.
  if (!key.starts_with(kPrefix) || key.size() > kMaxKeyLength) return std::nullopt;
  std::optional<std::string> report = DecodeBase64(key.substr(kPrefix.size()));
  if (!report || report->size() > kMaxReportBytes) return std::nullopt;
  if (!IsLegacyWheel(*report) && !IsExtendedWheel(*report)) return std::nullopt;
  return report;
}

}  // namespace drav
