/*
 * Turns a start request into a Codex command line in two stages. Prepare fills an owned worktree,
 * refuses the launch when the hooks are missing and then records trust for the worktree.
 * BuildArgs, BuildPassthrough or BuildAppServerLaunchArgs then assembles the argument vector for
 * its kind of launch. Prepare has to come first, because the files it copies into the worktree are
 * among those BuildArgs reads when it decides on the hook-trust bypass. Nothing about a launch is
 * stored between the calls, so each one works out paths and hooks again from the context and the
 * disk.
 */
#include "daemon/vendors/codex/launch/codex_launcher.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/accounts/account_resolution.h"
#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/base/unicode_space.h"
#include "core/config/config_root.h"
#include "core/fs/file_system_overlay.h"
#include "core/fs/shared_read.h"
#include "core/git/git_runner.h"
#include "core/harness/codex/codex_config_toml.h"
#include "core/harness/codex/codex_harness.h"
#include "core/harness/codex/codex_hooks.h"
#include "core/harness/codex/codex_paths.h"
#include "core/harness/codex/codex_toml.h"
#include "core/json/element_access.h"
#include "core/mcp/review_launch_builder.h"
#include "core/process/shell_argument.h"
#include "daemon/config/daemon_config.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/vendors/codex/codex_posture_policy.h"
#include "daemon/worktrees/worktree_hardening.h"
#include "daemon/worktrees/worktree_info.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {
namespace {

// Placeholders are filled by position, so a Log call passes its arguments in the order the
// template names them: here the agent id, then the error text.
constexpr LogMessage kLogCodexOverlayFailed{1410001, LogLevel::kWarning, "LogOverlayFailed",
                                       "Failed to overlay .codex settings for agent {AgentId} (continuing): {Error}"};
constexpr LogMessage kLogTrustFailed{1410002, LogLevel::kWarning, "LogTrustFailed",
                                     "Failed to pre-trust worktree for agent {AgentId} (continuing): {Error}"};
constexpr LogMessage kLogTrustNotPersisted{1410003, LogLevel::kWarning, "LogTrustNotPersisted",
                                           "Failed to read/write {Path}; Codex worktree pre-trust not persisted: {Error}"};
constexpr LogMessage kLogModelMigrated{
    1410004, LogLevel::kInformation, "LogModelMigrated",
    "Agent {AgentId}: codex retired model '{Requested}'; launching with '{Migrated}' from its own acknowledged "
    "migration map, which is what codex would resolve after prompting."};
constexpr LogMessage kLogToolsIgnoredForCodex{
    1410005, LogLevel::kDebug, "LogToolsIgnoredForCodex",
    "Tools array of length {Count} ignored for vendor=codex (no allowlist concept) — agent {AgentId}"};
constexpr LogMessage kLogTrackedHooksIgnored{
    1410006, LogLevel::kWarning, "LogTrackedHooksIgnored",
    "Agent {AgentId}: the checked-out branch tracks .codex/hooks.json, so its hooks are not trusted"};

constexpr LogMessage kLogEffortIgnored{1410007, LogLevel::kWarning, "LogEffortIgnored",
                                       "Reasoning effort '{Effort}' is not one Codex takes; agent {AgentId} starts "
                                       "with Codex's own default"};

// Relative to the checkout, because it is both appended to the worktree path and handed to git,
// which runs in that directory.
constexpr std::string_view kWorktreeHooks = ".codex/hooks.json";
// Counted after folding and after "max" has become "xhigh".
constexpr size_t kMaxEffortLength = 16;

// A missing string and an empty one count alike; a string of spaces still counts as text.
bool HasText(const std::optional<std::string>& value) { return value && !value->empty(); }

// Option and value become two separate arguments, so a value with spaces or quotes needs no shell
// quoting.
void AddPair(std::vector<std::string>& args, std::string_view option, std::string value) {
  args.emplace_back(option);
  args.push_back(std::move(value));
}

// Every hook command of a hooks.json, or none when the file cannot be read
// or has no hook table. A handler without a command string counts as "".
std::optional<std::vector<std::string>> HookCommandsIn(const std::string& path) {
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return std::nullopt;
  Result<json::JsonElement> root = json::ParseElement(*text);
  if (!root) return std::nullopt;
  const std::optional<json::JsonElement> hooks = json::MemberOf(*root, "hooks");
  const std::optional<json::JsonObject> events = hooks ? json::ObjectOf(*hooks) : std::nullopt;
  if (!events) return std::nullopt;
  std::vector<std::string> commands;
  // Three levels are walked: event, group, handler. For example
  // {"hooks":{"Stop":[{"hooks":[{"command":"a"}]},{}]}} gives "a" for the first group and "" for
  // the second.
  for (const auto& [event, groups] : *events) {
    for (const json::JsonElement& group : json::ArrayOf(groups).value_or(std::vector<json::JsonElement>{})) {
      const std::optional<json::JsonElement> handlers = json::MemberOf(group, "hooks");
      // A group without a handler list leaves an empty command instead of vanishing, so the caller
      // still has something to judge it by.
      if (!handlers) {
        commands.emplace_back();
        continue;
      }
      for (const json::JsonElement& handler : json::ArrayOf(*handlers).value_or(std::vector<json::JsonElement>{})) {
        commands.push_back(json::StringMemberOf(handler, "command").value_or(""));
      }
    }
  }
  return commands;
}

}  // namespace

