#pragma once

// The daemon's own parts of an ACP launch: where it runs, the program
// lookup and its versions, the reviewer gates over the affirmed versions in
// the state directory, and the vendors' launch variables.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/cancellation.h"
#include "daemon/acp/runtime/acp_child_command_line.h"

namespace drav {

class BinaryProbe;
class DaemonConfig;

// The launch runs in its worktree (else its repository); the child's
// environment starts from the daemon's.
class PipelineLaunchSite final : public IAcpLaunchSite {
 public:
  std::optional<std::string> WorktreePath(const RuntimeStartContext& context) const override;
  EnvironmentMap BaseEnvironment() const override { return DaemonProcessEnvironment(); }
};

// Programs are found on the daemon's program probe, or on this process's
// PATH (which the daemon never changes) when the configuration has none; a
// version is what the resolved program's version flag prints, asked under
// the daemon's stop (`stopping`), which ends a probe still running.
class ProbedPrograms final : public IAcpProgramLookup {
 public:
  ProbedPrograms(std::shared_ptr<const BinaryProbe> probe, CancelToken stopping);
  std::optional<std::string> Resolve(std::string_view program) const override;
  std::optional<std::string> Resolve(std::string_view program, const BinaryProbe::Skip& skip) const override;
  std::optional<std::string> InstalledVersion(std::string_view program) const override;

 private:
  std::shared_ptr<const BinaryProbe> probe_;
  const CancelToken stopping_;
};

// The affirmed versions kept in the daemon's state directory, and each gated
// vendor's own refusal texts.
class StoredReviewerGates final : public IAcpReviewerGates {
 public:
  explicit StoredReviewerGates(std::string state_directory) : state_directory_(std::move(state_directory)) {}
  std::optional<std::string> AffirmedVersion(std::string_view vendor) const override;
  std::optional<std::string> Refusal(std::string_view vendor, const AcpReviewerGateInputs& inputs) const override;

 private:
  const std::string state_directory_;
};

// The launch variables of each ACP vendor, as its descriptor sets them
// (OPENCODE_PURE and an OpenCode reviewer's confinement; a Grok reviewer's
// switches).
class AcpVendorLaunchEnvironment final : public IAcpVendorEnvironment {
 public:
  Result<void> Apply(EnvironmentMap& environment, const AcpVendorEnvironmentInputs& inputs) const override;
};

// The parts above, over a program probe (none: this process's PATH), the
// daemon's state directory and its stop.
AcpLaunchParts DaemonAcpLaunchParts(std::shared_ptr<const BinaryProbe> probe, std::string state_directory,
                                    CancelToken stopping);
// The same over the configuration's program probe and state directory.
AcpLaunchParts DaemonAcpLaunchParts(const DaemonConfig& config, CancelToken stopping);

}  // namespace drav
