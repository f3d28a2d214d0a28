#include "daemon/vendors/claude/claude_launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "core/accounts/account_resolution.h"
#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/base/unicode_space.h"
#include "core/config/binary_probe.h"
#include "core/config/config_file_lock.h"
#include "core/config/config_root.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_system_overlay.h"
#include "core/fs/path_text.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"
#include "core/harness/claude/claude_harness.h"
#include "core/harness/claude/claude_paths.h"
#include "core/harness/claude/claude_plugin_settings.h"
#include "core/json/element_access.h"
#include "core/json/values.h"
#include "core/json/writer.h"
#include "core/mcp/drav_mcp_servers.h"
#include "core/mcp/review_launch_builder.h"
#include "daemon/config/daemon_config.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsSet(const std::optional<std::string>& value) { return value && !value->empty(); }

bool IsSessionOption(std::string_view name) {
  return std::find(std::begin(ClaudeSessionArgs::kNames), std::end(ClaudeSessionArgs::kNames), name) !=
         std::end(ClaudeSessionArgs::kNames);
}

constexpr LogMessage kLogOverlayFailed{1051841810, LogLevel::kWarning, "LogOverlayFailed",
                                       "Failed to overlay .claude settings for agent {AgentId} (continuing): {Error}"};
constexpr LogMessage kLogMcpConfigFailed{2069400092, LogLevel::kWarning, "LogMcpConfigFailed",
                                         "Failed to write .mcp.json for agent {AgentId} (continuing): {Error}"};
constexpr LogMessage kLogTrustWorktreeFailed{1253752639, LogLevel::kWarning, "LogTrustWorktreeFailed",
                                             "Failed to pre-trust worktree for agent {AgentId} (continuing): {Error}"};
constexpr LogMessage kLogToolPermissionsFailed{
    846329044, LogLevel::kWarning, "LogToolPermissionsFailed",
    "Failed to merge tool permissions for agent {AgentId} (continuing): {Error}"};
constexpr LogMessage kLogCleanupSymlinkFailed{1067130175, LogLevel::kWarning, "LogCleanupSymlinkFailed",
                                              "Failed to remove claude project symlink for agent {AgentId}: {Error}"};
constexpr LogMessage kLogCleanupMcpConfigFailed{788211214, LogLevel::kWarning, "LogCleanupMcpConfigFailed",
                                                "Failed to remove mcp config for agent {AgentId}: {Error}"};
constexpr LogMessage kLogAllowlistEntryUnknown{
    1551455384, LogLevel::kWarning, "LogAllowlistEntryUnknown",
    "MCP allowlist entry '{Name}' is not a drav-owned server — skipping (agent {AgentId})"};
constexpr LogMessage kLogAllowlistEntryStripped{
    1463139597, LogLevel::kWarning, "LogAllowlistEntryStripped",
    "MCP allowlist entry '{Name}' can start flows — stripped (agent {AgentId})"};

// Serialises the read-modify-write of the person's .claude.json between the
// launches of this daemon (other processes are kept out by the file lock).
std::mutex& TrustStepGate() {
  static std::mutex gate;
  return gate;
}

json::JsonElement TrueElement() { return json::ParseElement("true").value(); }

json::JsonElement ElementOfObject(const json::JsonObject& object) { return json::ElementOf(object).value(); }

bool IsTrue(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* value = object.Find(name);
  return value && value->kind() == json::JsonElement::Kind::kTrue;
}

std::optional<json::JsonObject> ObjectMember(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* value = object.Find(name);
  return value ? json::ObjectOf(*value) : std::nullopt;
}

bool ClaudeEntryExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The file's object; none for a missing file; an error for one that cannot
// be read or is no JSON object.
Result<std::optional<json::JsonObject>> ReadJsonObjectFile(const std::string& path) {
  if (!ClaudeEntryExists(path)) return std::optional<json::JsonObject>();
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return text.error();
  Result<json::JsonObject> object = json::ParseObject(*text);
  if (!object) return object.error();
  return std::optional<json::JsonObject>(std::move(*object));
}

