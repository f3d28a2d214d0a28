#include "core/harness/vendor_harnesses.h"

#include <filesystem>
#include <system_error>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/claude_plugin_settings.h"
#include "core/harness/codex_hooks.h"
#include "core/harness/desktop_cli.h"
#include "core/harness/hooks_json.h"
#include "core/harness/vendor_hooks.h"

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

OpenCodeHarness::OpenCodeHarness(OpenCodePaths paths)
    : PlainHarness(kHarnessId, {.desktop_apps = {"OpenCode.app"}, .desktop_app = true}), paths_(std::move(paths)) {}

HarnessSignals OpenCodeHarness::Signals() const {
  HarnessSignals signals = PlainHarness::Signals();
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.wired = [plugin = paths_.DravPlugin()] { return OwnedFile::IsInstalled(plugin, ".drav-extension-version"); };
  return signals;
}


namespace {

std::function<bool(const DesktopAppProbe&)> DesktopApps(std::vector<std::string> names) {
  return [names = std::move(names)](const DesktopAppProbe& probe) { return probe.Finds(names); };
}


}  // namespace

GeminiHarness GeminiHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return GeminiHarness(GeminiPaths(home, environment("GEMINI_CLI_HOME")));
}

HarnessSignals GeminiHarness::Signals() const {
  HarnessSignals signals;
  signals.binary_on_path = ProgramOnPath("gemini");
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.wired = [settings = paths_.SettingsJson()] { return GeminiHooksInstaller::IsInstalled(settings); };
  return signals;
}

PiHarness PiHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return PiHarness(PiPaths(home, environment("PI_CODING_AGENT_DIR")));
}

// Pi has no desktop application.
HarnessSignals PiHarness::Signals() const {
  HarnessSignals signals;
  signals.binary_on_path = ProgramOnPath("pi");
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.wired = [extension = paths_.DravExtension()] {
    return OwnedFile::IsInstalled(extension, ".drav-extension-version");
  };
  return signals;
}

MistralVibeHarness MistralVibeHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return MistralVibeHarness(MistralVibePaths(home, environment("VIBE_HOME")));
}

HarnessSignals MistralVibeHarness::Signals() const {
  HarnessSignals signals;
  signals.binary_on_path = ProgramOnPath("vibe");
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.wired = [hooks = paths_.HooksToml()] { return MistralVibeHooksInstaller::IsInstalled(hooks); };
  return signals;
}

GrokHarness GrokHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return GrokHarness(GrokPaths(home, environment("GROK_HOME")));
}

HarnessSignals GrokHarness::Signals() const {
  HarnessSignals signals;
  signals.binary_on_path = ProgramOnPath("grok");
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.wired = [hooks = paths_.DravHooksJson()] { return GrokHooksInstaller::IsInstalled(hooks); };
  return signals;
}

CursorHarness CursorHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return CursorHarness(CursorPaths(home, environment("XDG_CONFIG_HOME")));
}

HarnessSignals CursorHarness::Signals() const {
  HarnessSignals signals;
  // Only Cursor's folders and its desktop application count, never a program.
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.desktop_app = DesktopApps({"Cursor.app", "cursor"});
  signals.wired = [hooks = paths_.UserHooksJson()] { return CursorHooksInstaller::IsInstalled(hooks); };
  return signals;
}

MuseHarness MuseHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  auto [saved_config, saved_data] = MuseHookRoots::Read(home);
  auto base = [&](std::string_view variable, const std::optional<std::string>& saved, std::string_view fallback) {
    std::optional<std::string> value = environment(variable);
    if (!IsBlankOrMissing(value)) return *value;
    if (saved) return *saved;
    return std::string(fallback);
  };
  const std::string config_base = base("XDG_CONFIG_HOME", saved_config, JoinPath(home, ".config"));
  const std::string data_base = base("XDG_DATA_HOME", saved_data, JoinPath(JoinPath(home, ".local"), "share"));
  return MuseHarness(MusePaths(config_base, data_base));
}

HarnessSignals MuseHarness::Signals() const {
  HarnessSignals signals;
  signals.binary_on_path = ProgramOnPath("muse");
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.desktop_app = DesktopApps({JoinPath(JoinPath(JoinPath("Muse.app", "Contents"), "Resources"), "hatch")});
  signals.wired = [settings = paths_.SettingsJson()] { return MuseHooksInstaller::IsWired(settings); };
  return signals;
}

KiroHarness KiroHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return KiroHarness(KiroPaths(home, environment("KIRO_HOME")), KiroCrewPaths(home, environment("KIROCREW_HOME")));
}

