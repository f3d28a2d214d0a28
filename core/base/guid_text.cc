#include "core/base/guid_text.h"

#include "core/base/ascii_text.h"

namespace drav {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One "0x"-prefixed field of 1 to `width` hex digits, zero-padded to `width`,
// followed by `separator`; advances `text` past both.
bool TakeHexField(std::string_view& text, size_t width, std::string_view separator, std::string& digits) {
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  text.remove_prefix(2);
  size_t count = 0;
  while (count < text.size() && IsHex(text[count])) ++count;
  if (count == 0 || count > width) return false;
  digits.append(width - count, '0');
  digits.append(text.substr(0, count));
  text.remove_prefix(count);
  if (text.substr(0, separator.size()) != separator) return false;
  text.remove_prefix(separator.size());
  return true;
}

std::optional<std::string> HexFieldDigits(std::string_view text) {
  if (text.substr(0, 1) != "{") return std::nullopt;
  text.remove_prefix(1);
  std::string digits;
  if (!TakeHexField(text, 8, ",", digits) || !TakeHexField(text, 4, ",", digits) ||
      !TakeHexField(text, 4, ",{", digits)) {
    return std::nullopt;
  }
  for (int i = 0; i < 8; ++i) {
    if (!TakeHexField(text, 2, i < 7 ? "," : "}}", digits)) return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  return ToLowerAscii(digits);
}

}  // namespace

std::optional<std::string> GuidDigits(std::string_view text) {
  if (text.size() == 38 && ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')'))) {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(text[i]);
    }
  } else {
    return std::nullopt;
  }
  for (char c : digits) {
    if (!IsHex(c)) return std::nullopt;
  }
  return ToLowerAscii(digits);
}

std::optional<std::string> GuidDigitsAnyNotation(std::string_view text) {
  if (auto digits = GuidDigits(text)) return digits;
  return HexFieldDigits(text);
}

std::optional<std::string> GuidDigitsLenient(std::string_view text) {
  text = TrimAscii(text);
  if (text.size() == 34 && ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')'))) {
    return GuidDigits(text.substr(1, 32));
  }
  return GuidDigitsAnyNotation(text);
}

std::string HyphenatedGuid(std::string_view digits) {
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += digits[i];
  }
  return text;
}

}  // namespace drav
