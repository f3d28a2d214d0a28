#include "core/harness/vendor_process.h"

#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"

namespace drav {

namespace {

bool SameDirectory(const std::string& a, const std::string& b) { return AccountDirectory::Same(a, b); }

std::optional<std::string> DefaultDirectoryOf(HarnessId vendor, const std::string& home) {
  if (vendor == HarnessId::kClaude) return ClaudePaths(home, std::nullopt).ConfigDir();
  if (vendor == HarnessId::kCodex) return CodexPaths(home, std::nullopt).Root();
  return std::nullopt;
}

}  // namespace

std::string AccountDirectory::Physical(const std::string& directory) {
  std::string physical = PhysicalPath::Of(directory);
  while (physical.size() > 1 && physical.back() == '/') physical.pop_back();
  return physical;
}

bool AccountDirectory::Same(const std::string& a, const std::string& b) { return Physical(a) == Physical(b); }

std::optional<std::string_view> VendorHomeVariable::NameOf(HarnessId vendor) {
  if (vendor == HarnessId::kClaude) return VendorProcess::kClaudeHomeVariable;
  if (vendor == HarnessId::kCodex) return VendorProcess::kCodexHomeVariable;
  return std::nullopt;
}

std::optional<VendorHomeVariable::Planned> VendorHomeVariable::Plan(HarnessId vendor, const std::string& directory,
                                                                    const std::string& home) {
  const std::optional<std::string_view> name = NameOf(vendor);
  const std::optional<std::string> default_directory = DefaultDirectoryOf(vendor, home);
  if (!name || !default_directory) return std::nullopt;
  if (AccountDirectory::Same(directory, *default_directory)) return Planned{std::string(*name), std::nullopt};
  return Planned{std::string(*name), directory};
}

std::vector<std::string> VendorHomeEnv::Apply(std::map<std::string, std::string>& environment,
                                              std::string_view vendor_id, const std::string& directory,
                                              const std::string& home) {
  const std::optional<HarnessId> vendor = HarnessNames::From(vendor_id);
  if (!vendor) return {};
  std::optional<VendorHomeVariable::Planned> plan = VendorHomeVariable::Plan(*vendor, directory, home);
  if (!plan) return {};
  if (plan->value) {
    environment[plan->name] = std::move(*plan->value);
    return {};
  }
  environment.erase(plan->name);
  return {plan->name};
}

VendorHomePlan VendorProcess::PlanHome(HarnessId vendor, const std::string& account_directory,
                                       const std::string& home) {
  VendorHomePlan plan;
  std::optional<VendorHomeVariable::Planned> planned = VendorHomeVariable::Plan(vendor, account_directory, home);
  if (!planned) return plan;
  if (planned->value) {
    plan.set.emplace(planned->name, std::move(*planned->value));
  } else {
    plan.remove.push_back(planned->name);
  }
  return plan;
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
