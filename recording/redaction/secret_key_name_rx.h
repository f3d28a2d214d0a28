#pragma once

// The key-name family: whether a JSON property name looks secret. Only ever
// used for existence tests on unescaped names; it has no trigger.

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

class SecretKeyNameRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      "(?:authorization|proxy-authorization|cookie|set-cookie|x-api-key|x-auth-token|x-access-token|"
      "x-amz-security-token|x-amz-signature|x-goog-api-key|api-key|private-token|job-token|deploy-token|"
      "x-vault-token|x-consul-token|x-csrf-token|x-xsrf-token|x-hub-signature(?:-256)?|x-slack-signature|"
      "stripe-signature|x-registry-auth|auth)$|(?:secrets?|tokens?|passwords?|passwd|pwd|api[-_.]?keys?|"
      "private[-_.]?keys?|credentials?|client[-_.]?secrets?|access[-_.]?keys?|auth[-_.]?tokens?)|"
      "^(?-i:[A-Z0-9_]*(?:KEYS?|PASS))$";

  explicit SecretKeyNameRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 1, timeout) {}

  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
