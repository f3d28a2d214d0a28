#pragma once

// Which transport Codex agents are hosted with, as chosen at one moment: the
// profile's "codex-app-server" switch (or the daemon's app-server default)
// joined with a probe of the installed Codex version against the app-server
// floor. Resolutions are immutable; a newer one carries a higher generation.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/config/experimental_settings.h"

namespace drav {

// The installed Codex version text, or none; may block while it probes.
class ICodexVersionSource {
 public:
  virtual ~ICodexVersionSource() = default;
  virtual std::optional<std::string> InstalledVersion() const = 0;
};

struct CodexTransportResolution {
  // Commit number: start-up commits 1, every later commit the current plus 1;
  // the initial resolution, before any commit, is generation 0.
  int64_t generation = 0;
  // experimental.json holds "codex-app-server": true for the profile.
  bool switch_on = false;
  // The version the probe read; none when it was not run or read nothing.
  std::optional<std::string> cli_version;
  // App-server is the daemon's Codex transport.
  bool active = false;
  // Why an enabled switch (or default) is not active.
  std::optional<std::string> inactive_reason;
  // The daemon's app-server default applies: experimental.json has no
  // "codex-app-server" entry at all.
  bool by_default = false;

  // "app-server" when active, else "pty".
  std::string_view InteractiveTransport() const;
  // "codex-appserver-unattended-v2" when active, else "codex-unattended-v1".
  std::string_view LauncherPolicyVersion() const;
  // The version was probed.
  bool Probed() const { return switch_on || by_default; }
  // Equal in everything but the generation.
  bool SameStateAs(const CodexTransportResolution& other) const;

  bool operator==(const CodexTransportResolution&) const = default;

  using SettingsReader = std::function<ExperimentalSettingsRead()>;
  // The installed Codex version text, or none; may block while it probes.
  using VersionProvider = std::function<std::optional<std::string>()>;
  // Given the problem of an unreadable experimental.json, the resolution to
  // use instead.
  using UnreadableHandler = std::function<CodexTransportResolution(const std::string& problem)>;

  struct Switch {
    bool switch_on = false;
    bool by_default = false;
    bool operator==(const Switch&) const = default;
  };

  static constexpr std::string_view kUnreadableProblem = "experimental.json could not be read";
  static constexpr int kMaxReadAttempts = 5;

  // Probes the version only when the switch or the default asks for
  // app-server.
  static CodexTransportResolution Resolve(int64_t generation, bool switch_on, const VersionProvider& version,
                                          bool by_default);
  // The switch as `read` gives it; an explicit false also clears the default.
  static Switch SwitchOf(const ExperimentalSettingsRead& read, bool by_default);
  // Reads the settings, resolves, and reads the settings again after the
  // probe; a switch that changed meanwhile is resolved again, up to 5
  // attempts in all (the last attempt's result stands). An unreadable read
  // gives the handler's answer.
  static CodexTransportResolution Read(int64_t generation, const SettingsReader& settings,
                                       const VersionProvider& version, const UnreadableHandler& unreadable,
                                       bool by_default);
};

// "CodexTransportResolution { Generation = 1, SwitchOn = True, ... }": the
// six stored members, then InteractiveTransport, LauncherPolicyVersion and
// Probed.
std::ostream& operator<<(std::ostream& out, const CodexTransportResolution& resolution);

}  // namespace drav