bool GitTrackedFiles::IsTracked(const std::string& checkout, const std::string& relative_path) const {
  // The coroutine below writes here through a reference. That works because RunToCompletion
  // returns before this frame ends; an answer still empty afterwards means that no result was
  // stored.
  std::optional<Result<GitCaptureResult>> answer;
  GitRunSpec spec;
  spec.directory = checkout;
  // A plain index read on a loop of this thread's own: it carries no
  // configuration override, so it never waits for the daemon loop's proof.
  const bool ran = RunToCompletion(
      "codex hooks tracked check",
      [](GitRunner& git, GitRunSpec spec, std::string path,
         std::optional<Result<GitCaptureResult>>& out) -> boost::asio::awaitable<void> {
        // Without --error-unmatch, ls-files would exit 0 for an unknown path as well, and the exit
        // code would tell nothing. The "--" keeps the path from being read as an option.
        out = co_await git.RunGitCaptureResultUnproven(std::move(spec), {"ls-files", "--error-unmatch", "--", path});
      }(git_, spec, relative_path, answer));
  // Only a clean "not tracked" answer counts as untracked.
  if (!ran || !answer || !*answer) return true;
  return (*answer)->exit_code == 0;
}

// The config is held by reference and read again at each launch, so it must outlive the launcher.
CodexLauncher::CodexLauncher(const DaemonConfig& config, std::shared_ptr<const HarnessRegistry> harnesses,
                             Shared<const ICodexMcpInventory> inventory, Shared<const ITrackedFiles> tracked,
                             Logger logger)
    : config_(config),
      harnesses_(std::move(harnesses)),
      inventory_(std::move(inventory)),
      tracked_(std::move(tracked)),
      logger_(std::move(logger)) {}

// One list for the whole process, built on the first call. HooksInstalledIn requires hooks for
// these events, so adding one here makes Prepare refuse installations that do not cover it yet.
const std::vector<std::string>& CodexLauncher::HookEvents() {
  static const std::vector<std::string> kEvents = {"SessionStart", "Stop", "PermissionRequest"};
  return kEvents;
}

std::string CodexLauncher::Program() const {
  return harnesses_->LaunchCommand(HarnessId::kCodex, config_.programs.codex_path);
}

// Only looks the program up; nothing is started, so true does not say that Codex runs properly.
bool CodexLauncher::IsAvailable() const { return config_.paths.binaries->get()->Resolve(Program()).has_value(); }