HarnessSignals KiroHarness::Signals() const {
  HarnessSignals signals;
  signals.binary_on_path = ProgramOnPath(std::vector<std::string>{"kiro-cli", "kiro"});
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.desktop_app = DesktopApps({"Kiro.app", "Kiro CLI.app", "KiroCrew.app", "Kiro", "kiro-cli", "kirocrew-desktop"});
  signals.wired = [agent = paths_.DravAgentJson()] { return KiroHooksInstaller::IsInstalled(agent); };
  signals.wiring_gap = [agent = paths_.DravAgentJson()] { return !IsExistingPath(agent); };
  return signals;
}

CopilotHarness CopilotHarness::FromEnvironment(const std::string& home, HarnessEnvironment environment) {
  return CopilotHarness(CopilotPaths(home, environment("COPILOT_HOME"), environment("XDG_CONFIG_HOME")));
}

HarnessSignals CopilotHarness::Signals() const {
  HarnessSignals signals;
  // Any match counts here, VS Code's shims included.
  signals.binary_on_path = ProgramOnPath("copilot");
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.desktop_app = [harness = *this](const DesktopAppProbe& probe) { return harness.InVsCode(probe); };
  signals.host_app = [harness = *this](const BinaryProbe& binaries,
                                       const DesktopAppProbe& desktop_apps) -> std::optional<std::string> {
    if (ResolveCli(binaries, "copilot")) return std::nullopt;
    if (binaries.Resolve("copilot") || harness.InVsCode(desktop_apps)) return std::string("VS Code");
    return std::nullopt;
  };
  signals.wired = [hooks = paths_.DravHooksJson()] { return CopilotHooksInstaller::IsInstalled(hooks); };
  return signals;
}

std::optional<std::string> CopilotHarness::ResolveCli(const BinaryProbe& probe, std::string_view name) {
  return probe.Resolve(name, &IsVsCodeShim);
}

bool CopilotHarness::InShimFolder(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (EqualsIgnoreAsciiCase(path.substr(start, end - start), "copilot-shim")) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> CopilotHarness::LinkTarget(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path current(path);
  if (!fs::is_symlink(current, error) || error) return std::nullopt;
  for (int hop = 0; hop < 40; ++hop) {
    fs::path target = fs::read_symlink(current, error);
    if (error) return std::nullopt;
    current = target.is_absolute() ? target : current.parent_path() / target;
    if (!fs::is_symlink(current, error)) return current.lexically_normal().string();
    if (error) return std::nullopt;
  }
  return current.lexically_normal().string();
}

std::string CopilotHarness::WithLinksResolved(std::string_view path) {
  std::string absolute = FullPath(path);
  std::string result = IsAbsolutePath(absolute) ? "/" : "";
  size_t start = result.size();
  while (start < absolute.size()) {
    size_t end = absolute.find_first_of("/\\", start);
    if (end == std::string::npos) end = absolute.size();
    if (end > start) {
      result = JoinPath(result.empty() ? std::string_view(".") : std::string_view(result),
                        std::string_view(absolute).substr(start, end - start));
      if (std::optional<std::string> target = LinkTarget(result)) result = *target;
    }
    start = end + 1;
  }
  return result;
}

bool CopilotHarness::IsVsCodeShim(const std::string& path) {
  return InShimFolder(path) || InShimFolder(WithLinksResolved(path));
}

bool CopilotHarness::InVsCode(const DesktopAppProbe& desktop_apps) const {
  if (paths_.HasVsCodeSignIn()) return true;
  static const std::vector<std::string> kChatStorage = {
      JoinPath(JoinPath(JoinPath("Code", "User"), "globalStorage"), "github.copilot-chat"),
      JoinPath(JoinPath(JoinPath("Code - Insiders", "User"), "globalStorage"), "github.copilot-chat")};
  if (desktop_apps.Finds(kChatStorage)) return true;
  // VS Code keeps its storage under the XDG configuration base on Linux.
  for (const std::string& storage : paths_.VsCodeCopilotChatStorageDirs()) {
    if (IsExistingPath(storage)) return true;
  }
  return false;
}

AntigravityHarness::AntigravityHarness(std::shared_ptr<const GeminiHarness> gemini)
    : gemini_(std::move(gemini)), paths_(gemini_->Paths()) {}

AntigravityHarness AntigravityHarness::Over(std::shared_ptr<const GeminiHarness> gemini) {
  return AntigravityHarness(std::move(gemini));
}

HarnessSignals AntigravityHarness::Signals() const {
  HarnessSignals signals;
  signals.binary_on_path = ProgramOnPath(std::vector<std::string>{"agy", "antigravity"});
  signals.install_signal = [paths = paths_] { return paths.HasUserData(); };
  signals.desktop_app = DesktopApps({"Antigravity.app", "Antigravity"});
  signals.wired = [hooks = paths_.GlobalHooksJson()] { return AntigravityHooks::IsInstalled(hooks); };
  return signals;
}

}  // namespace drav
