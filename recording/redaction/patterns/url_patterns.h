/*
 * Finds secrets inside URLs, each matcher scanning from one fixed sign (an equals sign or a colon)
 * and reporting the secret itself as group 2.
 */
#pragma once

// Secret query parameters and the password of a URL's user-info part.

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

class UrlQuerySecretRx : public SecretPattern {
 public:
  // Find reads kQueryNames, not this text, so a new name belongs in both, and its last letter in
  // Find's switch.
  static constexpr std::string_view kPattern =
      R"(([?&](?:access_token|refresh_token|id_token|client_secret|signature|sig|x-amz-signature|awsaccesskeyid|)"
      R"(api_key|apikey|api-key|token|password|secret|auth_token|sas)=)([^&\s"\\#]+))";

  explicit UrlQuerySecretRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

class UrlUserinfoRx : public SecretPattern {
 public:
  // The last separator ends the password: for `u:a@b@host/` after the slashes, group 2 is `a@b`,
  // group 3 the second `@`.
  static constexpr std::string_view kPattern =
      R"(((?<![A-Za-z0-9+.\-])(?:[A-Za-z][A-Za-z0-9+.\-]*:(?:\\?/){2}[^:/?#\s"\\@]*:|)"
      R"((?:redis|valkey)[A-Za-z0-9+.\-]*:(?:\\?/){2}))([^\s"\\/?#@]+(?:(?:@|\\u0040))"
      R"((?:[A-Za-z0-9\-._~%!$&'()*+=:]|[,;](?![A-Za-z0-9\-._~%!$&'()*+:]*=))+)*)(@|\\u0040))";

  explicit UrlUserinfoRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 4, timeout) {}
  // If no password follows a user name and colon, only redis and valkey schemes are retried, from
  // right after the slashes.
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
