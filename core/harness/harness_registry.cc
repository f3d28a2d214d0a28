#include "core/harness/harness_registry.h"

#include <cstdlib>
#include <stdexcept>

namespace drav {

namespace {

std::optional<std::string> ProcessLookup(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The variable's value when set and not empty, else <home>/<leaf>.
std::string VendorHome(const UserHome& home, const std::optional<std::string>& variable, std::string_view leaf) {
  if (variable && !variable->empty()) return *variable;
  std::string path = home.path;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(leaf);
  return path;
}

}  // namespace

HarnessRegistry::HarnessRegistry(std::vector<RegisteredHarness> harnesses, std::shared_ptr<const BinaryProbe> binaries,
                                 DesktopAppProbe desktop_apps, UserHome home)
    : harnesses_(std::move(harnesses)),
      binaries_(std::move(binaries)),
      desktop_apps_(std::move(desktop_apps)),
      home_(std::move(home)) {}

HarnessRegistry HarnessRegistry::FromEnvironment(const UserHome& home, std::shared_ptr<const BinaryProbe> binaries) {
  return FromLookup(home, std::move(binaries), &ProcessLookup);
}

HarnessRegistry HarnessRegistry::FromLookup(const UserHome& home, std::shared_ptr<const BinaryProbe> binaries,
                                            EnvironmentLookup lookup) {
  std::vector<RegisteredHarness> harnesses;
  harnesses.reserve(kHarnessNameRows.size());
  for (const HarnessNameRow& row : kHarnessNameRows) {
    RegisteredHarness harness{row.id, std::string(row.vendor_id), std::string(row.default_program), std::nullopt};
    if (row.id == HarnessId::kClaude) harness.config_home = VendorHome(home, lookup("CLAUDE_CONFIG_DIR"), ".claude");
    if (row.id == HarnessId::kCodex) harness.config_home = VendorHome(home, lookup("CODEX_HOME"), ".codex");
    harnesses.push_back(std::move(harness));
  }
  return HarnessRegistry(std::move(harnesses), std::move(binaries), DesktopAppProbe::FromEnvironment(home.path), home);
}

std::vector<HarnessId> HarnessRegistry::Vendors() const {
  std::vector<HarnessId> ids;
  ids.reserve(harnesses_.size());
  for (const RegisteredHarness& harness : harnesses_) ids.push_back(harness.id);
  return ids;
}

const RegisteredHarness* HarnessRegistry::ById(HarnessId id) const {
  for (const RegisteredHarness& harness : harnesses_) {
    if (harness.id == id) return &harness;
  }
  return nullptr;
}

const RegisteredHarness& HarnessRegistry::Of(HarnessId id) const {
  if (const RegisteredHarness* harness = ById(id)) return *harness;
  throw std::logic_error("harness " + std::string(HarnessRow(id).enum_name) + " is not registered");
}

}  // namespace drav