// A worktree settings file: anything unreadable counts as empty.
json::JsonObject LoadOrEmpty(const std::string& path) {
  Result<std::optional<json::JsonObject>> loaded = ReadJsonObjectFile(path);
  return loaded && *loaded ? std::move(**loaded) : json::JsonObject();
}

Result<void> EnsureDirectory(const std::string& path) {
  std::error_code failed;
  std::filesystem::create_directories(path, failed);
  if (failed) return Error::FromErrno(failed.value(), "create the directory", path);
  return {};
}

// Replaces the file through "<name>.tmp-<pid>-<32 hex>", synced before the
// rename. Without `mode` an existing file keeps its bits and a new one is
// owner-only.
Result<void> WriteFileAtomicJson(const std::string& path, const json::JsonObject& root, std::optional<mode_t> mode) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    if (Result<void> made = EnsureDirectory(parent); !made) return made;
  }
  std::string text;
  json::Writer writer(json::IndentedOptions(), text);
  writer.Element(ElementOfObject(root));
  if (!writer.ok()) return Error::Make(ErrorReason::kInvalid, writer.error());
  writer.TrimToText();
  AtomicWriteOptions options;
  options.mode = mode;
  options.temporary_name = VendorTemporaryName;
  return WriteFileAtomic(path, text, options);
}

std::string WorktreePathOf(const std::shared_ptr<const WorktreeInfo>& worktree) {
  return worktree ? worktree->path : std::string();
}

}  // namespace

std::optional<std::string> ClaudeSessionArgs::Next(const std::vector<std::string>& arguments, size_t index) {
  if (index + 1 >= arguments.size() || StartsWith(arguments[index + 1], "-")) return std::nullopt;
  return arguments[index + 1];
}

bool ClaudeSessionArgs::SelectsSession(const std::vector<std::string>& arguments,
                                       std::optional<std::string>& session_id) {
  session_id.reset();
  int count = 0;
  std::optional<std::string> candidate;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;
    if (argument.size() < 2) continue;
    std::optional<std::string> value;
    if (StartsWith(argument, "--")) {
      const size_t equals = argument.find('=');
      const std::string_view name = std::string_view(argument).substr(0, equals);
      if (!IsSessionOption(name)) continue;
      if (name == "--session-id" || name == "--resume") {
        value = equals != std::string::npos ? std::optional<std::string>(argument.substr(equals + 1)) : Next(arguments, i);
      }
    } else if (argument[0] == '-') {
      const std::string_view letters = std::string_view(argument).substr(1);
      if (letters.find('c') == std::string_view::npos && letters.find('r') == std::string_view::npos) continue;
      if (argument == "-r") value = Next(arguments, i);
    } else {
      continue;
    }
    ++count;
    // The option may itself be the value of the option before it; then it
    // leaves the candidate as it was.
    const bool stands_alone = i == 0 || !StartsWith(arguments[i - 1], "-") ||
                              (StartsWith(arguments[i - 1], "--") && arguments[i - 1].find('=') != std::string::npos);
    if (stands_alone) candidate = std::move(value);
  }
  if (count == 1 && candidate && json::Guid::Parse(*candidate)) session_id = candidate;
  return count >= 1;
}

std::optional<std::string> ClaudePermissionModeArgs::Selected(const std::vector<std::string>& arguments) {
  constexpr std::string_view kOption = "--permission-mode";
  std::optional<std::string> mode;
  bool ambiguous = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;
    std::optional<std::string> value;
    bool separate = false;
    if (argument == kOption) {
      value = ClaudeSessionArgs::Next(arguments, i);
      separate = true;
    } else if (argument.size() > kOption.size() && StartsWith(argument, kOption) && argument[kOption.size()] == '=') {
      value = argument.substr(kOption.size() + 1);
    } else {
      continue;
    }
    if (i > 0 && StartsWith(arguments[i - 1], "-") && arguments[i - 1].find('=') == std::string::npos) {
      ambiguous = true;
    }
    if (value) {
      mode = std::move(value);
      if (separate) ++i;
    }
  }
  if (ambiguous) return "plan";
  if (mode == "default") return "manual";
  return mode;
}

