#pragma once

// What every vendor harness of the registry answers: its id, its program and
// the checks by which the daemon recognises the vendor on this machine.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/binary_probe.h"
#include "core/harness/harness_names.h"

namespace drav {

// The checks of one vendor, in this order; a check that does not apply to
// the vendor is left empty. Every check asks the file system anew when it is
// called: nothing is cached.
struct HarnessSignals {
  // The vendor's program is found by the program probe.
  std::function<bool(const BinaryProbe&)> binary_on_path;
  // The vendor's own user data exists.
  std::function<bool()> install_signal;
  // The vendor's desktop application is installed.
  std::function<bool(const DesktopAppProbe&)> desktop_app;
  // The vendor program carried inside the desktop application.
  std::function<std::optional<std::string>(const DesktopAppProbe&)> desktop_cli;
  // The name of the application that hosts the vendor's program.
  std::function<std::optional<std::string>(const BinaryProbe&, const DesktopAppProbe&)> host_app;
  // Our hooks, plug-in or extension are installed for the vendor.
  std::function<bool()> wired;
  // A further wiring fact that only some vendors report; the registry does
  // not read it.
  std::function<bool()> wiring_gap;
};

class IHarness {
 public:
  virtual ~IHarness() = default;
  virtual HarnessId Id() const = 0;
  // The vendor program's bare name.
  virtual std::string_view CliBinary() const = 0;
  virtual HarnessSignals Signals() const = 0;
  std::string_view VendorId() const { return HarnessNames::VendorId(Id()); }
};

// A check of a program the probe must find under one of `names`.
inline std::function<bool(const BinaryProbe&)> ProgramOnPath(std::vector<std::string> names) {
  return [names = std::move(names)](const BinaryProbe& probe) {
    for (const std::string& name : names) {
      if (probe.Resolve(name)) return true;
    }
    return false;
  };
}
inline std::function<bool(const BinaryProbe&)> ProgramOnPath(std::string_view name) {
  return ProgramOnPath(std::vector<std::string>{std::string(name)});
}

}  // namespace drav
