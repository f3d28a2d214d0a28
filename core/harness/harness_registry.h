#pragma once

// The registry of the twelve vendor harnesses, in harness order. It holds
// the program lookup and the desktop-application lookup that the harnesses'
// checks are given, and knows each account vendor's configuration home.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/binary_probe.h"
#include "core/harness/harness_names.h"
#include "core/fs/user_home.h"

namespace drav {

// One registered vendor harness. Later work hangs the vendor's detection
// signals and launch knowledge off this record.
struct RegisteredHarness {
  HarnessId id = HarnessId::kClaude;
  std::string vendor_id;
  std::string program;  // the program name looked up on the search path
  // The vendor's configuration home (Claude Code and Codex only).
  std::optional<std::string> config_home;

  bool operator==(const RegisteredHarness&) const = default;
};

class HarnessRegistry {
 public:
  using EnvironmentLookup = std::optional<std::string> (*)(std::string_view name);

  HarnessRegistry(std::vector<RegisteredHarness> harnesses, std::shared_ptr<const BinaryProbe> binaries,
                  DesktopAppProbe desktop_apps, UserHome home = {});

  // The twelve harnesses. Claude Code's home is CLAUDE_CONFIG_DIR, else
  // <home>/.claude; Codex's is CODEX_HOME, else <home>/.codex.
  static HarnessRegistry FromEnvironment(const UserHome& home, std::shared_ptr<const BinaryProbe> binaries);
  // The same, with the two home variables read through `lookup`.
  static HarnessRegistry FromLookup(const UserHome& home, std::shared_ptr<const BinaryProbe> binaries,
                                    EnvironmentLookup lookup);

  const std::vector<RegisteredHarness>& Harnesses() const { return harnesses_; }
  // The harness ids in registry order.
  std::vector<HarnessId> Vendors() const;
  // None when the registry does not hold `id`.
  const RegisteredHarness* ById(HarnessId id) const;
  // Fails with std::logic_error naming the harness when it is absent.
  const RegisteredHarness& Of(HarnessId id) const;

  const BinaryProbe& Binaries() const { return *binaries_; }
  const DesktopAppProbe& DesktopApps() const { return desktop_apps_; }
  // The user's home the harnesses' locations were built from.
  const UserHome& Home() const { return home_; }

 private:
  std::vector<RegisteredHarness> harnesses_;
  std::shared_ptr<const BinaryProbe> binaries_;
  DesktopAppProbe desktop_apps_;
  UserHome home_;
};

}  // namespace drav
