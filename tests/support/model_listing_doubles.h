#pragma once

// The model listings of a test's ACP runtime factories: the real listing
// probe over the vendors' lists under the test's home, whose follow-ups
// (a stuck listing that ended) are counted, not acted on.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/harness/harness_registry.h"
#include "tests/support/harness_registry_fixture.h"
#include "core/process/process_runner.h"
#include "daemon/host/acp_runtime_factories.h"

namespace drav::testing_support {

class CountedModelProbeFollowUps final : public IModelProbeFollowUp {
 public:
  void ProbeAgain(const std::string& vendor) override { ++asked[vendor]; }
  std::map<std::string, int> asked;
};

class TestModelListing {
 public:
  // Mistral Vibe's probe runs on `executor`.
  TestModelListing(boost::asio::any_io_executor executor, const UserHome& home,
                   std::shared_ptr<const BinaryProbe> binaries)
      : executor_(std::move(executor)),
        harnesses_(TestHarnessRegistry(std::move(binaries), home.path)),
        probe_(MakeShared<CliModelListProbe>(MakeShared<ProcessRunner>(), SystemClock(),
                                             Logger("drav.Test.ModelListProbe"))) {}

  AcpModelListing Listing() {
    return AcpModelListing{.executor = executor_, .harnesses = harnesses_, .probe = probe_, .follow_up = follow_ups_};
  }
  const HarnessRegistry& harnesses() const { return *harnesses_; }
  const CountedModelProbeFollowUps& follow_ups() const { return follow_ups_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const HarnessRegistry> harnesses_;
  Shared<CliModelListProbe> probe_;
  CountedModelProbeFollowUps follow_ups_;
};

}  // namespace drav::testing_support
