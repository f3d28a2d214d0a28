#include "core/harness/vendor_harnesses.h"

#include "core/harness/claude_plugin_settings.h"
#include "core/harness/codex_hooks.h"
#include "core/harness/desktop_cli.h"

namespace drav {

ClaudeHarness ClaudeHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return ClaudeHarness(ClaudePaths(home, environment("CLAUDE_CONFIG_DIR")));
}

HarnessSignals ClaudeHarness::Signals() const {
  HarnessSignals signals;
  signals.binary_on_path = ProgramOnPath(CliBinary());
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.desktop_app = [](const DesktopAppProbe& probe) {
    return probe.Finds({"Claude.app", "Claude/claude-code", "AnthropicClaude"});
  };
  signals.desktop_cli = [](const DesktopAppProbe& probe) { return ClaudeDesktopCli::Find(probe); };
  signals.wired = [settings = paths_.UserSettings()] { return ClaudePluginInstaller::IsPluginEnabled(settings); };
  return signals;
}

CodexHarness CodexHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return CodexHarness(CodexPaths(home, environment("CODEX_HOME")));
}

HarnessSignals CodexHarness::Signals() const {
  HarnessSignals signals;
  signals.binary_on_path = ProgramOnPath(CliBinary());
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.desktop_app = [](const DesktopAppProbe& probe) {
    return probe.Finds({"Codex.app", std::string(CodexDesktopCli::kBundleRelative), "Codex",
                        std::string(kDesktopBundleId)});
  };
  signals.desktop_cli = [](const DesktopAppProbe& probe) { return CodexDesktopCli::Find(probe); };
  signals.wired = [hooks = paths_.UserHooksJson()] { return CodexHooksInstaller::ReferencesDravHook(hooks); };
  return signals;
}

HarnessSignals PlainHarness::Signals() const {
  HarnessSignals signals;
  if (row_.binary_on_path) signals.binary_on_path = ProgramOnPath(CliBinary());
  signals.install_signal = [] { return false; };
  if (row_.desktop_app) {
    signals.desktop_app = [names = row_.desktop_apps](const DesktopAppProbe& probe) {
      return !names.empty() && probe.Finds(names);
    };
  }
  if (row_.host_app) signals.host_app = [](const BinaryProbe&, const DesktopAppProbe&) { return std::optional<std::string>(); };
  signals.wired = [] { return false; };
  if (row_.wiring_gap) signals.wiring_gap = [] { return false; };
  return signals;
}

CursorHarness::CursorHarness(CursorPaths paths)
    : PlainHarness(kHarnessId, {.binary_on_path = false, .desktop_app = true}), paths_(std::move(paths)) {}

OpenCodeHarness::OpenCodeHarness(OpenCodePaths paths)
    : PlainHarness(kHarnessId, {.desktop_apps = {"OpenCode.app"}, .desktop_app = true}), paths_(std::move(paths)) {}

CopilotHarness::CopilotHarness() : PlainHarness(kHarnessId, {.desktop_app = true, .host_app = "VS Code"}) {}
GeminiHarness::GeminiHarness() : PlainHarness(kHarnessId, {}) {}
KiroHarness::KiroHarness() : PlainHarness(kHarnessId, {.desktop_app = true, .wiring_gap = true}) {}
PiHarness::PiHarness() : PlainHarness(kHarnessId, {}) {}
MistralVibeHarness::MistralVibeHarness() : PlainHarness(kHarnessId, {}) {}
GrokHarness::GrokHarness() : PlainHarness(kHarnessId, {}) {}
MuseHarness::MuseHarness() : PlainHarness(kHarnessId, {.desktop_app = true}) {}

AntigravityHarness::AntigravityHarness(std::shared_ptr<const GeminiHarness> gemini)
    : PlainHarness(kHarnessId, {.desktop_app = true}), gemini_(std::move(gemini)) {}

AntigravityHarness AntigravityHarness::Over(std::shared_ptr<const GeminiHarness> gemini) {
  return AntigravityHarness(std::move(gemini));
}

}  // namespace drav