bool ClaudeLauncher::IsAvailable() const {
  return harnesses_->Binaries().Resolve(harnesses_->LaunchCommand(HarnessId::kClaude, config_.programs.claude_path)).has_value();
}

std::optional<ClaudePaths> ClaudeLauncher::PathsFor(const std::shared_ptr<const ResolvedAccount>& account) const {
  if (account) return ClaudePaths::OfAccount(config_.paths.home->path, account->directory);
  return harnesses_->Of<ClaudeHarness>().Paths();
}

bool ClaudeLauncher::HooksWired(const RuntimeStartContext& context) const {
  const std::optional<ClaudePaths> paths = PathsFor(context.account);
  if (!paths) return false;
  std::string directory = WorktreePathOf(context.worktree);
  if (directory.empty()) directory = context.source_repo_path.value_or("");
  return ClaudePluginInstaller::RunsHooks(paths->UserSettings(), directory);
}

Result<void> ClaudeLauncher::Prepare(const RuntimeStartContext& context) {
  if (context.is_review_flow && context.work == WorkLocation::kBorrowedCwd) {
    return Error::Make(PtyRuntimeReason::kLaunchRefused, std::string(kBorrowedReviewFlowRefusal));
  }
  if (context.work != WorkLocation::kOwnedWorktree || !context.worktree) return {};
  const std::string agent_id = context.agent_id.value_or("");
  const std::optional<ClaudePaths> paths = PathsFor(context.account);
  if (!paths) {
    logger_.Log(kLogOverlayFailed, agent_id, "the account's Claude Code directory is not known to this daemon");
    return {};
  }
  const std::string repo = context.source_repo_path.value_or("");
  const std::string& wt = context.worktree->path;

  Result<void> overlaid = [&]() -> Result<void> {
    if (!repo.empty() && IsExistingDirectory(repo + "/.claude")) {
      if (Result<void> copied = FileSystemOverlay::OverlayDirectory(repo + "/.claude", wt + "/.claude"); !copied) {
        return copied;
      }
    }
    if (!repo.empty()) SymlinkClaudeProjectDir(repo, wt, *paths);
    return {};
  }();
  if (!overlaid) logger_.Log(kLogOverlayFailed, agent_id, overlaid.error().message);
  if (Result<void> written = WriteMcpConfig(repo, wt, *paths, config_.programs.brindaval_path); !written) {
    logger_.Log(kLogMcpConfigFailed, agent_id, written.error().message);
  }
  if (Result<void> trusted = TrustWorktreeInClaudeConfig(wt, *paths, config_.paths.config_root->LockDirectory());
      !trusted) {
    logger_.Log(kLogTrustWorktreeFailed, agent_id, trusted.error().message);
  }
  if (context.tools && !context.tools->empty()) {
    if (Result<void> merged = MergeToolPermissions(wt, *context.tools); !merged) {
      logger_.Log(kLogToolPermissionsFailed, agent_id, merged.error().message);
    }
  }
  return {};
}

void ClaudeLauncher::Cleanup(const LauncherCleanup& agent) {
  const std::string wt = WorktreePathOf(agent.worktree);
  if (agent.work == WorkLocation::kOwnedWorktree && !wt.empty()) {
    if (const std::optional<ClaudePaths> paths = PathsFor(agent.account)) {
      if (Result<void> removed = RemoveClaudeProjectSymlink(wt, *paths); !removed) {
        logger_.Log(kLogCleanupSymlinkFailed, wt, removed.error().message);
      }
    }
  }
  if (agent.mcp_config_path && !agent.mcp_config_path->empty()) {
    if (::unlink(agent.mcp_config_path->c_str()) != 0 && errno != ENOENT) {
      logger_.Log(kLogCleanupMcpConfigFailed, wt,
                  Error::FromErrno(errno, "remove", *agent.mcp_config_path).message);
    }
  }
}