CodexPaths CodexLauncher::PathsFor(const std::shared_ptr<const ResolvedAccount>& account) const {
  if (account) return CodexPaths::OfAccount(config_.paths.home->path, account->directory);
  return harnesses_->Of<CodexHarness>().Paths();
}

// The worktree wins over the source repository. With neither, the result is empty, and the hook
// checks test for that first: appending to an empty string would name /.codex/hooks.json at the
// file system root.
std::string CodexLauncher::WorktreePath(const RuntimeStartContext& context) const {
  if (context.worktree) return context.worktree->path;
  return context.source_repo_path.value_or("");
}

bool CodexLauncher::HooksInstalledIn(const std::string& path) {
  std::error_code error;
  // The error_code form keeps a file system error from throwing; such a path then reads as absent.
  if (!std::filesystem::exists(path, error)) return false;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return false;
  Result<json::JsonElement> root = json::ParseElement(*text);
  if (!root || !json::ObjectOf(*root)) return false;
  return CodexHooksParser::HasBrindavalHooksFor(*root, HookEvents());
}

// No value means either that the file is absent or that the branch tracks it. A caller that must
// tell the two apart has to test for the file itself, as MayBypassHookTrust does. Prepare and
// BuildArgs both get here, so one launch can log the warning twice.
std::optional<std::string> CodexLauncher::UntrackedWorktreeHooks(const RuntimeStartContext& context) const {
  const std::string directory = WorktreePath(context);
  if (directory.empty()) return std::nullopt;
  const std::string path = directory + "/" + std::string(kWorktreeHooks);
  std::error_code error;
  // Tested before asking git, so a worktree without the file costs no git process.
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  if (tracked_->IsTracked(directory, std::string(kWorktreeHooks))) {
    logger_.Log(kLogTrackedHooksIgnored, context.agent_id.value_or(""));
    return std::nullopt;
  }
  return path;
}

// An empty configured path counts as unset, and the program is then looked up among the binaries.
std::optional<std::string> CodexLauncher::OwnCli() const {
  if (config_.paths.drav_cli_path && !config_.paths.drav_cli_path->empty()) return config_.paths.drav_cli_path;
  return config_.paths.binaries->get()->Resolve(config_.programs.brindaval_path);
}

// Gathers the hook files in effect, the user's and the worktree's, and answers false at the first
// command that is not our own. Three own commands in the user's file and one foreign command in
// the worktree's give false.
bool CodexLauncher::MayBypassHookTrust(const RuntimeStartContext& context) const {
  std::vector<std::string> files = {PathsFor(context.account).UserHooksJson()};
  const std::string directory = WorktreePath(context);
  std::error_code error;
  if (!directory.empty() && std::filesystem::exists(directory + "/" + std::string(kWorktreeHooks), error)) {
    // A tracked file is in effect too, and is never trusted.
    const std::optional<std::string> untracked = UntrackedWorktreeHooks(context);
    // The file was found just above, so no value here means tracked rather than absent.
    if (!untracked) return false;
    files.push_back(*untracked);
  }
  const std::optional<std::string> own = OwnCli();
  // Stays false until an own command has been seen, so hook files that are missing or list no
  // commands do not earn the bypass.
  bool any = false;
  for (const std::string& file : files) {
    if (!std::filesystem::exists(file, error)) continue;
    const std::optional<std::vector<std::string>> commands = HookCommandsIn(file);
    // A file that exists but cannot be read or parsed, or has no hook table, settles the answer as
    // false, even when the other file holds only our hooks.
    if (!commands) return false;
    for (const std::string& command : *commands) {
      if (!CodexHooksParser::IsOwnHookCommand(command, own)) return false;
      any = true;
    }
  }
  return any;
}

