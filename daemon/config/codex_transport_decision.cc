#include "daemon/config/codex_transport_decision.h"

#include <charconv>
#include <vector>

#include "core/base/ascii_text.h"

namespace drav {
namespace {

bool IsPieceSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::optional<int32_t> ReadPart(std::string_view part) {
  if (part.empty() || !CodexTransportDecision::AllDigits(part)) return std::nullopt;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::optional<CodexTransportDecision::Semver> ParsePiece(std::string_view piece) {
  while (!piece.empty() && (piece.front() == 'v' || piece.front() == 'V')) piece.remove_prefix(1);
  std::vector<int32_t> parts;
  while (true) {
    const size_t dot = piece.find('.');
    const std::optional<int32_t> part = ReadPart(piece.substr(0, dot));
    if (!part || parts.size() == 3) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    piece.remove_prefix(dot + 1);
  }
  if (parts.size() < 2) return std::nullopt;
  return CodexTransportDecision::Semver{parts[0], parts[1], parts.size() == 3 ? parts[2] : 0};
}

}  // namespace

bool CodexTransportDecision::MeetsFloor(std::optional<std::string_view> version) {
  const std::optional<Semver> parsed = ParseSemver(version);
  const std::optional<Semver> floor = ParseSemver(kAppServerFloor);
  return parsed && floor && *parsed >= *floor;
}

std::optional<CodexTransportDecision::Semver> CodexTransportDecision::ParseSemver(
    std::optional<std::string_view> text) {
  if (!text || TrimAscii(*text).empty()) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsPieceSeparator(rest[end])) ++end;
    if (end > 0) {
      if (std::optional<Semver> parsed = ParsePiece(rest.substr(0, end))) return parsed;
    }
    rest.remove_prefix(end == rest.size() ? end : end + 1);
  }
  return std::nullopt;
}

bool CodexTransportDecision::AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool CodexTransportDecision::IsKnownTransport(std::string_view transport) {
  return transport == kAppServer || transport == kPty;
}

std::optional<std::string> CodexTransportDecision::ExpectedTransportRejection(
    std::string_view vendor, const std::optional<std::string>& expected) {
  if (!expected || IsKnownTransport(*expected) || vendor != "codex") return std::nullopt;
  return "codex_transport_unrecognised: the server expects runtime transport '" + *expected +
         "', which this daemon does not know";
}

}  // namespace drav