void ClaudeLauncher::SymlinkClaudeProjectDir(const std::string& repo, const std::string& wt,
                                             const ClaudePaths& paths) {
  const std::string target = paths.ProjectDir(repo);
  const std::string link = paths.ProjectDir(wt);
  if (!IsExistingDirectory(paths.Projects()) || !IsExistingDirectory(target) || ClaudeEntryExists(link)) return;
  (void)::symlink(target.c_str(), link.c_str());
}

Result<void> ClaudeLauncher::RemoveClaudeProjectSymlink(const std::string& wt, const ClaudePaths& paths) {
  const std::string link = paths.ProjectDir(wt);
  struct stat info {};
  if (::lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {};
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove the link", link);
  return {};
}

std::string ClaudeLauncher::NormalizeClaudeProjectKey(const std::string& path) { return FullPath(path); }

Result<void> ClaudeLauncher::WriteMcpConfig(const std::string& repo, const std::string& wt, const ClaudePaths& paths,
                                            const std::string& cli_command) {
  Result<std::optional<json::JsonObject>> user = ReadJsonObjectFile(paths.ClaudeJson());
  if (!user) return user.error();
  if (!*user) return {};
  const std::optional<json::JsonObject> projects = ObjectMember(**user, "projects");
  if (!projects) return {};
  std::string key = NormalizeClaudeProjectKey(repo);
  std::optional<json::JsonObject> project = ObjectMember(*projects, key);
  if (!project || !project->Find("mcpServers")) {
    key = repo;
    project = ObjectMember(*projects, key);
  }
  const std::optional<json::JsonObject> servers = project ? ObjectMember(*project, "mcpServers") : std::nullopt;
  if (!servers || servers->empty()) return {};

  const std::string file = wt + "/.mcp.json";
  Result<std::optional<json::JsonObject>> existing = [&]() -> Result<std::optional<json::JsonObject>> {
    if (!ClaudeEntryExists(file)) return std::optional<json::JsonObject>();
    Result<std::string> text = SharedFileText::ReadAllTextShared(file);
    if (!text) return text.error();
    Result<json::JsonElement> element = json::ParseElement(*text);
    if (!element) return element.error();
    return json::ObjectOf(*element);
  }();
  if (!existing) return existing.error();
  json::JsonObject root = existing->value_or(json::JsonObject());
  json::JsonObject worktree_servers = ObjectMember(root, "mcpServers").value_or(json::JsonObject());

  const std::optional<std::string> plugin_key = ClaudePluginInstaller::EnabledDravPluginKey(paths.UserSettings());
  const bool plugin_serves =
      plugin_key && ClaudePluginInstaller::EffectiveMcpJsonPath(paths.UserSettings(), *plugin_key).has_value();
  for (const auto& [name, entry] : *servers) {
    if (plugin_serves && McpRegistrationAudit::IsCanonicalDravEntry(name, entry, cli_command, key)) continue;
    if (worktree_servers.Find(name) || entry.kind() == json::JsonElement::Kind::kNull) continue;
    std::optional<json::JsonObject> copy = json::ObjectOf(entry);
    if (!copy) {
      worktree_servers.Set(name, entry);
      continue;
    }
    // Tokens stay out of a worktree the agent may commit.
    copy->Remove("env");
    copy->Remove("headers");
    worktree_servers.Set(name, ElementOfObject(*copy));
  }
  root.Set("mcpServers", ElementOfObject(worktree_servers));
  return WriteFileAtomicJson(file, root, 0600);
}

Result<void> ClaudeLauncher::TrustWorktreeInClaudeConfig(const std::string& wt, const ClaudePaths& paths,
                                                         const std::string& lock_directory) {
  std::lock_guard gate(TrustStepGate());
  Result<ConfigFileLock::Lease> lease = ConfigFileLock::Acquire(paths.ClaudeJson(), lock_directory);
  if (!lease) return lease.error();

  // The person's file is never replaced by a reconstruction.
  Result<std::optional<json::JsonObject>> loaded = ReadJsonObjectFile(paths.ClaudeJson());
  if (!loaded) return loaded.error();
  json::JsonObject root = loaded->value_or(json::JsonObject());
  json::JsonObject projects = ObjectMember(root, "projects").value_or(json::JsonObject());
  const std::string key = NormalizeClaudeProjectKey(wt);
  json::JsonObject entry = ObjectMember(projects, key).value_or(json::JsonObject());
  if (!IsTrue(entry, "hasTrustDialogAccepted") || !IsTrue(root, "hasSeenAutoDefaultNudge")) {
    entry.Set("hasTrustDialogAccepted", TrueElement());
    projects.Set(key, ElementOfObject(entry));
    root.Set("projects", ElementOfObject(projects));
    root.Set("hasSeenAutoDefaultNudge", TrueElement());
    if (Result<void> written = WriteJsonAtomic(paths.ClaudeJson(), root); !written) return written;
  }

  const std::vector<std::string> names = ReadMcpJsonServerNames(wt);
  if (names.empty()) return {};
  if (Result<void> made = EnsureDirectory(wt + "/.claude"); !made) return made;
  const std::string settings_path = wt + "/.claude/settings.local.json";
  json::JsonObject settings = LoadOrEmpty(settings_path);
  bool changed = false;
  if (!IsTrue(settings, "enableAllProjectMcpServers")) {
    settings.Set("enableAllProjectMcpServers", TrueElement());
    changed = true;
  }
  std::vector<std::string> enabled;
  if (const json::JsonElement* listed = settings.Find("enabledMcpjsonServers")) {
    for (const json::JsonElement& item : json::ArrayOf(*listed).value_or(std::vector<json::JsonElement>())) {
      if (std::optional<std::string> name = json::StringOf(item)) enabled.push_back(std::move(*name));
    }
  }
  bool added = false;
  for (const std::string& name : names) {
    if (std::find(enabled.begin(), enabled.end(), name) != enabled.end()) continue;
    enabled.push_back(name);
    added = true;
  }
  if (added) {
    json::Writer writer(json::ContextOptions());
    writer.BeginArray();
    for (const std::string& name : enabled) writer.String(name);
    writer.EndArray();
    settings.Set("enabledMcpjsonServers", json::ParseElement(writer.text()).value());
  }
  if (added || changed) return WriteJsonAtomic(settings_path, settings);
  return {};
}

Result<void> ClaudeLauncher::MergeToolPermissions(const std::string& wt, const std::vector<std::string>& tools) {
  const std::string path = wt + "/.claude/settings.local.json";
  json::JsonObject root = LoadOrEmpty(path);
  json::JsonObject permissions = ObjectMember(root, "permissions").value_or(json::JsonObject());
  std::vector<json::JsonElement> allow;
  if (const json::JsonElement* listed = permissions.Find("allow")) {
    allow = json::ArrayOf(*listed).value_or(std::vector<json::JsonElement>());
  }
  std::vector<std::string> existing;
  for (const json::JsonElement& item : allow) {
    if (std::optional<std::string> rule = json::StringOf(item)) existing.push_back(std::move(*rule));
  }
  json::Writer writer(json::ContextOptions());
  writer.BeginArray();
  for (const json::JsonElement& item : allow) writer.Element(item);
  for (const std::string& tool : tools) {
    if (std::find(existing.begin(), existing.end(), tool) != existing.end()) continue;
    existing.push_back(tool);
    writer.String(tool);
  }
  writer.EndArray();
  permissions.Set("allow", json::ParseElement(writer.text()).value());
  root.Set("permissions", ElementOfObject(permissions));
  if (Result<void> made = EnsureDirectory(wt + "/.claude"); !made) return made;
  return WriteJsonAtomic(path, root);
}

std::vector<std::string> ClaudeLauncher::ReadMcpJsonServerNames(const std::string& wt) {
  std::vector<std::string> names;
  Result<std::optional<json::JsonObject>> root = ReadJsonObjectFile(wt + "/.mcp.json");
  if (!root || !*root) return names;
  if (std::optional<json::JsonObject> servers = ObjectMember(**root, "mcpServers")) {
    for (const auto& [name, value] : *servers) names.push_back(name);
  }
  return names;
}

Result<void> ClaudeLauncher::WriteJsonAtomic(const std::string& path, const json::JsonObject& root) {
  return WriteFileAtomicJson(path, root, std::nullopt);
}

std::vector<std::string> ClaudeLauncher::AllowlistedServers(const RuntimeStartContext& context) const {
  std::vector<std::string> ids;
  for (const std::string& entry : context.mcp_allowlist.value_or(std::vector<std::string>())) {
    std::optional<DravMcpServerDescriptor> descriptor = DravMcpRegistry::Resolve(entry);
    if (descriptor && !descriptor->starts_flows) ids.push_back(descriptor->id);
  }
  return ids;
}

std::string ClaudeLauncher::AllowedTools(const std::vector<std::string>& server_ids) {
  std::vector<std::string> seen;
  std::string joined;
  for (const std::string& id : server_ids) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    std::vector<std::string> tools;
    if (id == kFlowResultServer || EqualsIgnoreAsciiCase(id, kFlowResultServer)) {
      for (const ReservedResultChannelTool& tool : DravMcpRegistry::ReservedResultChannelTools()) {
        if (tool.unattended_safe) tools.emplace_back(tool.name);
      }
    } else {
      for (std::string_view tool : DravMcpRegistry::ReadOnlyReviewToolsOf(id)) tools.emplace_back(tool);
    }
    std::sort(tools.begin(), tools.end());
    for (const std::string& tool : tools) {
      if (!joined.empty()) joined += ",";
      joined += "mcp__" + id + "__" + tool;
    }
  }
  return joined;
}

