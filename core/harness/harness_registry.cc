/*
 * Answers questions about vendors by finding the member for an id and running its checks with the
 * probes held here. Detect, Wired, LaunchCommand and ProgramPath go through ById, which searches
 * by id and lets them give a plain answer for an absent member. Only operator[] goes by position,
 * and it throws instead.
 */
#include "core/harness/harness_registry.h"

#include "core/base/environment_lookup.h"

namespace drav {

namespace {

// A plain function, because EnvironmentLookup is a function pointer and cannot carry state.
std::optional<std::string> ProcessLookup(std::string_view name) { return ProcessEnvironmentLookup().Find(name); }

}  // namespace

HarnessRegistry::HarnessRegistry(std::vector<std::shared_ptr<const IHarness>> members,
                                 std::shared_ptr<const BinaryProbe> binaries, DesktopAppProbe desktop_apps,
                                 UserHome home)
    : members_(std::move(members)),
      binaries_(std::move(binaries)),
      desktop_apps_(std::move(desktop_apps)),
      home_(std::move(home)) {}

HarnessRegistry HarnessRegistry::FromEnvironment(const UserHome& home, std::shared_ptr<const BinaryProbe> binaries) {
  return FromLookup(home, std::move(binaries), &ProcessLookup);
}

const IHarness& HarnessRegistry::operator[](HarnessId id) const {
  // A negative id turns into a huge unsigned value here, so the one upper bound check below
  // rejects it too.
  const auto index = static_cast<size_t>(id);
  if (index >= members_.size() || members_[index] == nullptr) {
    throw std::out_of_range("No such harness in this registry. (Parameter 'id')\nActual value was " +
                            std::to_string(static_cast<int>(id)) + ".");
  }
  return *members_[index];
}

std::vector<HarnessId> HarnessRegistry::Vendors() const {
  std::vector<HarnessId> ids;
  ids.reserve(members_.size());
  for (const auto& member : members_) ids.push_back(member->Id());
  return ids;
}

const IHarness* HarnessRegistry::ById(HarnessId id) const {
  for (const auto& member : members_) {
    if (member->Id() == id) return member.get();
  }
  return nullptr;
}

DetectedAgent HarnessRegistry::Detect(HarnessId id) const {
  const IHarness* member = ById(id);
  if (member == nullptr) return DetectedAgent{};
  DetectedAgent detected;
  detected.binary_found = member->BinaryOnPath(*binaries_);
  detected.install_signal_found = member->InstallSignal();
  detected.desktop_app_found = member->DesktopApp(desktop_apps_);
  detected.host_app = member->HostApp(*binaries_, desktop_apps_);
  return detected;
}

bool HarnessRegistry::Wired(HarnessId id) const {
  const IHarness* member = ById(id);
  return member != nullptr && member->Wired();
}

std::string HarnessRegistry::LaunchCommand(HarnessId id, const std::string& command) const {
  const IHarness* member = ById(id);
  // For a member whose program is "agy", a configured "/opt/agy" differs from the bare name and is
  // returned untouched, without probing.
  if (member == nullptr || command != member->CliBinary()) return command;
  // Returns the bare name and not the path the probe found; ProgramPath is the one that gives the
  // path.
  if (binaries_->Resolve(command)) return command;
  if (std::optional<std::string> carried = member->DesktopCli(desktop_apps_)) return *carried;
  return command;
}

std::optional<std::string> HarnessRegistry::ProgramPath(HarnessId id) const {
  const IHarness* member = ById(id);
  if (member == nullptr) return std::nullopt;
  // An empty path from the probe counts as not found, so the desktop application is still asked.
  if (std::optional<std::string> found = binaries_->Resolve(member->CliBinary()); found && !found->empty()) return found;
  std::optional<std::string> carried = member->DesktopCli(desktop_apps_);
  // An empty carried path also becomes none, so a caller that gets a value gets a non-empty one.
  if (carried && carried->empty()) return std::nullopt;
  return carried;
}

}  // namespace drav
