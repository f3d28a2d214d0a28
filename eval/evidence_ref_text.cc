/*
 * Parses reference texts into a source and two numbers and renders them back, character for
 * character. TryParse splits at the first separator, has TryDecodeSource vet the part before it
 * and TryNumber each number after it, and gives up at the first piece that does not fit. The
 * decoded source serves only as a check; the reference keeps the written form. Nothing here holds
 * state besides one constant table of digits.
 */
#include "eval/evidence_ref_text.h"

#include <array>
#include <limits>

#include "core/base/utf8.h"

namespace drav {
namespace {

constexpr std::string_view kAgentSessionPrefix = "AgentSession-";
constexpr std::string_view kAgentSubsessionPrefix = "AgentSubsession-";
constexpr std::string_view kPlanLanePrefix = "PlanLane-";
constexpr size_t kPlanLaneHexDigits = 32;
constexpr int64_t kMaxTurnIndex = std::numeric_limits<int32_t>::max();

// -1 for a character that is no hexadecimal digit.
int RefHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Built once and shared: whether a byte is a lower-case hexadecimal digit.
const std::array<bool, 256>& LowerHexDigits() {
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> digits{};
    for (char c : std::string_view("0123456789abcdef")) digits[static_cast<unsigned char>(c)] = true;
    return digits;
  }();
  return table;
}

}  // namespace

std::optional<int64_t> EvidenceRefText::TryNumber(std::string_view text) {
  // "0" passes but "007" does not, because ToString would write 7 and the text would no longer
  // match.
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tested before the multiplication, since signed overflow is undefined. After
    // 922337203685477580 a 7 still fits, as (kMax - 7) / 10 is that same value, while an 8 makes
    // the limit 922337203685477579 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool EvidenceRefText::IsPlanLane(std::string_view text) {
  constexpr size_t kHyphenAt = kPlanLanePrefix.size() + kPlanLaneHexDigits;
  // The hyphen is due at index 9 + 32 = 41, so the shortest match has 43 characters; the length
  // test comes first and keeps the index in range.
  if (text.size() < kHyphenAt + 2 || !text.starts_with(kPlanLanePrefix) || text[kHyphenAt] != '-') return false;
  const std::array<bool, 256>& hex = LowerHexDigits();
  for (size_t i = kPlanLanePrefix.size(); i < kHyphenAt; ++i) {
    if (!hex[static_cast<unsigned char>(text[i])]) return false;
  }
  return true;
}

std::optional<std::string> EvidenceRefText::TryDecodeSource(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int high = RefHexValue(text[i + 1]);
      int low = RefHexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      return std::nullopt;
    } else {
      bytes += c;
    }
  }
  // Prefixes are matched after decoding, so "%41gentSession-x" counts as a source id too. UTF-8 is
  // checked on the whole result because one character may span several escapes, as in "%C3%A9".
  if (!json::IsValidUtf8(bytes)) return std::nullopt;
  if (bytes.starts_with(kAgentSessionPrefix) || bytes.starts_with(kAgentSubsessionPrefix) || IsPlanLane(bytes)) {
    return bytes;
  }
  return std::nullopt;
}

std::optional<EvidenceRef> EvidenceRefText::TryParse(std::string_view text) {
  const size_t separator = text.find_first_of("@#");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view source = text.substr(0, separator);
  if (!TryDecodeSource(source)) return std::nullopt;
  const std::string_view rest = text.substr(separator + 1);
  if (text[separator] == '@') {
    // "5-5" stays a range so that it renders as written; "5-" and "5-7-9" fail in TryNumber, on an
    // empty text and on the second hyphen.
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) {
      std::optional<int64_t> revision = TryNumber(rest);
      if (!revision) return std::nullopt;
      return EvidenceRef{std::string(source), *revision, *revision, EvidenceRefKind::kRevision};
    }
    std::optional<int64_t> from = TryNumber(rest.substr(0, dash));
    std::optional<int64_t> to = TryNumber(rest.substr(dash + 1));
    if (!from || !to || *to < *from) return std::nullopt;
    return EvidenceRef{std::string(source), *from, *to, EvidenceRefKind::kRange};
  }
  if (rest.size() < 4 || rest[0] != 'g') return std::nullopt;
  const size_t t = rest.find('t');
  // In "g12t3" the "t" is at 3, which leaves "12" and "3"; at 1, as in "gt12", there would be no
  // number before it.
  if (t == std::string_view::npos || t < 2) return std::nullopt;
  std::optional<int64_t> number = TryNumber(rest.substr(1, t - 1));
  std::optional<int64_t> index = TryNumber(rest.substr(t + 1));
  if (!number || !index || *index > kMaxTurnIndex) return std::nullopt;
  return EvidenceRef{std::string(source), *number, *index, EvidenceRefKind::kTurn};
}

std::string EvidenceRefText::ToString(const EvidenceRef& ref) {
  switch (ref.kind) {
    case EvidenceRefKind::kRevision:
      return ref.source + "@" + std::to_string(ref.first);
    case EvidenceRefKind::kRange:
      return ref.source + "@" + std::to_string(ref.first) + "-" + std::to_string(ref.second);
    case EvidenceRefKind::kTurn:
      break;
  }
  return ref.source + "#g" + std::to_string(ref.first) + "t" + std::to_string(ref.second);
}

}  // namespace drav