std::string ClaudeLauncher::ReviewFlowMcpConfig(const RuntimeStartContext& context) const {
  const std::string agent_id = context.agent_id.value_or("");
  if (IsBlankText(config_.hub.server_url) || IsBlankText(config_.programs.brindaval_path)) return "{\"mcpServers\":{}}";
  struct Server {
    std::string id;
    std::vector<std::string> args;
    bool flow_agent = false;
  };
  std::vector<Server> servers = {{std::string(kFlowResultServer), {"mcp", "flow-result"}, true}};
  for (const std::string& entry : context.mcp_allowlist.value_or(std::vector<std::string>())) {
    std::optional<DravMcpServerDescriptor> descriptor = DravMcpRegistry::Resolve(entry);
    if (!descriptor) {
      logger_.Log(kLogAllowlistEntryUnknown, entry, agent_id);
      continue;
    }
    if (descriptor->starts_flows) {
      logger_.Log(kLogAllowlistEntryStripped, entry, agent_id);
      continue;
    }
    Server server{descriptor->id, descriptor->args, false};
    auto same = std::find_if(servers.begin(), servers.end(), [&](const Server& s) { return s.id == server.id; });
    if (same != servers.end()) {
      *same = std::move(server);
    } else {
      servers.push_back(std::move(server));
    }
  }
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("mcpServers");
  writer.BeginObject();
  for (const Server& server : servers) {
    writer.Name(server.id);
    writer.BeginObject();
    writer.Name("command");
    writer.String(config_.programs.brindaval_path);
    writer.Name("args");
    writer.BeginArray();
    for (const std::string& arg : server.args) writer.String(arg);
    writer.EndArray();
    writer.Name("env");
    writer.BeginObject();
    writer.Name("DRAV_URL");
    writer.String(config_.hub.server_url);
    if (server.flow_agent) {
      writer.Name("DRAV_FLOW_AGENT_ID");
      writer.String(agent_id);
    }
    writer.EndObject();
    writer.EndObject();
  }
  writer.EndObject();
  writer.EndObject();
  return std::string(writer.text());
}

