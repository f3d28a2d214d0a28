#include "daemon/orchestrator/launch_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/base/utf16_length.h"
#include "core/config/config_store.h"
#include "core/fs/path_safety.h"
#include "core/fs/unique_fd.h"
#include "core/git/git_repository.h"
#include "core/repo/repo_keys.h"

namespace drav {

std::optional<std::string> ScratchLaunchRejection(const LaunchAgentCommand& command) {
  if (!command.scratch_workspace) return std::nullopt;
  if (command.kind != LaunchKind::kReviewFlow) return "A scratch workspace is only for a review-flow reviewer.";
  // Presence, not length, counts for the base ref and the borrowed directory.
  const bool names_repository = command.repo_path && !command.repo_path->empty();
  const bool names_attachments = command.attachment_ids && !command.attachment_ids->empty();
  if (names_repository || command.borrowed || command.borrow_cwd || command.base_ref || names_attachments) {
    return "A scratch-workspace launch must name no repository, borrowed checkout, base ref or attachments.";
  }
  return std::nullopt;
}

std::optional<std::string> UnattendedLaunchPolicy::RejectionReason(std::string_view vendor,
                                                                   bool vendor_supports_unattended,
                                                                   bool review_flow) {
  if (!review_flow || vendor_supports_unattended) return std::nullopt;
  return "Vendor '" + std::string(vendor) +
         "' cannot host an unattended review-flow agent (its launcher has no unattended mode).";
}

ModelSelectionOutcome ModelSelectionLaunchPolicy::Evaluate(const std::optional<std::string>& requested_model,
                                                          bool vendor_supports_model_selection,
                                                          bool pins_explicit_reviewer_model) {
  if (IsBlankOrMissing(requested_model) || vendor_supports_model_selection) return ModelSelectionOutcome::kProceed;
  return pins_explicit_reviewer_model ? ModelSelectionOutcome::kRefuse : ModelSelectionOutcome::kLaunchWithDefault;
}

std::string ModelSelectionLaunchPolicy::RejectionReason(std::string_view vendor, std::string_view requested_model) {
  return "Vendor '" + std::string(vendor) +
         "' cannot apply a requested model, so it cannot honor the pinned reviewer " + "model '" +
         std::string(requested_model) + "'; the round would silently run this vendor's default model instead. " +
         "Retry without a reviewer-model override, or select a vendor that supports model selection.";
}

CertificationVerdict EvaluateReviewerCertification(std::string_view vendor,
                                                   const std::optional<std::string>& installed_cli_version,
                                                   const std::optional<std::string>& current_connection_id,
                                                   const ReviewerCertificationRequirement& requirement,
                                                   const CliVersionAllowedFn& cli_version_allowed) {
  const std::string vendor_text(vendor);
  const std::string required_vendor = requirement.vendor.value_or("");
  if (required_vendor != vendor) {
    return {"the launch is for '" + vendor_text + "' but the certification is for '" + required_vendor + "'", false,
            false};
  }
  if (current_connection_id != requirement.expected_daemon_connection_id) {
    return {"this daemon reconnected after the certification was issued (connection id changed) — retry the flow",
            false, true};
  }
  const std::string policy = requirement.required_launcher_policy_version.value_or("");
  if (policy != kImplementedLauncherPolicy) {
    return {"the server requires launcher policy '" + policy + "' " + "but this daemon implements '" +
                std::string(kImplementedLauncherPolicy) + "' — " + "update drav and restart the daemon",
            false, false};
  }
  if (!installed_cli_version || installed_cli_version->empty()) {
    return {"could not read the installed " + vendor_text +
                " CLI version (the version probe failed or timed out) — this is usually transient under load; "
                "retry the flow",
            false, true};
  }
  const std::string& installed = *installed_cli_version;
  const std::string ranges = requirement.allowed_cli_ranges.value_or("");
  if (!cli_version_allowed || !cli_version_allowed(installed, ranges)) {
    return {"the installed " + vendor_text + " CLI '" + installed + "' is outside the " + "server's allowed range '" +
                ranges + "'",
            false, false};
  }
  const std::string expected = requirement.expected_cli_version.value_or("");
  if (!expected.empty() && expected != installed) {
    return {"the installed " + vendor_text + " CLI is '" + installed + "' but this daemon " + "advertised '" +
                expected + "' at registration — " + "the daemon is re-advertising the installed version; retry the flow",
            false, true};
  }
  return {"", true, false};
}

std::string CertificationRefusal(const CertificationVerdict& verdict) {
  return std::string(verdict.transient ? "reviewer_certification_transient" : "reviewer_certification_changed") +
         ": " + verdict.detail + ".";
}

bool AgentCaptureScope::Configured(const Profile* profile) {
  return profile != nullptr && (!profile->allowed_paths.empty() || !profile->excluded_paths.empty() ||
                                !profile->allowed_repos.empty() || !profile->excluded_repos.empty());
}

bool AgentCaptureScope::IsOutOfScope(std::string_view directory, const Profile* profile, std::string_view home,
                                     const ConfigRoot& config_root,
                                     std::optional<std::string_view> recorded_server_version) {
  if (profile == nullptr) return false;
  if (PathExclusion::IsOutsideAllowlist(directory, profile->allowed_paths, home) ||
      PathExclusion::IsExcluded(directory, profile->excluded_paths, home)) {
    return true;
  }
  if (profile->allowed_repos.empty() && profile->excluded_repos.empty()) return false;
  std::vector<std::string> scope_keys;
  if (!profile->allowed_repos.empty()) {
    scope_keys = GitRepoKey::ScopeKeys(directory, config_root, recorded_server_version);
  }
  std::vector<std::string> exclusion_keys;
  if (!profile->excluded_repos.empty()) exclusion_keys = GitRepoKey::ExclusionKeys(directory, config_root);
  return RepoScope::IsOutOfScope(scope_keys, exclusion_keys, profile->allowed_repos, profile->excluded_repos);
}

CaptureProfile CurrentCaptureProfile(const ConfigRoot& config_root, const ProfileContext& context) {
  auto [config, load] = AppConfig::TryLoadProfileConfig(config_root, [](std::string_view) {});
  if (load == ProfileConfigLoad::kUnreadable) return CaptureProfile{std::nullopt, false};
  if (const Profile* named = config.profiles.Find(context.Name())) return CaptureProfile{*named, true};
  return CaptureProfile{context.Effective(), true};
}

AccountResolutionOutcome ResolveAccount(const IAccountChooser& chooser, std::string_view vendor,
                                        const std::optional<std::string>& account_id,
                                        const std::optional<ResumeAccount>& resume) {
  if (std::optional<std::string> directory = chooser.ConfigDirectoryFor(vendor)) {
    if (resume) return chooser.ResolveForResume(vendor, resume->account_directory, resume->account_id, *directory);
    return chooser.Resolve(vendor, account_id, *directory);
  }
  if (!resume && account_id && !account_id->empty()) {
    return {std::nullopt, "account_unavailable: " + std::string(vendor) + " has no accounts"};
  }
  return {};
}

bool StillResolvesToItself(std::string_view path) {
  Result<std::string> canonical = CanonicalPath::TryResolve(path);
  return canonical && *canonical == path;
}

std::optional<AgentStartTitle> HandoffStartTitle(const HandoffSourceContext& source) {
  std::optional<std::string> named = AgentStartTitle::Shorten(source.title);
  const std::string what = named ? *named : std::string(Utf16Prefix(source.session_id, 8));
  return AgentStartTitle::FromPrompt("Hand-off of " + what);
}

std::optional<AgentStartTitle> StartTitleOf(const LaunchAgentCommand& command, bool resumed) {
  if (!IsBlankOrMissing(command.title)) {
    return AgentStartTitle{std::string(TrimAscii(*command.title)), command.title_derived};
  }
  if (resumed) return std::nullopt;
  if (std::optional<AgentStartTitle> from_prompt = AgentStartTitle::FromPrompt(command.prompt)) return from_prompt;
  if (command.handoff) return HandoffStartTitle(command.handoff->source);
  return std::nullopt;
}

AgentCheckout AgentCheckout::Resolve(std::string_view source_repo, const std::optional<std::string>& snapshot_root,
                                     std::string_view path, WorkLocation work, bool has_borrowed_source) {
  const std::string root = GitRepository::FindRoot(source_repo).value_or(std::string(source_repo));
  AgentCheckout checkout;
  checkout.repository = GitRepository::ResolveMainRepoRoot(root);
  const bool in_repository = work == WorkLocation::kBorrowedCwd;
  checkout.worktree = in_repository ? root : snapshot_root.value_or(std::string(path));
  if (in_repository || work == WorkLocation::kInPlace || has_borrowed_source) checkout.borrowed_from = root;
  return checkout;
}

}  // namespace drav
