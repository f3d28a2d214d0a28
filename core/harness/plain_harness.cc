#include "core/harness/plain_harness.h"

namespace drav {

bool PlainHarness::BinaryOnPath(const BinaryProbe& probe) const {
  return row_.binary_on_path && ProgramOnPath(probe, CliBinary());
}

bool PlainHarness::DesktopApp(const DesktopAppProbe& probe) const {
  return row_.desktop_app && !row_.desktop_apps.empty() && probe.Finds(row_.desktop_apps);
}

}  // namespace drav
