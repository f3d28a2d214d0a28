#pragma once

// Removes secrets from a text before it leaves the machine: the same rules
// the transcript recorder applies to its lines (a JSON value is rewritten
// value by value, other text as plain text). The daemon's one implementation
// is the recorder's secret redactor; a text the redactor gives up on comes
// back as a fixed placeholder, never as the original.

#include <string>

namespace drav {

class ILineRedactor {
 public:
  virtual ~ILineRedactor() = default;
  virtual std::string Redact(std::string text) const = 0;
};

}  // namespace drav
