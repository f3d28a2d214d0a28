#pragma once

// The registry of the twelve vendor harnesses, in harness order (a member's
// position is its id's value). It holds the program probe and the
// desktop-application probe that the members' checks are given, and answers
// which member has an id or a type, what is detected of a vendor, and which
// program to start for it. Immutable after construction; every check asks the
// file system anew.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/binary_probe.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/user_home.h"
#include "core/harness/harness.h"

namespace drav {

class HarnessRegistry {
 public:
  using EnvironmentLookup = std::optional<std::string> (*)(std::string_view name);

  HarnessRegistry(std::vector<std::shared_ptr<const IHarness>> members, std::shared_ptr<const BinaryProbe> binaries,
                  DesktopAppProbe desktop_apps, UserHome home = {});

  // The twelve members, each reading its home variables from the process
  // environment now.
  static HarnessRegistry FromEnvironment(const UserHome& home, std::shared_ptr<const BinaryProbe> binaries);
  // The same, with the variables read through `lookup`.
  static HarnessRegistry FromLookup(const UserHome& home, std::shared_ptr<const BinaryProbe> binaries,
                                    EnvironmentLookup lookup);

  size_t Count() const { return members_.size(); }
  // The member with that id; std::out_of_range "No such harness in this
  // registry." (argument "id") when there is none.
  const IHarness& operator[](HarnessId id) const;
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  // The ids in registry order.
  std::vector<HarnessId> Vendors() const;
  // The first member with the id; none when there is none.
  const IHarness* ById(HarnessId id) const;
  // The member at T's id, which must be a T; std::logic_error
  // "Harness <member> in this registry is not a <T>." otherwise.
  template <class T>
  const T& Of() const {
    const IHarness* member = ById(T::kHarnessId);
    if (const T* typed = dynamic_cast<const T*>(member)) return *typed;
    throw std::logic_error("Harness " + std::string(HarnessRow(T::kHarnessId).enum_name) +
                           " in this registry is not a " + std::string(T::kTypeName) + ".");
  }

  // What the member's checks find now; an id without a member finds nothing.
  DetectedAgent Detect(HarnessId id) const;
  // Our hooks, plug-in or extension are installed for the vendor; false
  // without a member or when the vendor has no such check.
  bool Wired(HarnessId id) const;
  // The program to start for the configured `command`: an override or any
  // name other than the member's program unchanged; the bare program when
  // the probe finds it; else the program the desktop app carries; else
  // `command` unchanged.
  std::string LaunchCommand(HarnessId id, const std::string& command) const;
  // The full path of the member's program as the probe finds it, else the
  // program the desktop app carries; none when neither is found.
  std::optional<std::string> ProgramPath(HarnessId id) const;

  const BinaryProbe& Binaries() const { return *binaries_; }
  const DesktopAppProbe& DesktopApps() const { return desktop_apps_; }
  // The user's home the members' locations were built from.
  const UserHome& Home() const { return home_; }

 private:
  std::vector<std::shared_ptr<const IHarness>> members_;
  std::shared_ptr<const BinaryProbe> binaries_;
  DesktopAppProbe desktop_apps_;
  UserHome home_;
};

}  // namespace drav
