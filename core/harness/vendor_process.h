#pragma once

// How the daemon starts and ends a vendor's program for one account: the
// account is chosen through the vendor's home variable, and a probe child
// is given a short grace to leave on its own before it is killed.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/harness/claude/claude_paths.h"
#include "core/harness/codex/codex_paths.h"
#include "core/harness/harness_names.h"
#include "core/process/managed_child_process.h"

namespace drav {

// The vendor's home variable for one account: set to the account's
// directory, or removed from the child's environment when the account uses
// the vendor's default directory under the person's home.
struct VendorHomePlan {
  std::map<std::string, std::string> set;
  std::vector<std::string> remove;
  bool operator==(const VendorHomePlan&) const = default;
};

// Account directories are told apart by their physical paths (every
// symbolic link resolved, no trailing separator), with letter case: Linux
// file systems are case-sensitive, so "~/.Claude" is another login than
// "~/.claude".
struct AccountDirectory {
  static bool Same(const std::string& a, const std::string& b);
  // The physical path without a trailing separator.
  static std::string Physical(const std::string& directory);
};

struct VendorHomeVariable {
  // "CLAUDE_CONFIG_DIR", "CODEX_HOME", or none for a vendor without accounts.
  static std::optional<std::string_view> NameOf(HarnessId vendor);
  struct Planned {
    std::string name;
    // None: the vendor's default directory, so the variable must be absent.
    std::optional<std::string> value;
    bool operator==(const Planned&) const = default;
  };
  // None for a vendor without accounts; the directory as given otherwise.
  static std::optional<Planned> Plan(HarnessId vendor, const std::string& directory, const std::string& home);
};

// Where the daemon starts a hosted agent: points the vendor's home variable
// in `environment` at the account's directory, or removes it for the
// default directory and answers its name, which the caller also removes
// from the environment the child inherits from the daemon. An unknown
// vendor id changes nothing.
struct VendorHomeEnv {
  static std::vector<std::string> Apply(std::map<std::string, std::string>& environment, std::string_view vendor_id,
                                        const std::string& directory, const std::string& home);
};

struct VendorProcess {
  static constexpr std::chrono::seconds kShutDownGrace{2};

  static constexpr std::string_view kClaudeHomeVariable = "CLAUDE_CONFIG_DIR";
  static constexpr std::string_view kCodexHomeVariable = "CODEX_HOME";

  // The vendor's home variable = the directory, or removed when the
  // directory is the vendor's default under `home` (VendorHomeVariable).
  static VendorHomePlan PlanHome(HarnessId vendor, const std::string& account_directory, const std::string& home);
  static VendorHomePlan PlanClaudeHome(const std::string& account_directory, const std::string& home) {
    return PlanHome(HarnessId::kClaude, account_directory, home);
  }
  static VendorHomePlan PlanCodexHome(const std::string& account_directory, const std::string& home) {
    return PlanHome(HarnessId::kCodex, account_directory, home);
  }

  // Closes the child's input, waits up to kShutDownGrace for it to exit,
  // and kills its tree when it has not.
  static boost::asio::awaitable<void> ShutDownAsync(ManagedChildProcess& child);
};

// The vendor paths of one account's directory.
struct AccountLayouts {
  // The default layout when the directory is <home>/.claude.
  static ClaudePaths Claude(const std::string& home, const std::string& account_directory);
  // Rooted at the directory, or at <home>/.codex when it is that one.
  static CodexPaths Codex(const std::string& home, const std::string& account_directory);
};

}  // namespace drav
