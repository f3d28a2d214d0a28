#pragma once

// The two rules of the Codex transport: a Codex launch whose expected
// transport this daemon does not know is refused, and app-server is only
// used with Codex 0.146.0 or newer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace drav {

struct CodexTransportDecision {
  // (major, minor, patch).
  using Semver = std::tuple<int32_t, int32_t, int32_t>;

  static constexpr std::string_view kAppServerFloor = "0.146.0";
  static constexpr std::string_view kAppServer = "app-server";
  static constexpr std::string_view kPty = "pty";

  // Exactly "app-server" or "pty" (case-sensitive).
  static bool IsKnownTransport(std::string_view transport);
  // None unless the vendor is exactly "codex" and the expected transport is
  // given and not a known one; else the refusal
  // "codex_transport_unrecognised: ...".
  static std::optional<std::string> ExpectedTransportRejection(std::string_view vendor,
                                                               const std::optional<std::string>& expected);

  // True only when `version` yields a version number not lower than the floor.
  static bool MeetsFloor(std::optional<std::string_view> version);
  // The first white-space separated piece of `text` that reads as two or
  // three dot-separated decimal parts, after leading "v"/"V"; the patch is 0
  // when there are two parts. None when no piece does.
  static std::optional<Semver> ParseSemver(std::optional<std::string_view> text);
  // Only the ASCII digits 0 to 9.
  static bool AllDigits(std::string_view text);
};

}  // namespace drav
