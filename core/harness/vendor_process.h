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

#include "core/harness/claude_paths.h"
#include "core/harness/codex_paths.h"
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

struct VendorProcess {
  static constexpr std::chrono::seconds kShutDownGrace{2};

  static constexpr std::string_view kClaudeHomeVariable = "CLAUDE_CONFIG_DIR";
  static constexpr std::string_view kCodexHomeVariable = "CODEX_HOME";

  // `variable` = the directory, or removed when the directory is
  // `default_directory` (both compared as absolute paths, "." and ".."
  // folded).
  static VendorHomePlan PlanHome(std::string_view variable, const std::string& account_directory,
                                 const std::string& default_directory);
  // Against <home>/.claude and <home>/.codex.
  static VendorHomePlan PlanClaudeHome(const std::string& account_directory, const std::string& home);
  static VendorHomePlan PlanCodexHome(const std::string& account_directory, const std::string& home);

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
