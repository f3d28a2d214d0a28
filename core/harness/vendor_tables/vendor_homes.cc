/*
 * Finds the config folder Claude or Codex would use by default under a given home, lets
 * VendorHomeVariable::Over weigh it against the account's directory, and carries the resulting
 * plan out on an environment map.
 */
#include "core/harness/vendor_tables/vendor_homes.h"

#include "core/harness/claude/claude_paths.h"
#include "core/harness/codex/codex_paths.h"

namespace drav {

namespace {

struct VendorHome {
  std::string_view variable;
  std::string default_directory;
};

// The paths objects are built with no override, so the default follows from `home` alone. A vendor
// with a home variable but no branch here still gets none, and Plan and Apply then leave it alone.
std::optional<VendorHome> HomeOf(HarnessId vendor, const std::string& home) {
  const std::optional<std::string_view> variable = HarnessOverrides::HomeEnvVar(vendor);
  if (!variable) return std::nullopt;
  if (vendor == HarnessId::kClaude) return VendorHome{*variable, ClaudePaths(home, std::nullopt).ConfigDir()};
  if (vendor == HarnessId::kCodex) return VendorHome{*variable, CodexPaths(home, std::nullopt).Root()};
  return std::nullopt;
}

}  // namespace

std::optional<VendorHomeVariable::Planned> VendorHomeEnv::Plan(HarnessId vendor, const std::string& directory,
                                                               const std::string& home) {
  const std::optional<VendorHome> vendor_home = HomeOf(vendor, home);
  if (!vendor_home) return std::nullopt;
  return VendorHomeVariable::Over(vendor_home->variable, directory, vendor_home->default_directory);
}

std::vector<std::string> VendorHomeEnv::Apply(std::map<std::string, std::string>& environment,
                                              std::string_view vendor_id, const std::string& directory,
                                              const std::string& home) {
  const std::optional<HarnessId> vendor = HarnessNames::From(vendor_id);
  if (!vendor) return {};
  std::optional<VendorHomeVariable::Planned> plan = Plan(*vendor, directory, home);
  if (!plan) return {};
  // A plan with a value sets the variable and answers an empty list; one without a value goes on
  // to the erase.
  if (plan->value) {
    environment[plan->name] = std::move(*plan->value);
    return {};
  }
  environment.erase(plan->name);
  return {plan->name};
}

}  // namespace drav
