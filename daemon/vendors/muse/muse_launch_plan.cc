/*
 * Turns a runtime start context and the daemon's configuration into what a Muse host is started
 * with: the session settings in a MuseLaunchPlan and the child's command line and environment in a
 * SpawnRequest. BuildPlan settles the session id, returns early for an interactive launch, and
 * takes a reviewer through a chain of refusals before it builds the MCP servers and the set of
 * admitted tools. For a reviewer it also writes a launch identity into the caller's context, so
 * later users of that context see it.
 */
#include "daemon/vendors/muse/muse_launch_plan.h"

#include <memory>

#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/fs/path_text.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "core/mcp/drav_mcp_servers.h"
#include "daemon/acp/launch_identity.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/config/daemon_config.h"
#include "daemon/runtimes/hosted_launch_markers.h"
#include "daemon/vendors/muse/muse_interaction_bridges.h"
#include "daemon/vendors/muse/muse_msp.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {
namespace {

Error MuseRefuse(std::string message) { return Error::Make(ErrorReason::kInvalidOperation, std::move(message)); }

// Absent, empty and all-whitespace text count alike.
bool MuseBlank(const std::optional<std::string>& text) { return !text || TrimAscii(*text).empty(); }

// Stops at one character, so "/" stays "/" while "/a//" becomes "/a".
std::string MuseWithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Both roots go through FullPath and lose trailing separators before they are compared as text, so
// "/x/cfg/" and "/x/cfg" are the same root. None means that a server needs no DRAV_CONFIG_DIR
// override.
std::optional<std::string> MuseLaunchPlanner::NonDefaultConfigDir(const DaemonConfig& config) {
  const std::string root = MuseWithoutTrailingSeparator(FullPath(config.paths.config_root->Directory()));
  const std::string home_root =
      MuseWithoutTrailingSeparator(FullPath(ConfigRoot::UnderHome(config.paths.home->path).Directory()));
  if (root == home_root) return std::nullopt;
  return root;
}

json::JsonElement MuseLaunchPlanner::RenderMcpServers(const std::vector<AcpMcpServerSpec>& servers,
                                                      const std::optional<std::string>& config_dir) {
  // A later server whose key coincides replaces the earlier one in place.
  std::vector<std::pair<std::string, const AcpMcpServerSpec*>> keyed;
  // A vector with a linear search keeps the servers in the order they were given. "a-b" followed
  // by "a_b" gives one entry "a_b", at the first one's position with the second one's spec.
  for (const AcpMcpServerSpec& server : servers) {
    // A server without a name gets the empty key, so two nameless servers also coincide.
    std::string key = server.name.value_or("");
    for (char& c : key) c = c == '-' ? '_' : c;
    bool replaced = false;
    for (auto& [existing, spec] : keyed) {
      if (existing == key) {
        spec = &server;
        replaced = true;
      }
    }
    if (!replaced) keyed.emplace_back(std::move(key), &server);
  }
  json::Writer w(json::ContextOptions());
  w.BeginObject();
  for (const auto& [key, server] : keyed) {
    w.Name(key);
    w.BeginObject();
    w.PlainName("transport");
    w.PlainString("stdio");
    w.PlainName("command");
    if (server->command) {
      w.String(*server->command);
    } else {
      w.Null();
    }
    w.PlainName("args");
    w.BeginArray();
    for (const std::string& arg : server->args) w.String(arg);
    w.EndArray();
    w.PlainName("env");
    w.BeginObject();
    for (const AcpMcpServerEnvVar& entry : server->env) {
      // The server's own value is dropped because the override is written after the loop; keeping
      // both would put the same member into the object twice.
      if (config_dir && entry.name == "DRAV_CONFIG_DIR") continue;
      w.Name(entry.name.value_or(""));
      if (entry.value) {
        w.String(*entry.value);
      } else {
        w.Null();
      }
    }
    if (config_dir) {
      w.PlainName("DRAV_CONFIG_DIR");
      w.String(*config_dir);
    }
    w.EndObject();
    w.PlainName("mode");
    w.PlainString("required");
    w.EndObject();
  }
  w.EndObject();
  // The text is parsed back into an element and dereferenced without a check, which relies on
  // every object and array above having been closed.
  return *json::ParseElement(w.text());
}

Result<MuseLaunchPlan> MuseLaunchPlanner::BuildPlan(RuntimeStartContext& context, const DaemonConfig& config,
                                                    const Clock& clock) {
  std::optional<std::string> resume;
  std::string minted;
  if (context.resume_session_id) {
    const std::optional<std::string> digits = GuidDigitsLenient(*context.resume_session_id);
    if (!digits) {
      return MuseRefuse("muse_resume_session_invalid: '" + *context.resume_session_id + "' is not a Muse session id.");
    }
    // The resumed id is brought to canonical form and stored both as the resume id and as the
    // minted id, so the plan names one session under one spelling.
    minted = HyphenatedGuid(*digits);
    resume = minted;
  } else {
    minted = MuseMsp::NewId(clock);
  }
  // The plan is initialised by position. Several neighbouring fields are strings, so reordering
  // the struct's members would change their meaning here without a compile error.
  if (!context.is_review_flow) {
    return MuseLaunchPlan{false, ":ask-me", "onRequest", std::nullopt, resume, {}, minted};
  }
  // Stands after the interactive return, so only a reviewer is refused a resume.
  if (resume) {
    return MuseRefuse(
        "muse_reviewer_resume_unsupported: a resumed Muse session cannot be given the reviewer's read-only profile, "
        "approval mode or MCP servers, so a reviewer always starts a new session.");
  }
  if (MuseBlank(context.server_url) || MuseBlank(context.brindaval_path) || MuseBlank(context.agent_id)) {
    return MuseRefuse(
        "muse_reviewer_launch_context_incomplete: the result channel needs a server url, a drav path and an agent "
        "id.");
  }
  if (MuseBlank(context.prompt)) {
    return MuseRefuse("muse_reviewer_launch_context_incomplete: a reviewer needs a first prompt to run.");
  }
  // Leading whitespace is skipped before the test, so "\n /x" is refused just as "/x" is.
  const size_t first = context.prompt->find_first_not_of(" \t\r\n\f\v");
  if (first != std::string::npos && (*context.prompt)[first] == '/') {
    return MuseRefuse(
        "muse_reviewer_prompt_is_command: a reviewer prompt may not begin with '/', which Muse runs as a command.");
  }
  // An absent allowlist is passed on as none and not as an empty list, so the registry can tell
  // the two apart.
  const DravMcpRegistry::AllowlistResult allowlist =
      context.mcp_allowlist
          ? DravMcpRegistry::TryResolveReviewFlowAllowlist(std::span<const std::string>(*context.mcp_allowlist))
          : DravMcpRegistry::TryResolveReviewFlowAllowlist(std::nullopt);
  if (!allowlist.ok) {
    return MuseRefuse("muse_reviewer_allowlist_rejected: '" + allowlist.rejected.value_or("") +
                      "' is not an auto-approvable review-flow server.");
  }
  // The identity has to be in the context before the servers are built from it, and it is
  // dereferenced again for the admitted tools. The refusals above leave the caller's context
  // untouched; an error from here on returns with the identity already set.
  RuntimeStartContext with_identity = context;
  with_identity.launch_identity = std::make_shared<const LaunchIdentity>(LaunchIdentity::ForLaunch(true));
  context = std::move(with_identity);
  Result<std::vector<AcpMcpServerSpec>> servers = AcpReviewFlowMcp::Build(context, allowlist.resolved);
  if (!servers) return servers.error();
  // Worked out from the same server list that is rendered into the plan, so the tools and the
  // servers cannot drift apart.
  Result<std::set<std::string>> admitted = MuseUnattendedApprovals::AdmittedFor(*servers, *context.launch_identity);
  if (!admitted) return admitted.error();
  return MuseLaunchPlan{
      true,         ":read-only",         "onRequest", RenderMcpServers(*servers, NonDefaultConfigDir(config)),
      std::nullopt, std::move(*admitted), minted};
}

std::optional<std::string> MuseLaunchArgs::ResolveModel(const DaemonConfig& config,
                                                        const RuntimeStartContext& context) {
  // "Default" and "DEFAULT" fall through to the daemon's model like "default" does. That model may
  // itself be none or empty, in which case For leaves out "--model".
  if (context.model && !context.model->empty() && !EqualsIgnoreAsciiCase(*context.model, "default")) {
    return context.model;
  }
  return config.programs.muse_model;
}

std::vector<std::string> MuseLaunchArgs::For(const DaemonConfig& config, const RuntimeStartContext& context,
                                             bool reviewer) {
  std::vector<std::string> args = {"serve", "--provider", "meta"};
  const std::optional<std::string> model = ResolveModel(config, context);
  if (model && !model->empty()) {
    args.push_back("--model");
    args.push_back(*model);
  }
  // A reviewer gets restricted network and no writes; only an interactive launch trusts the
  // workspace.
  if (reviewer) {
    args.insert(args.end(), {"--sandbox-network", "restricted", "--disable-write"});
  } else {
    args.insert(args.end(), {"--trust-workspace", "--sandbox-network", "proxy-only"});
  }
  return args;
}

SpawnRequest MuseLaunchPlanner::BuildSpawnRequest(const DaemonConfig& config, const RuntimeStartContext& context,
                                                  bool reviewer) {
  EnvironmentMap environment = DaemonProcessEnvironment();
  HostedLaunchMarkers::ApplyWithAgentEnvironment(environment, context);
  SpawnRequest request;
  request.file_name = config.programs.muse_path;
  request.args = MuseLaunchArgs::For(config, context, reviewer);
  // Without a worktree the working directory is left empty.
  request.working_directory = context.worktree ? context.worktree->path : std::string();
  request.pipe_stdin = true;
  // Flattened last, since markers added to the map after this loop would not reach the child.
  for (const auto& [name, value] : environment) request.environment.push_back(name + "=" + value);
  return request;
}

}  // namespace drav
