/*
 * Answers the registry's questions about Codex by passing each to a helper: the paths object, a
 * probe or the hooks installer.
 */
#include "core/harness/codex/codex_harness.h"

#include "core/harness/codex/codex_hooks.h"
#include "core/harness/desktop_cli.h"

namespace drav {

CodexHarness CodexHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  // CODEX_HOME is looked up once, here; the object keeps the resulting paths.
  return CodexHarness(CodexPaths(home, environment("CODEX_HOME")));
}

bool CodexHarness::BinaryOnPath(const BinaryProbe& probe) const { return ProgramOnPath(probe, CliBinary()); }

bool CodexHarness::InstallSignal() const { return paths_.HasUserData(); }

bool CodexHarness::DesktopApp(const DesktopAppProbe& probe) const {
  return probe.Finds(
      {"Codex.app", std::string(CodexDesktopCli::kBundleRelative), "Codex", std::string(kDesktopBundleId)});
}

std::optional<std::string> CodexHarness::DesktopCli(const DesktopAppProbe& probe) const {
  return CodexDesktopCli::Find(probe);
}

// One group of ours under any event is enough; whether all required events are covered is not
// checked here.
bool CodexHarness::Wired() const { return CodexHooksInstaller::ReferencesDravHook(paths_.UserHooksJson()); }

}  // namespace drav
