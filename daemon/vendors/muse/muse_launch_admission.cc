/*
 * Decides whether a launch may proceed, and words the refusal when it may not. Check looks at the
 * kind of work and its location; for a review-flow launch it first calls ReviewerRefusal, which
 * goes through consent, binary, versions and finally the sandbox probe. The first failed test ends
 * the check, so a launch reports a single reason.
 */
#include "daemon/vendors/muse/muse_launch_admission.h"

#include "core/config/binary_probe.h"
#include "core/process/process_runner.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/config/daemon_config.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/vendors/muse/muse_reviewer_gate.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {
namespace {

Error RefuseMuseAdmission(std::string message) {
  return Error::Make(ErrorReason::kInvalidOperation, std::move(message));
}

// This daemon runs on Linux.
constexpr bool kMusePlatformSupported = true;

}  // namespace

// The host is probed once per object and the answer is kept, so a later change to bwrap or the
// kernel settings is not noticed. A missing binary also counts as a finished probe and is not
// retried.
bool BubblewrapSandboxProbe::Available() const {
  std::call_once(once_, [this] {
    const std::optional<std::string> bwrap = binaries_ ? binaries_->Resolve("bwrap") : std::nullopt;
    if (!bwrap) return;
    RunOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
    options.max_captured_bytes = 4096;
    // Runs a trivial command in new namespaces, because an installed bwrap may still be forbidden
    // to create them.
    const ProcessRunResult run = ProcessRunner().Run(*bwrap, {"--ro-bind", "/", "/", "--unshare-all", "true"},
                                                     SystemClock(), std::move(options));
    available_ = run && !run->timed_out && run->exit_code == 0;
  });
  return available_;
}

std::optional<std::string> MuseLaunchAdmission::ReviewerRefusal(bool* version_unknown) const {
  if (version_unknown != nullptr) *version_unknown = false;
  const bool consent = config_.reviewers.muse_reviewer_gate;
  const std::string& program = config_.programs.muse_path;
  // Asked first without versions: kVersionUnresolved means that only the versions are still open,
  // while any other answer is reported before the binary is looked up.
  const MuseReviewerDecision first =
      MuseReviewerCapability::Decide(kMusePlatformSupported, consent, std::nullopt, std::nullopt);
  if (first != MuseReviewerDecision::kVersionUnresolved) {
    return MuseReviewerCapability::DenialReason(first, std::nullopt, std::nullopt, program);
  }
  const std::optional<std::string> resolved = programs_.Resolve(program);
  if (!resolved) {
    return "muse_reviewer_binary_missing: '" + program + "' does not resolve to an executable. Install muse, or set " +
           std::string(GatedReviewers::Resolve("muse")->path_env_var) + " to its location.";
  }
  const ReviewerVersionsRead versions =
      ReviewerVersionsRead::Of(programs_, program, config_.paths.store->StateDirectory(config_.hub.name), "muse");
  // Set only here, so refusals returned earlier leave the flag false.
  if (version_unknown != nullptr) *version_unknown = versions.ProbeFailed();
  const MuseReviewerDecision decision =
      MuseReviewerCapability::Decide(kMusePlatformSupported, consent, versions.Installed(), versions.Minimum());
  if (decision != MuseReviewerDecision::kAllowed) {
    return MuseReviewerCapability::DenialReason(decision, versions.Installed(), versions.Minimum(), *resolved);
  }
  // Comes last because the first call starts a process.
  if (sandbox_.Available()) return std::nullopt;
  return "muse_reviewer_sandbox_unavailable: bubblewrap cannot create namespaces on this host (bwrap --ro-bind / / "
         "--unshare-all true failed); run the daemon where user namespaces are permitted.";
}

Result<void> MuseLaunchAdmission::Check(const RuntimeStartContext& context) const {
  if (context.is_review) {
    return RefuseMuseAdmission(
        "muse_pr_review_unsupported: this runtime hosts interactive agents and review-flow reviewers only. A PR "
        "review needs the `drav mcp review` tool surface, which only the PTY launchers build.");
  }
  // Interactive launches skip these tests and can start without a sandbox.
  if (context.is_review_flow) {
    if (std::optional<std::string> refusal = ReviewerRefusal()) return RefuseMuseAdmission(std::move(*refusal));
  }
  if (context.work != WorkLocation::kOwnedWorktree && !context.is_borrowed_snapshot) {
    return RefuseMuseAdmission(
        "muse_requires_owned_worktree: Muse's sandbox does not confine reads, so this runtime runs only in a "
        "daemon-owned worktree or snapshot.");
  }
  // The snapshot flag alone satisfies the location test above, so it must be backed by a review
  // flow and a worktree that has a snapshot root.
  if (context.is_borrowed_snapshot &&
      (!context.is_review_flow || !context.worktree || !context.worktree->snapshot_root)) {
    return RefuseMuseAdmission("borrowed_snapshot_containment_mismatch");
  }
  return {};
}

}  // namespace drav
