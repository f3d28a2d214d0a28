/*
 * Checks the DescribeUnattendedSupport that a factory inherits, using a stub whose one variable is
 * the flag given to its constructor. The inherited answer must mirror SupportsUnattended and carry
 * neither a withheld reason nor a failed probe. The exact text that UnattendedSupport prints is
 * pinned as well.
 */
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

#include <sstream>

#include <gtest/gtest.h>

namespace drav {
namespace {

// Overrides only what the contract requires.
class BareFactory final : public IHostedAgentRuntimeFactory {
 public:
  explicit BareFactory(bool unattended) : unattended_(unattended) {}
  std::string Vendor() const override { return "bare"; }
  bool IsAvailable() const override { return true; }
  std::string CliPath() const override { return {}; }
  bool SupportsUnattended() const override { return unattended_; }
  bool SupportsRestartResume() const override { return false; }
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(RuntimeStartContext, CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "not startable");
  }

 private:
  bool unattended_;
};

TEST(HostedAgentRuntimeFactoryTest, DefaultUnattendedSupportFollowsSupportsUnattended) {
  EXPECT_EQ(BareFactory(true).DescribeUnattendedSupport(), (UnattendedSupport{true, std::nullopt, false}));
  EXPECT_EQ(BareFactory(false).DescribeUnattendedSupport(), (UnattendedSupport{false, std::nullopt, false}));

  // An absent reason prints as nothing, which leaves the gap in "WithheldReason = ,". A present
  // reason, as in the second value below, is printed without quotes.
  std::ostringstream text;
  text << BareFactory(true).DescribeUnattendedSupport();
  EXPECT_EQ(text.str(), "UnattendedSupport { Supported = true, WithheldReason = , ProbeFailed = false }");
  std::ostringstream withheld;
  withheld << UnattendedSupport{false, "kiro_reviewer_gate: off", true};
  EXPECT_EQ(withheld.str(),
            "UnattendedSupport { Supported = false, WithheldReason = kiro_reviewer_gate: off, "
            "ProbeFailed = true }");
}

}  // namespace
}  // namespace drav
