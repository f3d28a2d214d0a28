#pragma once

// How an ACP vendor's unattended reviewers are let in: the inputs of the
// vendor's reviewer gate (the person's consent, the installed and the
// affirmed version) and its refusal, the refusal of a reviewer launch, the
// bound on a Kiro or OpenCode reviewer's launch and the hint its expiry
// gives, the reviewer's interaction policy, and the removal of a reviewer's
// isolated directory once its launch is over. Every member is read-only and
// safe from any thread the program lookup is.

#include <chrono>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/acp/acp_permission_presets.h"
#include "daemon/acp/acp_vendor_descriptors.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

class AcpReviewerAdmission {
 public:
  // `descriptor`, `settings`, `launch` and `logger` outlive the admission
  // (they are its factory's).
  AcpReviewerAdmission(const AcpVendorDescriptor& descriptor, const AcpLaunchSettings& settings,
                       const AcpLaunchParts& launch, const Logger& logger)
      : descriptor_(descriptor), settings_(settings), launch_(launch), logger_(logger) {}

  AcpReviewerGateInputs GateInputs() const;
  // The gate's refusal of this vendor's unattended reviewer, or none.
  // `version_unknown` is set when consent is on but the installed version
  // could not be read.
  std::optional<std::string> Refusal(bool* version_unknown = nullptr) const;
  // Refuses a reviewer launch the gate refuses; any other launch passes.
  Result<void> Require(bool is_review_flow) const;
  // The bound on a reviewer's launch, for the vendors that have one.
  std::optional<std::chrono::seconds> LaunchTimeout(const RuntimeStartContext& context) const;
  static std::string LaunchTimeoutHint(const AcpVendorDescriptor& descriptor);
  AcpUnattendedInteractionPolicy InteractionPolicy(const RuntimeStartContext& context) const;
  void DeleteIsolatedDirectory(const RuntimeStartContext& context) const;

 private:
  std::string Vendor() const { return std::string(descriptor_.Vendor()); }

  const AcpVendorDescriptor& descriptor_;
  const AcpLaunchSettings& settings_;
  const AcpLaunchParts& launch_;
  const Logger& logger_;
};

}  // namespace drav
