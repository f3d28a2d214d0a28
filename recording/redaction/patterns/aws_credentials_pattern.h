#pragma once

// The secret lines of an AWS shared credentials or config file
// (`aws_secret_access_key = VALUE`, `aws_session_token = VALUE`), in any
// case and with blanks around the equals sign, which the shell-style
// assignments never have. Only the value is replaced, in its quotes too
// when it is quoted ("...", '...', or \"...\" as a JSON string's text
// holds it).

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

class AwsCredentialsFileRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"(((?<![A-Za-z0-9_])(?:aws_secret_access_key|aws_session_token)[ \t]*=[ \t]*)()"
      R"("[A-Za-z0-9/+=]{16,}"|'[A-Za-z0-9/+=]{16,}'|\\"[A-Za-z0-9/+=]{16,}\\"|[A-Za-z0-9/+=]{16,}))";

  explicit AwsCredentialsFileRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
