/*
 * Assembles what is needed to start an agent's child process: program, arguments, environment,
 * working directory and the files a reviewer needs. BuildProcessStartInfo drives the work: it
 * refuses unfit launches, settles the launch identity, asks the gate, then adds the review-flow
 * arguments and the environment. The identity is settled early because server names, trust
 * arguments and the configuration file's name derive from it. Paths created on the way are
 * recorded in the start info, which is how a later failure finds and removes them.
 */
#include "daemon/acp/runtime/acp_child_command_line.h"

#include <unistd.h>

#include <algorithm>

#include "core/base/ascii_text.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/unique_fd.h"
#include "core/git/git_runner.h"
#include "core/json/writer.h"
#include "core/mcp/drav_mcp_servers.h"
#include "core/process/process_spawn.h"
#include "daemon/acp/gemini/gemini_launch_argv.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "daemon/runtimes/hosted_launch_markers.h"

namespace drav {
namespace {

// Both the injection in AcpReviewFlowMcp::Build and the tool list in CopilotAvailableToolIds use
// this name, so the two stay matched.
constexpr std::string_view kChildReviewContextServer = "drav-review-context";
constexpr std::string_view kChildReviewContextTool = "get_branch_authored_mcp_configs";

Error RefuseChildLaunch(std::string message) { return Error::Make(ErrorReason::kInvalidOperation, std::move(message)); }

Result<void> RequireOwnedWorktree(const RuntimeStartContext& context, std::string_view vendor,
                                  const ResolvedBorrowedReviewPolicy& policy) {
  // An owned worktree passes whatever the policy says. Elsewhere the vendor must support borrowed
  // review, and its containment must not be kIndependentSnapshot, because such a launch has to
  // wait until the daemon has made the snapshot.
  if (context.work == WorkLocation::kOwnedWorktree) return {};
  if (!policy.supported) {
    return RefuseChildLaunch("Unattended review-flow launch for '" + std::string(vendor) +
                             "' requires an owned worktree, not a borrowed cwd.");
  }
  if (policy.containment == AcpBorrowedReviewContainment::kIndependentSnapshot) {
    return RefuseChildLaunch("Unattended review-flow launch for '" + std::string(vendor) +
                             "' requires daemon snapshot materialization before spawn.");
  }
  return {};
}

// The reviewer's MCP configuration holds capability URLs: it goes to a new
// owner-only file with an unguessable name, never onto the command line.
Result<std::string> WriteCopilotMcpConfig(const AcpVendorDescriptor& descriptor, const AcpLaunchSettings& settings,
                                          const LaunchIdentity& identity, std::string_view config) {
  std::optional<std::string> target = AcpChildCommandLine::CopilotMcpConfigPath(descriptor, settings, identity);
  if (!target) {
    return RefuseChildLaunch(
        "copilot_reviewer_mcp_config_unplaced: the daemon has no state directory for the reviewer's MCP "
        "configuration.");
  }
  const std::string path = *target;
  const std::string directory =
      settings.reviewer_state_directory + "/" + std::string(descriptor.ReviewerConfigDirectory());
  // The directory has to exist before the file can be created in it.
  if (Result<void> made = OwnerOnlyDirectory::Ensure(directory); !made) return made.error();
  Result<UniqueFd> file = OwnerOnlyFile::CreateNew(path);
  if (!file) return file.error();
  if (WriteAll(file->get(), config) != 0 || ::fsync(file->get()) != 0) {
    // The error is built before unlink, which may change errno. A partly written file is then
    // removed, and since no path is returned, the caller has nothing to clean up.
    Error error = Error::FromErrno(errno, "write", path);
    ::unlink(path.c_str());
    return error;
  }
  return path;
}

Result<ReviewerLaunchDirectory> CreateReviewerDirectory(std::string_view vendor, const AcpLaunchSettings& settings,
                                                        const RuntimeStartContext& context) {
  const ReviewerHome* home = AcpChildCommandLine::ReviewerHomeOf(vendor);
  // Refused before anything is created: the state directory is the root under which the reviewer's
  // directory is made, and the agent id is dereferenced below.
  if (home == nullptr || settings.reviewer_state_directory.empty() || IsBlankOrMissing(context.agent_id)) {
    return RefuseChildLaunch("Reviewer launch for '" + std::string(vendor) +
                             "' cannot create its isolated directory: no state directory or no usable agent id.");
  }
  return home->CreateForLaunch(settings.reviewer_state_directory, AcpChildCommandLine::ReviewerHomeEpoch(settings),
                               *context.agent_id, Logger("drav.Daemon.Acp.ReviewerHome"));
}

}  // namespace

EnvironmentMap DaemonProcessEnvironment() {
  EnvironmentMap environment = InheritedEnvironment();
  // These are the variables that GitRunner removes from its own environment, so a child does not
  // inherit them from the daemon either.
  for (const std::string& name : GitRunner::RemovedEnvironment()) environment.erase(name);
  return environment;
}

// Gives the "NAME=value" strings that the exec family of calls expects, in the map's order.
std::vector<std::string> AcpProcessStartInfo::EnvironmentEntries() const {
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

Result<void> AcpChildCommandLine::ValidateBorrowedArtifact(const RuntimeStartContext& context,
                                                           const ResolvedBorrowedReviewPolicy& policy) {
  // Holds for a review flow on a borrowed snapshot, which needs the kIndependentSnapshot policy.
  // Other launches pass without a look at the containment.
  if (context.is_review_flow && context.is_borrowed_snapshot &&
      policy.containment != AcpBorrowedReviewContainment::kIndependentSnapshot) {
    return RefuseChildLaunch("borrowed_snapshot_containment_mismatch");
  }
  return {};
}

Result<std::optional<std::vector<AcpMcpServerSpec>>> AcpChildCommandLine::ValidateAndBuildReviewFlowMcp(
    const RuntimeStartContext& context, const AcpVendorDescriptor& descriptor,
    const ResolvedBorrowedReviewPolicy& policy) {
  // An empty optional means "not a review flow". A review flow that passes gets a filled one whose
  // list holds at least the result channel's server.
  if (!context.is_review_flow) return std::optional<std::vector<AcpMcpServerSpec>>();
  const std::string vendor(descriptor.Vendor());
  if (!descriptor.SupportsUnattended()) {
    return RefuseChildLaunch("Vendor '" + vendor + "' cannot host an unattended (review-flow) agent.");
  }
  // BuildProcessStartInfo has tested this by the time it gets here; the test is repeated so that
  // the method also holds when called by itself.
  if (Result<void> owned = RequireOwnedWorktree(context, vendor, policy); !owned) return owned.error();
  if (descriptor.ReviewFlowMcpTransport() == AcpReviewFlowMcpTransport::kUnsupported) {
    return RefuseChildLaunch(
        "Vendor '" + vendor +
        "' cannot host a review-flow reviewer: no supported MCP transport for the drav-flow-result "
        "channel.");
  }
  // AcpReviewFlowMcp::Build replaces missing values with empty strings, so this check is what
  // keeps a server from being injected with an empty command, address or agent id.
  if (IsBlankOrMissing(context.server_url) || IsBlankOrMissing(context.brindaval_path) ||
      IsBlankOrMissing(context.agent_id)) {
    return RefuseChildLaunch(
        "Review-flow launch cannot inject the drav-flow-result channel (missing server url / drav path / agent id).");
  }
  // A missing allowlist is passed on as missing, which differs from an empty one. The span refers
  // to the list inside `context` and copies nothing.
  std::optional<std::span<const std::string>> requested;
  if (context.mcp_allowlist) requested = std::span<const std::string>(*context.mcp_allowlist);
  DravMcpRegistry::AllowlistResult allowlist = DravMcpRegistry::TryResolveReviewFlowAllowlist(requested);
  // One rejected entry refuses the whole launch; the remaining servers are not used without it.
  if (!allowlist.ok) {
    return RefuseChildLaunch("Review-flow reviewer MCP allowlist contains a server that is not auto-approvable: '" +
                             allowlist.rejected.value_or("") + "'.");
  }
  Result<std::vector<AcpMcpServerSpec>> servers = AcpReviewFlowMcp::Build(context, allowlist.resolved);
  if (!servers) return servers.error();
  return std::optional<std::vector<AcpMcpServerSpec>>(std::move(*servers));
}

std::vector<AcpMcpServerSpec> AcpChildCommandLine::InteractiveMcpServers(const AcpVendorDescriptor& descriptor,
                                                                         const RuntimeStartContext& context,
                                                                         std::vector<AcpMcpServerSpec> launch_servers) {
  // A private agent, or one whose vendor takes no injected servers, keeps just the servers of its
  // launch. Otherwise the daemon's servers come first and the launch's own follow.
  if (!descriptor.InjectsDravMcpServers() || context.is_private) return launch_servers;
  std::vector<AcpMcpServerSpec> servers = AcpInteractiveDravMcp::Build(context, descriptor.Vendor());
  servers.insert(servers.end(), std::make_move_iterator(launch_servers.begin()),
                 std::make_move_iterator(launch_servers.end()));
  return servers;
}

std::string AcpChildCommandLine::BuildCopilotAdditionalMcpConfig(const std::vector<AcpMcpServerSpec>& servers) {
  return McpServersConfigText(servers, McpServerTypeMember::kStdio);
}

// Produces ids of the form "<server>-<tool>", in the order of the servers. The names are compared
// with unsuffixed constants, so the servers must carry their plain names: "drav-flow-result"
// matches, while the same name with a suffix does not.
std::vector<std::string> AcpChildCommandLine::CopilotAvailableToolIds(const std::vector<AcpMcpServerSpec>& servers) {
  std::vector<std::string> ids;
  for (const AcpMcpServerSpec& server : servers) {
    const std::string name = server.name.value_or("");
    if (name == DravMcpRegistry::kResultChannelServer) {
      // Keeps the registry's order, whereas the read-only tools further down are sorted.
      for (const ReservedResultChannelTool& tool : DravMcpRegistry::ReservedResultChannelTools()) {
        if (tool.unattended_safe) ids.push_back(name + "-" + std::string(tool.name));
      }
    } else if (name == kChildReviewContextServer) {
      ids.push_back(name + "-" + std::string(kChildReviewContextTool));
    } else {
      std::vector<std::string_view> tools = DravMcpRegistry::ReadOnlyReviewToolsOf(name);
      std::sort(tools.begin(), tools.end());
      for (std::string_view tool : tools) ids.push_back(name + "-" + std::string(tool));
    }
  }
  return ids;
}

Result<std::vector<std::string>> AcpChildCommandLine::ExpectedGeminiArgv(bool is_review_flow,
                                                                         const LaunchIdentity& identity,
                                                                         const std::optional<std::string>& allowlist) {
  return GeminiLaunchArgv::Expected(is_review_flow, identity, allowlist);
}

Result<void> AcpChildCommandLine::AssertGeminiArgvIsCanonical(const std::vector<std::string>& built,
                                                              bool is_review_flow, const LaunchIdentity& identity,
                                                              const std::optional<std::string>& allowlist) {
  return GeminiLaunchArgv::AssertCanonical(built, is_review_flow, identity, allowlist);
}

bool AcpChildCommandLine::LaunchPickedTheModel(const RuntimeStartContext& context) {
  // A missing model, an empty one and "default" in any letter case count as no choice.
  return context.model && !context.model->empty() && !EqualsIgnoreAsciiCase(*context.model, "default");
}

std::optional<std::string> AcpChildCommandLine::ModelOwedAnExplanation(const RuntimeStartContext& context) {
  // A pick that was dropped takes precedence over the model in the context.
  if (context.dropped_model_pick && !context.dropped_model_pick->empty()) return context.dropped_model_pick;
  if (LaunchPickedTheModel(context)) return context.model;
  return std::nullopt;
}

std::optional<std::string> AcpChildCommandLine::ResolveRequestedModel(const AcpLaunchSettings& settings,
                                                                      const RuntimeStartContext& context) {
  // The launch's pick outranks the configured override. The answer can still be empty when neither
  // is set.
  if (LaunchPickedTheModel(context)) return context.model;
  return settings.model_override;
}

std::optional<std::string> AcpChildCommandLine::CopilotMcpConfigPath(const AcpVendorDescriptor& descriptor,
                                                                     const AcpLaunchSettings& settings,
                                                                     const LaunchIdentity& identity) {
  // Computes the path without creating anything. With the state directory "/s" and the vendor's
  // directory "c" it is "/s/c/<32 hex digits>.json", and the same identity gives the same path
  // again.
  if (settings.reviewer_state_directory.empty() || descriptor.ReviewerConfigDirectory().empty()) return std::nullopt;
  return settings.reviewer_state_directory + "/" + std::string(descriptor.ReviewerConfigDirectory()) + "/" +
         LaunchSuffixText(identity.AllowlistSuffix()) + ".json";
}

const ReviewerHome* AcpChildCommandLine::ReviewerHomeOf(std::string_view vendor) {
  for (const AcpVendorDescriptor* descriptor : AcpVendorDescriptors::RegistrationOrder()) {
    // The first descriptor with this name decides, even if it has no isolated home. A null answer
    // can therefore mean an unknown vendor or one without a home.
    if (descriptor->Vendor() == vendor) return descriptor->IsolatedReviewerHome();
  }
  return nullptr;
}

std::string AcpChildCommandLine::ReviewerHomeEpoch(const AcpLaunchSettings& settings) {
  // An empty epoch is treated like a missing one, so the epoch passed on is not empty.
  return settings.daemon_epoch && !settings.daemon_epoch->empty() ? *settings.daemon_epoch : std::string("unpinned");
}

namespace {

// The refusal of a launch its vendor cannot host as asked: an unattended
// one its vendor does not support, a borrowed artifact that does not hold,
// a review flow outside an owned worktree.
Result<void> RefuseUnfitLaunch(const AcpVendorDescriptor& descriptor, const RuntimeStartContext& context,
                               const ResolvedBorrowedReviewPolicy& policy) {
  // Runs on the caller's context before an identity, a file or a directory exists, so a refusal
  // here leaves nothing to remove.
  const std::string vendor(descriptor.Vendor());
  if (context.is_review_flow && !descriptor.SupportsUnattended()) {
    return RefuseChildLaunch("Vendor '" + vendor + "' does not support unattended (review-flow) launches.");
  }
  if (Result<void> artifact = AcpChildCommandLine::ValidateBorrowedArtifact(context, policy); !artifact) {
    return artifact.error();
  }
  if (context.is_review_flow) {
    if (Result<void> owned = RequireOwnedWorktree(context, vendor, policy); !owned) return owned.error();
  }
  return Result<void>();
}

// The arguments of an unattended review-flow child: its trust arguments,
// the allow-list its vendor names (Gemini's) and Copilot's additional MCP configuration. The
// answer is the review flow's MCP servers.
Result<std::vector<AcpMcpServerSpec>> AddReviewFlowArgs(const AcpVendorDescriptor& descriptor,
                                                        const AcpLaunchSettings& settings,
                                                        const RuntimeStartContext& context,
                                                        const ResolvedBorrowedReviewPolicy& policy,
                                                        const LaunchIdentity& identity, AcpProcessStartInfo& info) {
  std::vector<AcpMcpServerSpec> review_servers;
  Result<std::optional<std::vector<AcpMcpServerSpec>>> built =
      AcpChildCommandLine::ValidateAndBuildReviewFlowMcp(context, descriptor, policy);
  if (!built) return built.error();
  if (*built) review_servers = std::move(**built);
  // A builder, where the vendor has one, replaces the fixed arguments. It is given the servers
  // just built because its output may depend on their wire names, as in
  // KiroReviewerTrustList::BuildArgv, and its refusal ends the launch.
  if (descriptor.UnattendedTrustArgvBuilder() != nullptr) {
    Result<std::vector<std::string>> trust = descriptor.UnattendedTrustArgvBuilder()(review_servers, identity);
    if (!trust) return trust.error();
    info.args.insert(info.args.end(), trust->begin(), trust->end());
  } else {
    info.args.insert(info.args.end(), descriptor.UnattendedTrustArgv().begin(), descriptor.UnattendedTrustArgv().end());
  }
  // Called after the trust arguments are in place, since it is handed the argument list as well.
  // The result is kept in `info` for the vendor's argument check at the end.
  if (descriptor.ReviewAllowlist() != nullptr) {
    info.gemini_allowlist = descriptor.ReviewAllowlist()(review_servers, identity, info.args);
  }
  if (descriptor.ReviewFlowMcpTransport() == AcpReviewFlowMcpTransport::kAdditionalConfigFile) {
    Result<std::string> path = WriteCopilotMcpConfig(
        descriptor, settings, identity, AcpChildCommandLine::BuildCopilotAdditionalMcpConfig(review_servers));
    if (!path) return path.error();
    // Recorded as soon as the file exists, so that release_on_failure can delete it if a later
    // step fails.
    info.copilot_mcp_config_path = *path;
    info.args.push_back("--additional-mcp-config");
    // The argument holds the path behind an "@" and not the configuration itself.
    info.args.push_back("@" + *path);
    std::vector<std::string> tool_ids = AcpChildCommandLine::CopilotAvailableToolIds(review_servers);
    // A borrowed snapshot adds the tools its policy names to those derived from the servers.
    if (context.is_borrowed_snapshot) {
      tool_ids.insert(tool_ids.end(), policy.extra_borrowed_tool_ids.begin(), policy.extra_borrowed_tool_ids.end());
    }
    // Each id gets its own flag: two ids give two "--available-tools=" arguments.
    for (const std::string& id : tool_ids) info.args.push_back("--available-tools=" + id);
  }
  return review_servers;
}

// The child's environment: the site's, the launch markers, and what its
// vendor adds (a reviewer's own directories among them, onto `info`).
Result<void> BuildEnvironment(const AcpVendorDescriptor& descriptor, const AcpLaunchSettings& settings,
                              const RuntimeStartContext& context, const AcpLaunchParts& parts,
                              const std::vector<AcpMcpServerSpec>& review_servers, AcpProcessStartInfo& info) {
  const std::string vendor(descriptor.Vendor());
  // The site's environment is the base. The steps below write over it through the reference, so a
  // later one wins where two set the same variable.
  info.environment = parts.site->BaseEnvironment();
  EnvironmentMap& environment = info.environment;
  // The orphan scan finds a hosted child by its markers, also one whose pid
  // record was never written; a private one carries none of them.
  HostedLaunchMarkers::ApplyWithAgentEnvironment(environment, context);
  // What the user's OpenCode reads is taken from the environment the child
  // would otherwise have had, before its reviewer directories exist.
  std::optional<json::JsonObject> user_config;
  if (descriptor.ReviewerUserConfig() != nullptr && context.is_review_flow) {
    Result<json::JsonObject> read = descriptor.ReviewerUserConfig()(environment, settings.home);
    if (!read) return read.error();
    user_config = std::move(*read);
  }
  std::optional<OpenCodeReviewerDirs> open_code_dirs;
  if (descriptor.IsolatedReviewerHome() != nullptr && context.is_review_flow) {
    Result<ReviewerLaunchDirectory> directory = CreateReviewerDirectory(vendor, settings, context);
    if (!directory) return directory.error();
    // Recorded before the steps that can still fail, so that the caller can delete the directory.
    info.reviewer_directory = directory->path;
    open_code_dirs = directory->open_code;
    if (!descriptor.ReviewerHomeVariable().empty()) {
      environment[std::string(descriptor.ReviewerHomeVariable())] = directory->path;
    }
  }
  if (!descriptor.HostedPidVariable().empty()) {
    // This is the pid of the process running this code, the daemon; the child does not exist yet.
    environment[std::string(descriptor.HostedPidVariable())] = std::to_string(::getpid());
  }
  if (descriptor.LaunchEnvironment() != nullptr) {
    // The inputs hold pointers into this function's locals and arguments, so they are valid just
    // for the call below. The directories and the user's configuration stay null when they were
    // not collected, and OpenCodeLaunchEnvironment::ApplyForLaunch refuses a review flow in that
    // state.
    const AcpVendorEnvironmentInputs inputs{.vendor = vendor,
                                            .is_review_flow = context.is_review_flow,
                                            .review_servers = &review_servers,
                                            .open_code_dirs = open_code_dirs ? &*open_code_dirs : nullptr,
                                            .open_code_user_config = user_config ? &*user_config : nullptr,
                                            .home = settings.home};
    if (Result<void> applied = parts.vendor_environment->Apply(environment, inputs); !applied) return applied.error();
  }
  return Result<void>();
}

}  // namespace

// Checks come first, then steps that create files, then the environment and the final argument
// check. An error returned before release_on_failure is defined has no recorded path to remove;
// the errors after it go through that function.
Result<AcpProcessStartInfo> AcpChildCommandLine::BuildProcessStartInfo(
    const AcpVendorDescriptor& descriptor, const AcpLaunchSettings& settings, const RuntimeStartContext& original,
    const ResolvedBorrowedReviewPolicy& policy, const AcpLaunchParts& parts, const AcpReviewerGate& gate) {
  const std::string vendor(descriptor.Vendor());
  if (Result<void> fit = RefuseUnfitLaunch(descriptor, original, policy); !fit) return fit.error();

  // A copy, so that the identity can be filled in. The caller's context does not receive a
  // generated one: a caller that needs the same names elsewhere has to set launch_identity
  // beforehand.
  RuntimeStartContext context = original;
  if (!context.launch_identity) {
    context.launch_identity =
        std::make_shared<const LaunchIdentity>(LaunchIdentity::ForLaunch(descriptor.AliasesResultChannel()));
  }
  // The reference stays valid because `context` holds the shared pointer for the rest of the
  // function.
  const LaunchIdentity& identity = *context.launch_identity;
  // The gate sees the context with its identity settled and runs before any file is written. An
  // empty gate lets the launch through.
  if (gate) {
    if (Result<void> allowed = gate(context); !allowed) return allowed.error();
  }

  AcpProcessStartInfo info;
  info.args = descriptor.Argv();
  for (std::string& arg : info.args) {
    // The placeholder has to be the whole argument; one embedded in a longer text is left alone.
    if (arg == LaunchIdentity::kUnmatchableMcpPlaceholder) arg = identity.UnmatchableMcpName();
  }

  std::vector<AcpMcpServerSpec> review_servers;
  if (context.is_review_flow) {
    Result<std::vector<AcpMcpServerSpec>> added =
        AddReviewFlowArgs(descriptor, settings, context, policy, identity, info);
    // Returned directly: the last step of AddReviewFlowArgs that can fail is writing the
    // configuration file, and a failed write has already removed that file.
    if (!added) return added.error();
    review_servers = std::move(*added);
  }

  info.program = settings.program;
  // The process sandbox exists on no platform this daemon runs on: a
  // reviewer that needs it is refused, never started uncontained.
  auto release_on_failure = [&info, &settings, &vendor](Error error) {
    if (info.copilot_mcp_config_path) ::unlink(info.copilot_mcp_config_path->c_str());
    if (info.reviewer_directory) {
      ReviewerHomeOf(vendor)->Delete(*info.reviewer_directory, settings.reviewer_state_directory,
                                     Logger("drav.Daemon.Acp.ReviewerHome"));
    }
    return error;
  };
  if (context.is_borrowed_snapshot && policy.requires_process_sandbox) {
    Result<void> available = BorrowedReviewSandbox::RequireAvailable();
    // The sandbox's own error is passed on if there is one; otherwise the general refusal below
    // applies. No reviewer directory exists at this point, so at most the Copilot configuration
    // file has to be removed.
    if (!available) return release_on_failure(available.error());
    return release_on_failure(RefuseChildLaunch(
        "borrowed_review_sandbox_unavailable: the process sandbox cannot be drawn on this platform."));
  }

  // Without a worktree path the working directory is left as an empty string.
  info.working_directory = parts.site->WorktreePath(context).value_or("");

  if (Result<void> built = BuildEnvironment(descriptor, settings, context, parts, review_servers, info); !built) {
    return release_on_failure(built.error());
  }

  // Done last, when the argument list is complete, so that the check covers what the child will be
  // given. BuildEnvironment does not change the arguments.
  if (descriptor.ArgvCheck() != nullptr) {
    if (Result<void> canonical =
            descriptor.ArgvCheck()(info.args, context.is_review_flow, identity, info.gemini_allowlist);
        !canonical) {
      return release_on_failure(canonical.error());
    }
  }
  // On success the configuration file and the reviewer directory stay in place for the child.
  // Their paths travel in `info`, which whoever removes them later will need.
  return info;
}

Result<std::vector<AcpMcpServerSpec>> AcpReviewFlowMcp::Build(const RuntimeStartContext& context,
                                                              const std::vector<std::string>& allowlist) {
  // The list starts with the result channel, continues with the allowlist in its given order and
  // ends with the review context if the launch works on a borrowed snapshot.
  std::vector<AcpMcpServerSpec> servers;
  const std::string program = context.brindaval_path.value_or("");
  const std::string server_url = context.server_url.value_or("");
  const std::string agent_id = context.agent_id.value_or("");

  AcpMcpServerSpec result;
  // The result channel takes its name from a suffix of its own; the servers below take theirs from
  // the allowlist suffix through WireName.
  result.name = context.launch_identity ? context.launch_identity->ResultChannelWireName()
                                        : std::string(LaunchIdentity::kResultChannelCanonicalId);
  result.command = program;
  result.args = {"mcp", "flow-result"};
  // With brokered delivery the channel gets a capability URL in place of DRAV_URL. A missing one
  // is refused here, since the reviewer would otherwise start with no way to deliver its result.
  if (context.requires_brokered_result_delivery) {
    if (IsBlankOrMissing(context.flow_result_capability_url)) {
      return RefuseChildLaunch(
          "Review launch cannot inject drav-flow-result (missing result capability URL): its HOME is redirected away "
          "from the token store, so the channel cannot authenticate.");
    }
    result.env = {{"DRAV_FLOW_CAPABILITY_URL", *context.flow_result_capability_url}, {"DRAV_FLOW_AGENT_ID", agent_id}};
  } else {
    result.env = {{"DRAV_URL", server_url}, {"DRAV_FLOW_AGENT_ID", agent_id}};
  }
  servers.push_back(std::move(result));

  for (const std::string& id : allowlist) {
    std::optional<DravMcpServerDescriptor> descriptor = DravMcpRegistry::Resolve(id);
    // An id the registry does not know is skipped and does not fail the launch.
    if (!descriptor) continue;
    AcpMcpServerSpec server;
    // Named after the id in the resolved descriptor, not after the text of the allowlist entry.
    server.name = WireName(context, descriptor->id);
    server.command = program;
    server.args = descriptor->args;
    server.env = {{"DRAV_URL", server_url}};
    servers.push_back(std::move(server));
  }

  if (context.is_borrowed_snapshot) {
    // Checked before the value is dereferenced below. The launch is refused and not started
    // without its review context.
    if (IsBlankOrMissing(context.review_context_capability_url)) {
      return RefuseChildLaunch("Borrowed-snapshot review cannot inject drav-review-context (missing capability URL).");
    }
    AcpMcpServerSpec review;
    review.name = WireName(context, kChildReviewContextServer);
    review.command = program;
    review.args = {"mcp", "review"};
    review.env = {{"DRAV_REVIEW_CONTEXT_MODE", "1"},
                  {"DRAV_REVIEW_CONTEXT_URL", *context.review_context_capability_url}};
    servers.push_back(std::move(review));
  }
  return servers;
}

std::string AcpReviewFlowMcp::WireName(const RuntimeStartContext& context, std::string_view name) {
  // Without an identity the plain name is used, which is also what an unsuffixed identity gives.
  if (context.launch_identity) return context.launch_identity->AllowlistWireName(name);
  return std::string(name);
}

std::vector<AcpMcpServerSpec> AcpInteractiveDravMcp::Build(const RuntimeStartContext& context,
                                                           std::string_view harness) {
  std::vector<AcpMcpServerEnvVar> environment;
  // The servers share this one list. Without a server URL the variable is left out and not set to
  // an empty value.
  if (context.server_url && !context.server_url->empty()) environment.push_back({"DRAV_URL", *context.server_url});
  std::vector<AcpMcpServerSpec> servers;
  for (const DravMcpServer& definition : DravMcpServers::ForHarness(harness)) {
    // A missing program path becomes an empty command here; unlike the review flow, this path
    // makes no check for it.
    servers.push_back(
        AcpMcpServerSpec{definition.name, context.brindaval_path.value_or(""), definition.args, environment});
  }
  return servers;
}

}  // namespace drav
