#include "core/harness/vendor_process.h"

#include "core/fs/path_text.h"

namespace drav {

namespace {

bool SameDirectory(const std::string& a, const std::string& b) { return FullPath(a) == FullPath(b); }

}  // namespace

VendorHomePlan VendorProcess::PlanHome(std::string_view variable, const std::string& account_directory,
                                       const std::string& default_directory) {
  VendorHomePlan plan;
  if (SameDirectory(account_directory, default_directory)) {
    plan.remove.emplace_back(variable);
  } else {
    plan.set.emplace(std::string(variable), account_directory);
  }
  return plan;
}

VendorHomePlan VendorProcess::PlanClaudeHome(const std::string& account_directory, const std::string& home) {
  return PlanHome(kClaudeHomeVariable, account_directory, ClaudePaths(home, std::nullopt).ConfigDir());
}

VendorHomePlan VendorProcess::PlanCodexHome(const std::string& account_directory, const std::string& home) {
  return PlanHome(kCodexHomeVariable, account_directory, CodexPaths(home, std::nullopt).Root());
}

boost::asio::awaitable<void> VendorProcess::ShutDownAsync(ManagedChildProcess& child) {
  child.CloseInputNow();
  co_await child.WaitForExitAsync(kShutDownGrace);
  if (!child.HasExited()) co_await child.TerminateAsync();
}

ClaudePaths AccountLayouts::Claude(const std::string& home, const std::string& account_directory) {
  const ClaudePaths default_layout(home, std::nullopt);
  if (SameDirectory(account_directory, default_layout.ConfigDir())) return default_layout;
  return ClaudePaths(home, account_directory);
}

CodexPaths AccountLayouts::Codex(const std::string& home, const std::string& account_directory) {
  const CodexPaths default_layout(home, std::nullopt);
  if (SameDirectory(account_directory, default_layout.Root())) return default_layout;
  return CodexPaths(home, account_directory);
}

}  // namespace drav
