#pragma once

#include <optional>
#include <string>

namespace drav {

// Reads the version text of a program at a path; none when it cannot be
// told. May block.
class ICliVersionReader {
 public:
  virtual ~ICliVersionReader() = default;
  virtual std::optional<std::string> VersionOf(const std::string& program) const = 0;
};

}  // namespace drav
