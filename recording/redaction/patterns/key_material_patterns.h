#pragma once

// Private-key blocks, access-key identifiers, vendor tokens and
// connection-string passwords: the first three value families and the last.

#include <array>

#include "recording/redaction/patterns/pattern_engine.h"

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
// `start`, with the text before it visible to the look-behinds of "sk-",
// "AIza" and the later prefixes. A Slack webhook's token is the rest of its
// path, slashes included. The later prefixes are short or read like words
// ("hf_", "r8_", "eyJ"), so they stand apart from the word before them and
// take longer bodies: alphanumerics only, or the three dot-separated parts
// of a JSON web token (header and claims each begin "eyJ") and of a
// SendGrid key.
class VendorTokenRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"(\G(?:(?:ghp_|gho_|ghs_|github_pat_|cfat_|(?<![A-Za-z0-9])sk-(?:proj-|live_|test_)?|sk_live_|sk_test_|)"
      R"(xoxb-|xoxp-|xoxa-|pypi-|npm_|glpat-|dckr_pat_|dckr_oat_|dop_v1_|doo_v1_|dor_v1_|shpat_|shpss_|shpca_|)"
      R"(shppa_|hvs\.|hvb\.|hvr\.|(?<![A-Za-z0-9])AIza)[A-Za-z0-9\-_]{10,}|hooks\.slack\.com/services/[A-Za-z0-9\-_/]{10,}|)"
      R"((?<![A-Za-z0-9_])(?:(?:hf_|rk_live_|whsec_|gsk_|lin_api_|pplx-|r8_)[A-Za-z0-9]{20,}|)"
      R"((?:glrt-|sq0atp-|ya29\.)[A-Za-z0-9\-_]{20,}|xapp-[0-9]-[A-Za-z0-9\-]{20,}|)"
      R"(eyJ[A-Za-z0-9\-_]{8,}\.eyJ[A-Za-z0-9\-_]{8,}\.[A-Za-z0-9\-_]{8,}|SG\.[A-Za-z0-9\-_]{16,}\.[A-Za-z0-9\-_]{16,})))";

  // What follows a prefix.
  enum class Body : uint8_t {
    kToken,     // [A-Za-z0-9\-_]{10,}
    kPath,      // [A-Za-z0-9\-_/]{10,}
    kAlnum20,   // [A-Za-z0-9]{20,}
    kToken20,   // [A-Za-z0-9\-_]{20,}
    kSlackApp,  // [0-9]-[A-Za-z0-9\-]{20,}
    kJwt,       // [A-Za-z0-9\-_]{8,}\.eyJ[A-Za-z0-9\-_]{8,}\.[A-Za-z0-9\-_]{8,}
    kSendGrid,  // [A-Za-z0-9\-_]{16,}\.[A-Za-z0-9\-_]{16,}
  };
  // Which units may not stand before a prefix.
  enum class Guard : uint8_t { kNone, kAlnum, kWord };
  struct Shape {
    std::u16string_view prefix;
    Guard guard;
    Body body;
  };
  // Every prefix of kPattern, in its order.
  static constexpr std::array<Shape, 41> kShapes = {{
      {u"ghp_", Guard::kNone, Body::kToken},       {u"gho_", Guard::kNone, Body::kToken},
      {u"ghs_", Guard::kNone, Body::kToken},       {u"github_pat_", Guard::kNone, Body::kToken},
      {u"cfat_", Guard::kNone, Body::kToken},      {u"sk-", Guard::kAlnum, Body::kToken},
      {u"sk_live_", Guard::kNone, Body::kToken},   {u"sk_test_", Guard::kNone, Body::kToken},
      {u"xoxb-", Guard::kNone, Body::kToken},      {u"xoxp-", Guard::kNone, Body::kToken},
      {u"xoxa-", Guard::kNone, Body::kToken},      {u"pypi-", Guard::kNone, Body::kToken},
      {u"npm_", Guard::kNone, Body::kToken},       {u"glpat-", Guard::kNone, Body::kToken},
      {u"dckr_pat_", Guard::kNone, Body::kToken},  {u"dckr_oat_", Guard::kNone, Body::kToken},
      {u"dop_v1_", Guard::kNone, Body::kToken},    {u"doo_v1_", Guard::kNone, Body::kToken},
      {u"dor_v1_", Guard::kNone, Body::kToken},    {u"shpat_", Guard::kNone, Body::kToken},
      {u"shpss_", Guard::kNone, Body::kToken},     {u"shpca_", Guard::kNone, Body::kToken},
      {u"shppa_", Guard::kNone, Body::kToken},     {u"hvs.", Guard::kNone, Body::kToken},
      {u"hvb.", Guard::kNone, Body::kToken},       {u"hvr.", Guard::kNone, Body::kToken},
      {u"AIza", Guard::kAlnum, Body::kToken},      {u"hooks.slack.com/services/", Guard::kNone, Body::kPath},
      {u"hf_", Guard::kWord, Body::kAlnum20},      {u"rk_live_", Guard::kWord, Body::kAlnum20},
      {u"whsec_", Guard::kWord, Body::kAlnum20},   {u"gsk_", Guard::kWord, Body::kAlnum20},
      {u"lin_api_", Guard::kWord, Body::kAlnum20}, {u"pplx-", Guard::kWord, Body::kAlnum20},
      {u"r8_", Guard::kWord, Body::kAlnum20},      {u"glrt-", Guard::kWord, Body::kToken20},
      {u"sq0atp-", Guard::kWord, Body::kToken20},  {u"ya29.", Guard::kWord, Body::kToken20},
      {u"xapp-", Guard::kWord, Body::kSlackApp},   {u"eyJ", Guard::kWord, Body::kJwt},
      {u"SG.", Guard::kWord, Body::kSendGrid},
  }};

  // The shortest token: "sk-" and ten units.
  static constexpr size_t kShortest = 13;

  explicit VendorTokenRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 1, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

class ConnectionStringPwdRx : public SecretPattern {
 public:
  // `==` is a comparison, and a value that refers to a secret kept
  // elsewhere stays (NamesReferenceAt).
  static constexpr std::string_view kPattern =
      R"(((?:Password|Pwd|AccountKey|SharedAccessKey)\s*=(?!=)\s*))"
      R"((?!\s*(?:(?:\\?"|')?(?:\$[A-Za-z_{(]|\{\{|\{[A-Za-z_][A-Za-z0-9_.]*\}|`)|os\.environ|(?-i:None)(?![\w.])|[A-Za-z_][A-Za-z0-9_.]*\(["'\\A-Za-z_)])))"
      R"(("(?:[^"\\\n]|\\[^\n])+"|'(?:[^'\\\n]|\\+[^\\\n])+'|)"
      R"(\\"(?:[^"\\\n]|\\\\\\["\\]|\\\\[^"\\\n]|\\[^"\\\n])+\\"|)"
      R"("[^"\n]+"|'[^'\n]+'|\\"(?:[^"\\\n]|\\[^"\n])+\\"|[^;"\\]+)(;|$))";

  explicit ConnectionStringPwdRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 4, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
