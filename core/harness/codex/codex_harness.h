#pragma once

// Codex as a member of the harness registry: its program, paths and the
// checks by which the daemon recognises it.

#include <optional>
#include <string>
#include <string_view>

#include "core/harness/codex/codex_paths.h"
#include "core/harness/harness.h"

namespace drav {

class CodexHarness final : public IHarness {
 public:
  static constexpr HarnessId kHarnessId = HarnessId::kCodex;
  static constexpr std::string_view kTypeName = "CodexHarness";
  // The Codex desktop application's bundle identifier, as a folder name.
  static constexpr std::string_view kDesktopBundleId = "com.openai.codex";

  explicit CodexHarness(CodexPaths paths) : paths_(std::move(paths)) {}
  // Over CodexPaths(home, CODEX_HOME).
  static CodexHarness FromEnvironment(const std::string& home, HarnessEnvironment environment);

  HarnessId Id() const override { return kHarnessId; }
  std::string_view CliBinary() const override { return "codex"; }
  bool BinaryOnPath(const BinaryProbe& probe) const override;
  bool InstallSignal() const override;
  bool DesktopApp(const DesktopAppProbe& probe) const override;
  std::optional<std::string> DesktopCli(const DesktopAppProbe& probe) const override;
  bool Wired() const override;
  const CodexPaths& Paths() const { return paths_; }

 private:
  CodexPaths paths_;
};

}  // namespace drav
