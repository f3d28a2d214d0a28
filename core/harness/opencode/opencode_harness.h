#pragma once

// OpenCode as a member of the harness registry: its program, its desktop
// application, its folders and the plug-in by which the daemon sees it
// wired.

#include <string_view>

#include "core/harness/opencode/opencode_paths.h"
#include "core/harness/plain_harness.h"

namespace drav {

class OpenCodeHarness final : public PlainHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kOpenCode;
  static constexpr std::string_view kTypeName = "OpenCodeHarness";
  explicit OpenCodeHarness(OpenCodePaths paths);
  // Over the plain checks: OpenCode's user data is its install signal and
  // the daemon's plug-in its wiring.
  bool InstallSignal() const override;
  bool Wired() const override;
  const OpenCodePaths& Paths() const { return paths_; }

 private:
  OpenCodePaths paths_;
};

}  // namespace drav