Result<LauncherArgs> ClaudeLauncher::BuildArgs(const RuntimeStartContext& context) {
  LauncherArgs result;
  std::vector<std::string>& args = result.args;
  const auto add_model = [&] {
    if (IsSet(context.model) && ToLowerAscii(*context.model) != "default") {
      args.push_back("--model");
      args.push_back(*context.model);
    }
  };
  if (context.is_review && context.review_launch) {
    const ReviewLaunchPlan& review = *context.review_launch;
    args.push_back("--mcp-config");
    args.push_back(review.mcp_config_path.value_or(""));
    args.push_back("--system-prompt");
    args.push_back(review.system_prompt);
    args.push_back("--permission-mode");
    args.push_back("auto");
    args.push_back("--allowedTools");
    args.push_back(AllowedTools({std::string(kReviewServer)}));
    add_model();
    result.mcp_config_path = review.mcp_config_path;
    return result;
  }
  if (IsSet(context.resume_session_id)) {
    args.push_back("--resume");
    auto digits = GuidDigitsAnyNotation(*context.resume_session_id);
    args.push_back(digits ? HyphenatedGuid(*digits) : *context.resume_session_id);
  } else if (IsSet(context.pinned_session_id)) {
    args.push_back("--session-id");
    args.push_back(*context.pinned_session_id);
  }
  if (context.is_review_flow) {
    const bool borrowed = context.work == WorkLocation::kBorrowedCwd;
    const bool hooks_missing = !borrowed && !HooksWired(context);
    if (!borrowed) {
      args.push_back("--permission-mode");
      args.push_back(hooks_missing ? "dontAsk" : "auto");
    }
    args.push_back("--strict-mcp-config");
    args.push_back("--mcp-config");
    args.push_back(ReviewFlowMcpConfig(context));
    std::vector<std::string> servers = {std::string(kFlowResultServer)};
    for (std::string& id : AllowlistedServers(context)) servers.push_back(std::move(id));
    args.push_back("--allowedTools");
    args.push_back(AllowedTools(servers));
    args.push_back("--disallowedTools");
    args.push_back(borrowed || hooks_missing ? "Agent,Edit,MultiEdit,Write,NotebookEdit,Bash,PowerShell" : "Agent");
  } else if (IsSet(context.permission_mode)) {
    args.push_back("--permission-mode");
    args.push_back(*context.permission_mode);
  }
  if (IsSet(context.effort)) {
    args.push_back("--effort");
    args.push_back(*context.effort);
  }
  add_model();
  if (IsSet(context.prompt)) {
    args.push_back("--");
    args.push_back(*context.prompt);
  }
  return result;
}

