#pragma once

// Claude Code as a member of the harness registry: its program, paths and
// the checks by which the daemon recognises it.

#include <optional>
#include <string>
#include <string_view>

#include "core/harness/claude/claude_paths.h"
#include "core/harness/harness.h"

namespace drav {

class ClaudeHarness final : public IHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kClaude;
  static constexpr std::string_view kTypeName = "ClaudeHarness";

  explicit ClaudeHarness(ClaudePaths paths) : paths_(std::move(paths)) {}
  // Over ClaudePaths(home, CLAUDE_CONFIG_DIR).
  static ClaudeHarness FromEnvironment(const std::string& home, HarnessEnvironment environment);

  HarnessId Id() const override { return kHarnessId; }
  std::string_view CliBinary() const override { return "claude"; }
  bool BinaryOnPath(const BinaryProbe& probe) const override;
  bool InstallSignal() const override;
  bool DesktopApp(const DesktopAppProbe& probe) const override;
  std::optional<std::string> DesktopCli(const DesktopAppProbe& probe) const override;
  bool Wired() const override;
  const ClaudePaths& Paths() const { return paths_; }

 private:
  ClaudePaths paths_;
};

}  // namespace drav
