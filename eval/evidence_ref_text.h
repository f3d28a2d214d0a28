#pragma once

// Evidence references: the short texts that name one event of a source
// ("<source>@<revision>"), a revision range ("<source>@<from>-<to>") or one
// turn of a source's outline ("<source>#g<number>t<index>"). The one place
// that parses, checks and renders them, and that decides what a source id is.
//
// The source part is kept as written, percent-encoding included, and numbers
// admit no sign or leading zero, so rendering a parsed reference gives back
// the very text that was parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

enum class EvidenceRefKind { kRevision = 0, kRange = 1, kTurn = 2 };

struct EvidenceRef {
  std::string source;  // as written, not decoded
  // The revision, the first revision, or the number after "g".
  int64_t first = 0;
  // The revision again, the last revision, or the turn index.
  int64_t second = 0;
  EvidenceRefKind kind = EvidenceRefKind::kRevision;

  bool operator==(const EvidenceRef&) const = default;
};

class EvidenceRefText {
 public:
  // None when `text` is not a reference. A parsed reference has a source part
  // that decodes to a source id, numbers of at least 0, first == second for
  // a revision, first <= second for a range and a turn index that fits 31 bits.
  static std::optional<EvidenceRef> TryParse(std::string_view text);
  static std::string ToString(const EvidenceRef& ref);
  // The percent-decoded source id of a source part; none when the part does
  // not decode (a lone "%", a pair that is not hexadecimal, a raw non-ASCII
  // character, bytes that are not UTF-8) or is no source id.
  static std::optional<std::string> TryDecodeSource(std::string_view text);
  // "PlanLane-", 32 lower-case hexadecimal digits, "-" and at least one more
  // character.
  static bool IsPlanLane(std::string_view text);
  // A decimal number of ASCII digits without sign or leading zero, within
  // the signed 64-bit range.
  static std::optional<int64_t> TryNumber(std::string_view text);
};

}  // namespace drav
