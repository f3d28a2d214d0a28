#pragma once

// A registry member whose checks are its program on the search path and its
// desktop application by name where it has one; the rest of its checks find
// nothing.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/harness/harness.h"

namespace drav {

class PlainHarness : public IHarness {
 public:
  HarnessId Id() const override { return id_; }
  std::string_view CliBinary() const override { return HarnessRow(id_).cli_binary; }
  bool BinaryOnPath(const BinaryProbe& probe) const override;
  bool DesktopApp(const DesktopAppProbe& probe) const override;

 protected:
  struct Row {
    bool binary_on_path = true;
    // Names the desktop-app probe looks for; the check finds nothing when
    // empty or when `desktop_app` is false.
    std::vector<std::string> desktop_apps;
    bool desktop_app = false;
  };
  PlainHarness(HarnessId id, Row row) : id_(id), row_(std::move(row)) {}

 private:
  HarnessId id_;
  Row row_;
};

}  // namespace drav