const std::vector<std::string>& ClaudePermissionModePolicy::Modes() {
  static const std::vector<std::string> kModes = {"manual", "acceptEdits", "auto", "bypassPermissions"};
  return kModes;
}

std::optional<std::string> ClaudePermissionModePolicy::RejectionReason(const LaunchAgentCommand& command) {
  if (!command.permission_mode) return std::nullopt;
  const std::string vendor = command.vendor.value_or("");
  if (!EqualsIgnoreAsciiCase(vendor, "claude")) {
    return "permission_mode_wrong_vendor: a permission mode was supplied for vendor '" + vendor +
           "' — permission modes apply only to Claude launches.";
  }
  switch (command.kind) {
    case LaunchKind::kDefault:
      break;
    case LaunchKind::kReview:
      return std::string("permission_mode_not_overridable: PR-review launches use a fixed containment; permission "
                         "mode selection applies only to interactive launches.");
    case LaunchKind::kReviewFlow:
      return std::string("permission_mode_not_overridable: review-flow reviewers run under their own containment "
                         "posture, so a permission mode does not apply.");
    default:
      return "permission_mode_not_overridable: launch kind '" + std::to_string(static_cast<int>(command.kind)) +
             "' is not an interactive launch; permission mode selection applies only to interactive launches.";
  }
  if (command.borrowed) {
    return std::string("permission_mode_not_overridable: a borrowed launch runs in the requester's real checkout, "
                       "so a permission mode does not apply.");
  }
  const std::vector<std::string>& modes = Modes();
  if (std::find(modes.begin(), modes.end(), *command.permission_mode) != modes.end()) return std::nullopt;
  std::string known;
  for (const std::string& mode : modes) {
    if (!known.empty()) known += ", ";
    known += mode;
  }
  return "permission_mode_invalid: unknown permission mode '" + *command.permission_mode + "'. Valid values: " +
         known + ".";
}

