/*
 * Decides whether a version text satisfies a range list, cutting the list into alternatives at
 * commas and each alternative into terms at spaces. CliVersionAllowed reads the version leniently
 * once, then tries the alternatives from left to right until one has no failing term.
 * MatchVersionTerm reads its bound strictly and turns the sign of Compare into a yes or no for its
 * operator. Malformed text ends as nullopt or false.
 */
#include "daemon/vendors/probing/cli_version_range.h"

#include <charconv>

#include "core/base/ascii_text.h"

namespace drav {
namespace {

std::vector<std::string_view> SplitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // With `<=` a last round may start at the very end, where the piece is empty and dropped; end +
  // 1 then exceeds the size and stops the loop.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = TrimAscii(text.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = end + 1;
  }
  return pieces;
}

}  // namespace

std::optional<DottedVersion> DottedVersion::ParsePlain(std::string_view text) {
  DottedVersion version;
  size_t start = 0;
  while (true) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    // Refuses "", "1..2" and "1.", whose last round starts at the end of the text.
    if (piece.empty()) return std::nullopt;
    int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars stops at the first non-digit, so "1x" fails the pointer test, and a number beyond
    // int32_t sets ec. It accepts a minus sign, so "-0" needs the last test.
    if (ec != std::errc() || ptr != piece.data() + piece.size() || piece.front() == '-') return std::nullopt;
    version.parts.push_back(value);
    if (version.parts.size() > 4) return std::nullopt;
    if (end == text.size()) break;
    start = end + 1;
  }
  if (version.parts.size() < 2) return std::nullopt;
  return version;
}

std::optional<DottedVersion> DottedVersion::TryParseVersion(std::string_view text) {
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  const size_t suffix = text.find_first_of("-+");
  if (suffix != std::string_view::npos) text = text.substr(0, suffix);
  return ParsePlain(text);
}

int DottedVersion::Compare(const DottedVersion& a, const DottedVersion& b) {
  // Four rounds cover every component, since ParsePlain refuses a fifth.
  for (size_t i = 0; i < 4; ++i) {
    // A missing component ranks as -1, below every present (non-negative) one.
    const int64_t left = i < a.parts.size() ? a.parts[i] : -1;
    const int64_t right = i < b.parts.size() ? b.parts[i] : -1;
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

bool MatchVersionTerm(const DottedVersion& version, std::string_view term) {
  std::string_view op = "=";
  std::string_view bound_text = term;
  // The two-character operators go first; otherwise ">=1.0" would read as ">" with the unparsable
  // bound "=1.0".
  if (term.starts_with(">=") || term.starts_with("<=")) {
    op = term.substr(0, 2);
    bound_text = term.substr(2);
  } else if (!term.empty() && (term.front() == '>' || term.front() == '<' || term.front() == '=')) {
    op = term.substr(0, 1);
    bound_text = term.substr(1);
  }
  const std::optional<DottedVersion> bound = DottedVersion::ParsePlain(bound_text);
  if (!bound) return false;
  const int order = DottedVersion::Compare(version, *bound);
  if (op == ">=") return order >= 0;
  if (op == "<=") return order <= 0;
  if (op == ">") return order > 0;
  if (op == "<") return order < 0;
  // "=1.2" holds for 1.2 but not for 1.2.0, whose third component outranks the missing one.
  return order == 0;
}

bool CliVersionAllowed(std::string_view version, std::optional<std::string_view> ranges) {
  const std::optional<DottedVersion> parsed = DottedVersion::TryParseVersion(version);
  if (!parsed || !ranges || TrimAscii(*ranges).empty()) return false;
  for (std::string_view alternative : SplitNonEmpty(*ranges, ',')) {
    const std::vector<std::string_view> terms = SplitNonEmpty(alternative, ' ');
    bool all = true;
    for (std::string_view term : terms) {
      if (!MatchVersionTerm(*parsed, term)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace drav
