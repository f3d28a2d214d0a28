#pragma once

// Credentials written as an HTTP header (a listed header name, a colon and
// a value), in plain text or in JSON text with plain or escaped quotes. A
// quoted parameter after an equals sign belongs to the value (Digest's
// `response="…"` and the others), so the value runs on past it, up to the
// parameter's unescaped closing quote. A value that only names a secret
// kept elsewhere, after an optional scheme (`Bearer $TOKEN`,
// `f"Bearer {token}"`; NamesReferenceAt), stays.

#include <array>

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

// The header names, in the order they are tried. The key-name family ends
// its first alternative with the same words (and "auth").
inline constexpr std::array<std::string_view, 22> kSecretHeaderNames = {
    "authorization",   "proxy-authorization",  "cookie",           "set-cookie",      "x-api-key",    "x-auth-token",
    "x-access-token",  "x-amz-security-token", "x-amz-signature",  "x-goog-api-key",  "api-key",      "private-token",
    "job-token",       "deploy-token",         "x-vault-token",    "x-consul-token",  "x-csrf-token", "x-xsrf-token",
    "x-hub-signature", "x-slack-signature",    "stripe-signature", "x-registry-auth",
};

class AuthHeaderRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"(((?:authorization|proxy-authorization|cookie|set-cookie|x-api-key|x-auth-token|x-access-token|)"
      R"(x-amz-security-token|x-amz-signature|x-goog-api-key|api-key|private-token|job-token|deploy-token|)"
      R"(x-vault-token|x-consul-token|x-csrf-token|x-xsrf-token|x-hub-signature(?:-256)?|x-slack-signature|)"
      R"(stripe-signature|x-registry-auth))"
      R"((?!(?:\\?")?\s*:\s*(?:\\?")?\s*(?:f(?:\\?"|'))?(?:[A-Za-z]+[ \t]+)?(?:(?:\\?"|')?(?:\$[A-Za-z_{(]|\{\{|\{[A-Za-z_][A-Za-z0-9_.]*\}|`)|os\.environ|(?-i:None)(?![\w.])|[A-Za-z_][A-Za-z0-9_.]*\(["'\\A-Za-z_)])))"
      R"((?:\\?")?\s*:\s*(?:\\?")?\s*))"
      R"re(((?:[^\r\n"\\]|(?<==)"(?:[^"\\\r\n]|\\[^\r\n])*"|(?<==)"[^"\r\n]*"|)re"
      R"re((?<==)\\"(?:[^"\\\r\n]|\\\\\\["\\]|\\\\[^"\\\r\n]|\\[^"\\\r\n])*\\")+))re";

  explicit AuthHeaderRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
