#include "core/contracts/daemon_capability_records.h"

#include <gtest/gtest.h>

#include "core/contracts/vendor_model_option.h"

namespace drav {
namespace {

TEST(DaemonCapabilityRecordsTest, UnattendedVendorCapabilityRoundTripsWithItsWireNames) {
  const UnattendedVendorCapability codex{.vendor = "codex",
                                         .launcher_policy_version = "codex-unattended-v1",
                                         .supports_reviewer_model_resolution = true,
                                         .reviewer_model_policy_version = "codex-reviewer-model-v1",
                                         .supports_launch_posture = true,
                                         .supports_approvals_reviewer = true,
                                         .interactive_transport = "pty"};
  const std::string text = json::Write(codex, json::HubOptions()).value();
  EXPECT_EQ(text,
            R"({"vendor":"codex","cli_version":null,"launcher_policy_version":"codex-unattended-v1",)"
            R"("borrowed_review_supported":false,"borrowed_review_containment":null,)"
            R"("supports_reviewer_model_resolution":true,"reviewer_model_policy_version":"codex-reviewer-model-v1",)"
            R"("supports_launch_posture":true,"supports_approvals_reviewer":true,"interactive_transport":"pty"})");
  EXPECT_EQ(json::Read<UnattendedVendorCapability>(text, json::HubOptions()).value(), codex);

  // A reader older than the Codex members leaves them at their defaults.
  const auto partial = json::Read<UnattendedVendorCapability>(
      R"({"vendor":"claude","cli_version":"2.1.0","launcher_policy_version":"claude-unattended-v1",)"
      R"("borrowed_review_supported":true})",
      json::HubOptions());
  EXPECT_EQ(partial.value(), (UnattendedVendorCapability{.vendor = "claude",
                                                         .cli_version = "2.1.0",
                                                         .launcher_policy_version = "claude-unattended-v1",
                                                         .borrowed_review_supported = true}));
}

TEST(DaemonCapabilityRecordsTest, VendorModelOptionRoundTripsWithItsWireNames) {
  const VendorModelOption option{.value = "gpt-5.1-codex", .label = "GPT-5.1 Codex"};
  const std::string text = json::Write(option, json::HubOptions()).value();
  EXPECT_EQ(text, R"({"value":"gpt-5.1-codex","label":"GPT-5.1 Codex"})");
  EXPECT_EQ(json::Read<VendorModelOption>(text, json::HubOptions()).value(), option);
}

}  // namespace
}  // namespace drav
