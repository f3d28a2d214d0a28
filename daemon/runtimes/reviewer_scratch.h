#pragma once

// Deletes the scratch directories earlier reviews left under a reviewer
// root (the reviewer homes of Pi, OpenCode, Kiro and Antigravity).

#include <functional>
#include <string>
#include <string_view>

#include "core/logging/log.h"

namespace drav {

class ReviewerScratch {
 public:
  static constexpr LogMessage kLogSweepSkipped{1482734921, LogLevel::kWarning, "LogSweepSkipped",
                                               "Could not enumerate the {Kind} root {Root}; skipping the sweep"};

  // Calls `remove` with the full path of each directory under `root` whose
  // name starts with `prefix` and not with `excluded_prefix` (the review
  // running now). A missing root is nothing to sweep; one that cannot be
  // listed is logged and left. What `remove` does on failure is its own.
  static void SweepStale(const std::string& root, std::string_view prefix, std::string_view excluded_prefix,
                         std::string_view kind, const Logger& logger,
                         const std::function<void(const std::string& path)>& remove);
};

}  // namespace drav
