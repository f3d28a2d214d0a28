#pragma once

// The line redactor of the approval policy's wire forms, over the secret
// redactor of transcript lines.

#include <string>
#include <string_view>

#include "core/policy/line_redactor.h"

namespace drav {

class SecretLineRedactor final : public ILineRedactor {
 public:
  // What a text the redactor gave up on (too long, too slow) becomes.
  static constexpr std::string_view kLostText = "[REDACTED]";

  std::string Redact(std::string text) const override;
};

}  // namespace drav
