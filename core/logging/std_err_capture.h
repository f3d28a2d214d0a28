#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drav {

// Points the process's standard output and standard error at one file, so
// that start-up notes, crash output and whatever libraries print land where
// the person can read them. Used once, at start, before other threads run.
class StdErrCapture {
 public:
  // The `--stderr-file` value, or none when it is absent, empty or blank.
  static std::optional<std::string> ResolveTarget(std::optional<std::string_view> value);

  // Creates the missing directories above `path` (owner-only), opens the file
  // for appending (mode 0600 when created) and duplicates it onto descriptors
  // 1 and 2. True only when both duplications succeeded. The file stays open
  // for the life of the process.
  static bool Apply(const std::string& path);
};

}  // namespace drav
