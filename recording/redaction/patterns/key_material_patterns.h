#pragma once

// Private-key blocks, access-key identifiers, vendor tokens and
// connection-string passwords: the first three value families and the last.

#include "recording/redaction/pattern_engine.h"

namespace drav {

class PemBlockRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"(-----BEGIN[A-Z\s]*PRIVATE KEY-----[\s\S]{0,16384}?-----END[A-Z\s]*PRIVATE KEY-----)";
  static constexpr size_t kMaxBody = 16384;

  explicit PemBlockRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 1, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

class AwsUniqueIdRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      "(?:AKIA|ASIA|AROA|AIDA|AIPA|AGPA|ANPA|ANVA|ASCA|APKA|ABIA|ACCA)[0-9A-Z]{16,128}(?![0-9A-Z])";

  explicit AwsUniqueIdRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 1, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

// Anchored at the position it is asked for (\G): Find makes one attempt at
// `start`, with the text before it visible to the look-behind of "sk-".
class VendorTokenRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"(\G(?:ghp_|gho_|ghs_|github_pat_|cfat_|(?<![A-Za-z0-9])sk-(?:proj-|live_|test_)?|sk_live_|sk_test_|)"
      R"(xoxb-|xoxp-|xoxa-|pypi-|npm_|glpat-|dckr_pat_|dckr_oat_)[A-Za-z0-9\-_]{10,})";

  explicit VendorTokenRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 1, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

class ConnectionStringPwdRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern = R"(((?:Password|Pwd)\s*=\s*)([^;"\\]+)(;|$))";

  explicit ConnectionStringPwdRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 4, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
