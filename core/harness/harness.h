#pragma once

// What every vendor harness of the registry answers: its id, its program and
// the checks by which the daemon recognises the vendor on this machine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/binary_probe.h"
#include "core/contracts/vendor_facts.h"

namespace drav {

// Reads a process environment variable; none when unset.
using HarnessEnvironment = std::optional<std::string> (*)(std::string_view name);

// A vendor harness. Its checks ask the file system anew at every call:
// nothing is cached. A check that does not apply to the vendor keeps the
// base answer, which finds nothing.
class IHarness {
 public:
  virtual ~IHarness() = default;
  virtual HarnessId Id() const = 0;
  // The vendor program's bare name.
  virtual std::string_view CliBinary() const = 0;
  std::string_view VendorId() const { return HarnessNames::VendorId(Id()); }

  // The vendor's program is found by the program probe; false for a vendor
  // with no program check.
  virtual bool BinaryOnPath(const BinaryProbe& /*probe*/) const { return false; }
  // The vendor's own user data exists.
  virtual bool InstallSignal() const { return false; }
  // The vendor's desktop application is installed.
  virtual bool DesktopApp(const DesktopAppProbe& /*probe*/) const { return false; }
  // The vendor program carried inside the desktop application.
  virtual std::optional<std::string> DesktopCli(const DesktopAppProbe& /*probe*/) const { return std::nullopt; }
  // The name of the application that hosts the vendor's program.
  virtual std::optional<std::string> HostApp(const BinaryProbe& /*binaries*/,
                                             const DesktopAppProbe& /*desktop_apps*/) const {
    return std::nullopt;
  }
  // Our hooks, plug-in or extension are installed for the vendor.
  virtual bool Wired() const { return false; }
  // A further wiring fact that only some vendors report; the registry does
  // not read it.
  virtual bool WiringGap() const { return false; }
};

// The probe finds a program under one of `names`.
inline bool ProgramOnPath(const BinaryProbe& probe, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (probe.Resolve(name)) return true;
  }
  return false;
}
inline bool ProgramOnPath(const BinaryProbe& probe, std::string_view name) { return probe.Resolve(name).has_value(); }

}  // namespace drav
