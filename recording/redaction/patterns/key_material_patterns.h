#pragma once

// Private-key blocks, access-key identifiers, vendor tokens and
// connection-string passwords: the first three value families and the last.

#include <array>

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
// `start`, with the text before it visible to the look-behinds of "sk-" and
// "AIza". A Slack webhook's token is the rest of its path, slashes included.
class VendorTokenRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"(\G(?:(?:ghp_|gho_|ghs_|github_pat_|cfat_|(?<![A-Za-z0-9])sk-(?:proj-|live_|test_)?|sk_live_|sk_test_|)"
      R"(xoxb-|xoxp-|xoxa-|pypi-|npm_|glpat-|dckr_pat_|dckr_oat_|dop_v1_|doo_v1_|dor_v1_|shpat_|shpss_|shpca_|)"
      R"(shppa_|hvs\.|hvb\.|hvr\.|(?<![A-Za-z0-9])AIza)[A-Za-z0-9\-_]{10,}|hooks\.slack\.com/services/[A-Za-z0-9\-_/]{10,}))";
  // Every prefix of kPattern, in its order.
  static constexpr std::array<std::u16string_view, 28> kPrefixes = {
      u"ghp_",    u"gho_",    u"ghs_",    u"github_pat_", u"cfat_",  u"sk-",    u"sk_live_",
      u"sk_test_", u"xoxb-",  u"xoxp-",   u"xoxa-",       u"pypi-",  u"npm_",   u"glpat-",
      u"dckr_pat_", u"dckr_oat_", u"dop_v1_", u"doo_v1_", u"dor_v1_", u"shpat_", u"shpss_",
      u"shpca_",  u"shppa_",  u"hvs.",    u"hvb.",        u"hvr.",   u"AIza",   u"hooks.slack.com/services/"};

  explicit VendorTokenRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 1, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

class ConnectionStringPwdRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"(((?:Password|Pwd|AccountKey|SharedAccessKey)\s*=\s*)([^;"\\]+)(;|$))";

  explicit ConnectionStringPwdRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 4, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