Result<void> CodexLauncher::Prepare(const RuntimeStartContext& context) {
  // Both the kind of work and the worktree itself are required, so a borrowed directory is never
  // written to by the overlay or marked as trusted.
  const bool owned = context.work == WorkLocation::kOwnedWorktree && context.worktree;
  const CodexPaths paths = PathsFor(context.account);
  const std::string agent_id = context.agent_id.value_or("");
  if (owned) {
    const std::string& wt = context.worktree->path;
    const std::string repo = context.source_repo_path.value_or("");
    // The lambda joins both steps into one result, so the first error of either ends up in a
    // single warning.
    Result<void> overlaid = [&]() -> Result<void> {
      if (!repo.empty() && IsExistingDirectory(repo + "/.codex")) {
        if (Result<void> copied = FileSystemOverlay::OverlayDirectory(repo + "/.codex", wt + "/.codex"); !copied) {
          return copied;
        }
      }
      // Runs after the copy so that it works on the worktree as Codex will find it, including what
      // the overlay has just brought in.
      Result<std::vector<std::string>> neutralised = NeutralizeWorkspaceMcpConfig(wt);
      if (!neutralised) return neutralised.error();
      return {};
    }();
    if (!overlaid) logger_.Log(kLogCodexOverlayFailed, agent_id, overlaid.error().message);
  }

  // Evaluated after the overlay on purpose: a hooks file copied from the source repository counts.
  const std::optional<std::string> worktree_hooks = UntrackedWorktreeHooks(context);
  // Either file is enough. A tracked worktree file has already been dropped, so with one of those
  // only the user's file can satisfy the check.
  const bool installed =
      (worktree_hooks && HooksInstalledIn(*worktree_hooks)) || HooksInstalledIn(paths.UserHooksJson());
  if (!installed) {
    return Error::Make(PtyRuntimeReason::kLaunchRefused,
                       "Codex hooks not installed in " + paths.Root() + ". Run `drav accounts add codex " +
                           ShellArgument::Quote(paths.Root()) + "` " +
                           "to wire that directory, or `drav plugin install --codex --project` (project scope), and "
                           "try again.");
  }

  if (owned) {
    // Failure arrives in two ways, as a kFailed outcome or as an exception, and both end in a
    // warning rather than a refused launch.
    try {
      const CodexConfigToml toml(config_.paths.config_root->LockDirectory(), SystemClock());
      const CodexConfigOutcome outcome = toml.TrustWorktree(context.worktree->path, paths.ConfigToml());
      if (outcome.update == CodexConfigUpdate::kFailed) {
        logger_.Log(kLogTrustNotPersisted, paths.ConfigToml(), outcome.error ? outcome.error->message : "");
      }
    } catch (const std::exception& failure) {
      logger_.Log(kLogTrustFailed, agent_id, failure.what());
    }
  }
  if (context.tools && !context.tools->empty()) {
    logger_.Log(kLogToolsIgnoredForCodex, static_cast<int64_t>(context.tools->size()), agent_id);
  }
  return {};
}

// A review answers false without asking the policy. Other launches use the same Resolve call as
// BuildArgs, so the answer agrees with the --ask-for-approval value Codex is given; change the two
// together.
bool CodexLauncher::DisablesApprovalPrompts(const RuntimeStartContext& context) const {
  if (context.is_review) return false;
  return CodexPosturePolicy::Resolve(context.work, context.is_review_flow, context.codex_posture).approval == "never";
}

bool CodexLauncher::IsConcreteModel(const std::optional<std::string>& model) {
  return HasText(model) && !EqualsIgnoreAsciiCase(*model, "default");
}

// Checks the shape of the word, not a list of known efforts. "Max" is folded to "max", becomes
// "xhigh" and is passed quoted, while "x-high" fails on the hyphen and gives no value.
std::optional<std::string> CodexLauncher::EffortOverride(const std::optional<std::string>& effort) {
  if (!HasText(effort) || EqualsIgnoreAsciiCase(*effort, "auto")) return std::nullopt;
  const std::string folded = ToLowerAscii(*effort);
  const std::string value = folded == "max" ? "xhigh" : folded;
  if (value.size() > kMaxEffortLength) return std::nullopt;
  for (char c : value) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return "model_reasoning_effort=" + CodexToml::Quote(value);
}