std::vector<std::string> ClaudePermissionModePolicy::AdvertisedVendors(const std::vector<std::string>& vendors) {
  for (const std::string& vendor : vendors) {
    if (EqualsIgnoreAsciiCase(vendor, "claude")) return {"claude"};
  }
  return {};
}

Result<LauncherArgs> ClaudeLauncher::BuildPassthrough(const RuntimeStartContext&,
                                                      const std::vector<std::string>& arguments) {
  LauncherArgs result;
  result.permission_mode = ClaudePermissionModeArgs::Selected(arguments);
  std::optional<std::string> session_id;
  if (ClaudeSessionArgs::SelectsSession(arguments, session_id)) {
    result.args = arguments;
    result.session_id = std::move(session_id);
    return result;
  }
  const std::string fresh = RandomGuid().ToString();
  result.args = {"--session-id", fresh};
  result.args.insert(result.args.end(), arguments.begin(), arguments.end());
  result.session_id = fresh;
  return result;
}

const Shared<const ClaudeReviewerModelResolver>& ClaudeReviewerModelResolver::Shared() {
  static const drav::Shared<const ClaudeReviewerModelResolver> kShared = MakeShared<const ClaudeReviewerModelResolver>();
  return kShared;
}

std::optional<std::string> ClaudeReviewerModelResolver::FamilyOf(std::string_view lowered) {
  static constexpr std::string_view kFamilies[] = {"opus", "sonnet", "haiku"};
  for (std::string_view family : kFamilies) {
    if (lowered == family) return std::string(family);
  }
  if (lowered.size() < 7 || !StartsWith(lowered, "claude-")) return std::nullopt;
  // Letters and digits around the name make it part of another word. Bytes
  // of a multi-byte character count as letters.
  const auto is_word = [](unsigned char c) { return std::isalnum(c) != 0 || c >= 0x80; };
  std::optional<std::string> found;
  for (std::string_view family : kFamilies) {
    bool token = false;
    for (size_t at = lowered.find(family); at != std::string_view::npos; at = lowered.find(family, at + 1)) {
      const size_t after = at + family.size();
      if ((at == 0 || !is_word(lowered[at - 1])) && (after == lowered.size() || !is_word(lowered[after]))) {
        token = true;
        break;
      }
    }
    if (!token) continue;
    if (found) return std::nullopt;
    found = std::string(family);
  }
  return found;
}

ReviewerModelResolution ClaudeReviewerModelResolver::Resolve(std::string_view requested_model) const {
  ReviewerModelResolution resolution;
  if (!ReviewerModelSyntax::IsWellFormed(requested_model)) {
    resolution.disposition = "invalid";
    resolution.diagnostic_code = "malformed_model_id";
    return resolution;
  }
  const std::string trimmed(TrimAscii(requested_model));
  const std::string lowered = ToLowerAscii(trimmed);
  const std::optional<std::string> family = FamilyOf(lowered);
  if (!family) {
    resolution.disposition = "unavailable";
    return resolution;
  }
  resolution.disposition = "accept";
  resolution.canonical_requested_model = lowered;
  resolution.launch_model = trimmed;
  resolution.equivalence_key = "claude/" + *family;
  return resolution;
}

}  // namespace drav
