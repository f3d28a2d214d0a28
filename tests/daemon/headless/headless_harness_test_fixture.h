#pragma once

// The scratch folder of a headless harness test: the stand-in vendor
// programs first in `bin`, a registry over them, and the runner's parts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/config/binary_probe.h"
#include "core/config/profile_resolution.h"
#include "core/fs/headless_run_root.h"
#include "core/harness/harness_registry.h"
#include "core/process/process_runner.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav::testing_support {

class HeadlessHarnessTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fake_.emplace(root_ / "bin", root_);
    binaries_ = std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()});
    registry_ = TestHarnessRegistry(binaries_, (root_ / "home").string());
    runs_.emplace((root_ / "state").string(), "e1");
  }

  std::optional<FakeVendor> fake_;
  std::shared_ptr<const BinaryProbe> binaries_;
  std::shared_ptr<const HarnessRegistry> registry_;
  std::optional<HeadlessRunRoot> runs_;
  ProfileContext profiles_;
  ManualClock clock_;
  boost::asio::io_context io_;
  ProcessRunner runner_;
};

}  // namespace drav::testing_support