std::string CodexLauncher::ResumeId(const std::string& id) {
  if (std::optional<std::string> digits = GuidDigits(id)) return HyphenatedGuid(*digits);
  return id;
}

// Adds nothing for an empty or "default" model, which leaves the choice to Codex.
void CodexLauncher::AddModelArg(std::vector<std::string>& args, const RuntimeStartContext& context) const {
  if (!IsConcreteModel(context.model)) return;
  std::string model = *context.model;
  // Reviews and review flows keep the requested model exactly; only ordinary launches follow the
  // migration map in the config of the launch's own account.
  if (!context.is_review && !context.is_review_flow) {
    const std::map<std::string, std::string> migrations =
        CodexConfigToml::ReadModelMigrations(PathsFor(context.account).ConfigToml());
    // One step only: with a to b and b to c in the map, a request for a launches b. A blank target
    // or one equal to the request is passed over, so no migration is logged when the model stays
    // the same.
    if (auto found = migrations.find(model);
        found != migrations.end() && !IsBlankText(found->second) && found->second != model) {
      logger_.Log(kLogModelMigrated, context.agent_id.value_or(""), model, found->second);
      model = found->second;
    }
  }
  AddPair(args, "-m", std::move(model));
}

std::optional<std::string> CodexLauncher::ApprovalsReviewerOption(const RuntimeStartContext& context) const {
  const std::optional<std::string> reviewer =
      CodexPosturePolicy::Reviewer(context.work, context.is_review, context.is_review_flow, context.codex_posture);
  if (!reviewer) return std::nullopt;
  return "approvals_reviewer=" + CodexToml::Quote(*reviewer);
}

// An error has to reach the caller as a failed launch, since the arguments would otherwise lack
// the isolation. A missing agent id is passed on as an empty string.
Result<void> CodexLauncher::AppendIsolation(std::vector<std::string>& args, const RuntimeStartContext& context,
                                            bool app_server) const {
  McpIsolationInputs inputs{.server_url = config_.hub.server_url,
                            .tool_path = config_.programs.brindaval_path,
                            .agent_id = context.agent_id.value_or(""),
                            .allowlist = context.mcp_allowlist};
  return CodexMcpIsolation::AppendMcpIsolationArgs(args, inputs, *inventory_, app_server, logger_);
}

// Needs context.review_launch to be set, because the plan is dereferenced without a test;
// BuildArgs tests it before calling.
LauncherArgs CodexLauncher::BuildReviewArgs(const RuntimeStartContext& context) const {
  const ReviewLaunchPlan& plan = *context.review_launch;
  LauncherArgs result;
  std::vector<std::string>& args = result.args;
  // Sandbox and approval are fixed here and do not come from the posture policy.
  args = {"--cd", WorktreePath(context), "--sandbox", "workspace-write", "--ask-for-approval", "on-request"};
  if (std::optional<std::string> reviewer = ApprovalsReviewerOption(context)) AddPair(args, "-c", *reviewer);
  // The hyphen in the server name is allowed in a bare TOML key, so the dotted path needs no
  // quotes.
  const std::string server = "mcp_servers." + std::string(kReviewServer);
  AddPair(args, "-c", server + ".command=" + CodexToml::Quote(plan.mcp.command));
  std::string list;
  // Builds a TOML array by hand: the arguments a and b give ["a","b"], and no arguments give [].
  for (size_t i = 0; i < plan.mcp.args.size(); ++i) list += (i > 0 ? "," : "") + CodexToml::Quote(plan.mcp.args[i]);
  AddPair(args, "-c", server + ".args=[" + list + "]");
  std::string env;
  for (size_t i = 0; i < plan.mcp.env.size(); ++i) {
    // Only the values are quoted. The names go in as bare keys, so they must consist of characters
    // TOML allows there.
    env += (i > 0 ? "," : "") + plan.mcp.env[i].first + "=" + CodexToml::Quote(plan.mcp.env[i].second);
  }
  AddPair(args, "-c", server + ".env={" + env + "}");
  if (IsConcreteModel(context.model)) AddPair(args, "-m", *context.model);
  args.emplace_back("--no-alt-screen");
  // Must stay last: everything after "--" is positional, so a prompt that begins with a dash is
  // not taken for an option.
  AddPair(args, "--", plan.system_prompt);
  return result;
}

