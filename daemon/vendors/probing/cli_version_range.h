#pragma once

// Matching an installed vendor CLI version against a range list such as
// ">=1.0.0 <2.0.0, =0.9.0": alternatives separated by ",", each a list of
// terms separated by spaces that must all hold.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace drav {

// A dotted version of two to four non-negative integers
// (major.minor[.build[.revision]]).
struct DottedVersion {
  std::vector<int32_t> parts;

  bool operator==(const DottedVersion&) const = default;

  // Exactly the dotted form: no prefix, suffix or white space.
  static std::optional<DottedVersion> ParsePlain(std::string_view text);
  // Leading "v"/"V" removed and everything from the first "-" or "+" cut
  // off before parsing, so "v1.2.3-beta.1" reads as 1.2.3.
  static std::optional<DottedVersion> TryParseVersion(std::string_view text);
  // Component by component; a missing component ranks below every present
  // one, so 1.2 < 1.2.0. Negative, zero or positive.
  static int Compare(const DottedVersion& a, const DottedVersion& b);
};

// True when `version` parses (pre-release and build suffixes ignored) and
// some alternative of `ranges` holds for it. An absent or blank list allows
// nothing.
bool CliVersionAllowed(std::string_view version, std::optional<std::string_view> ranges);

// One term: ">=", "<=", ">", "<" or "=" followed by a plain dotted bound, or
// a bare bound meaning "=". A bound that does not parse makes the term false.
bool MatchVersionTerm(const DottedVersion& version, std::string_view term);

}  // namespace drav