Result<LauncherArgs> CodexLauncher::BuildArgs(const RuntimeStartContext& context) {
  // Refused before anything is built, so a posture meant for an ordinary launch is never silently
  // dropped or applied to one of these.
  if (context.codex_posture &&
      (context.is_review || context.is_review_flow || context.work == WorkLocation::kBorrowedCwd)) {
    return Error::Make(ErrorReason::kInvalidOperation, std::string(kPostureRefusal));
  }
  if (context.is_review && context.review_launch) return BuildReviewArgs(context);
  const CodexPosture posture = CodexPosturePolicy::Resolve(context.work, context.is_review_flow, context.codex_posture);
  LauncherArgs result;
  std::vector<std::string>& args = result.args;
  // "resume" is a subcommand and has to come ahead of the options that follow.
  if (HasText(context.resume_session_id)) AddPair(args, "resume", ResumeId(*context.resume_session_id));
  AddPair(args, "--cd", WorktreePath(context));
  AddPair(args, "--sandbox", posture.sandbox);
  AddPair(args, "--ask-for-approval", posture.approval);
  if (std::optional<std::string> reviewer = ApprovalsReviewerOption(context)) AddPair(args, "-c", *reviewer);
  if (MayBypassHookTrust(context)) args.emplace_back("--dangerously-bypass-hook-trust");
  // A review-flow participant that cannot be isolated is not launched at all.
  if (context.is_review_flow) {
    if (Result<void> isolated = AppendIsolation(args, context, false); !isolated) return isolated.error();
  }
  AddModelArg(args, context);
  if (std::optional<std::string> effort = EffortOverride(context.effort)) {
    AddPair(args, "-c", *effort);
  } else if (HasText(context.effort) && !EqualsIgnoreAsciiCase(*context.effort, "auto")) {
    logger_.Log(kLogEffortIgnored, *context.effort, context.agent_id.value_or(""));
  }
  args.emplace_back("--no-alt-screen");
  if (HasText(context.prompt)) AddPair(args, "--", *context.prompt);
  return result;
}

// Only the directory is taken from the context; its model, effort, prompt and posture are not
// read. The caller's arguments go last, after the fixed ones.
Result<LauncherArgs> CodexLauncher::BuildPassthrough(const RuntimeStartContext& context,
                                                     const std::vector<std::string>& arguments) {
  for (std::string_view flag : {"--cd", "--no-alt-screen"}) {
    if (std::find(arguments.begin(), arguments.end(), flag) != arguments.end()) {
      return Error::Make(ErrorReason::kArgument,
                         std::string(flag) + " is set by drav and cannot be overridden in `agent start codex -- …`");
    }
  }
  LauncherArgs result;
  result.args = {"--cd",     WorktreePath(context), "--sandbox", "workspace-write", "--ask-for-approval",
                 "on-request", "--no-alt-screen"};
  result.args.insert(result.args.end(), arguments.begin(), arguments.end());
  return result;
}

// The true passed to AppendIsolation adds a tool approval mode to each declared server, which the
// interactive form leaves out.
Result<std::vector<std::string>> CodexLauncher::BuildAppServerLaunchArgs(const RuntimeStartContext& context) const {
  std::vector<std::string> args = {"--disable", "apps"};
  if (context.is_review_flow) {
    if (Result<void> isolated = AppendIsolation(args, context, true); !isolated) return isolated.error();
  }
  return args;
}

}  // namespace drav
