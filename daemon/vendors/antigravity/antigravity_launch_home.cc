#include "daemon/vendors/antigravity/antigravity_launch_home.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/harness/antigravity/antigravity_paths.h"
#include "core/harness/gemini/gemini_paths.h"
#include "core/json/writer.h"
#include "core/mcp/drav_mcp_servers.h"
#include "daemon/runtimes/reviewer_homes.h"

namespace drav {

namespace {

Error AgyHomeRefusal(std::string_view code, std::string message) {
  Error error = Error::Make(code, std::move(message));
  return error;
}

std::string AgyFullPath(std::string_view path) {
  std::string full = std::filesystem::absolute(std::filesystem::path(path)).lexically_normal().string();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

Result<void> AgyWriteHomeFile(std::string_view home, const std::string& path, std::string_view label,
                              std::string_view content) {
  Result<std::string> inside = AntigravityLaunchHome::ResolveInsideHome(home, path, label);
  if (!inside) return inside.error();
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(*inside).parent_path(), error);
  if (error) return Error::Make(ErrorReason::kIo, "could not create the folder of " + *inside + ": " + error.message());
  return WriteFileAtomic(*inside, content, AtomicWriteOptions{.mode = kOwnerOnlyFileMode});
}

}  // namespace

std::string AntigravityReviewerPermissions::Rule(std::string_view server, std::string_view tool) {
  return "mcp(" + std::string(server) + "/" + std::string(tool) + ")";
}

Result<std::vector<std::string>> AntigravityReviewerPermissions::AllowRulesFor(
    const std::vector<AcpMcpServerSpec>& servers) {
  std::vector<std::string> rules;
  for (const AcpMcpServerSpec& server : servers) {
    const std::string name = server.name.value_or("");
    std::vector<std::string> tools;
    if (name == DravMcpRegistry::kResultChannelServer) {
      for (const ReservedResultChannelTool& tool : DravMcpRegistry::ReservedResultChannelTools()) {
        if (tool.unattended_safe) tools.emplace_back(tool.name);
      }
    } else {
      const std::vector<std::string_view> safe = DravMcpRegistry::ReadOnlyReviewToolsOf(name);
      if (safe.empty()) {
        return AgyHomeRefusal(
            "antigravity_reviewer_permission_unknown_server",
            "antigravity_reviewer_permission_unknown_server: injected MCP server '" + name +
                "' has no entry in the review-flow unattended-safe tool table, so no allow-rule can be "
                "written for it. Failing the launch rather than handing a reviewer a server whose "
                "first tool call headless mode would auto-deny.");
      }
      tools.assign(safe.begin(), safe.end());
    }
    std::sort(tools.begin(), tools.end());
    for (const std::string& tool : tools) rules.push_back(Rule(name, tool));
  }
  return rules;
}

std::string AntigravityLaunchHome::McpConfigText(const std::vector<AcpMcpServerSpec>& servers) {
  return McpServersConfigText(servers, McpServerTypeMember::kOmitted);
}

std::string AntigravityLaunchHome::SettingsText(const std::vector<std::string>& rules) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("agentMode");
  writer.String("");
  writer.Name("permissions");
  writer.BeginObject();
  writer.Name("allow");
  writer.BeginArray();
  for (const std::string& rule : rules) writer.String(rule);
  writer.EndArray();
  writer.EndObject();
  writer.EndObject();
  return std::string(writer.text());
}

Result<std::string> AntigravityLaunchHome::ResolveInsideHome(std::string_view home, std::string_view path,
                                                             std::string_view label) {
  const std::string home_path = AgyFullPath(home);
  const std::string file_path = AgyFullPath(path);
  if (!file_path.starts_with(home_path + "/")) {
    return AgyHomeRefusal("antigravity_reviewer_home_escaped_root",
                          "antigravity_reviewer_home_escaped_root: " + std::string(label) + " resolved to '" +
                              file_path + "', outside the isolated home '" + home_path +
                              "'. Refusing to write a reviewer's result channel, or the grants that admit it, outside "
                              "its isolated home.");
  }
  return file_path;
}

Result<std::string> AntigravityLaunchHome::Create(std::string_view state_directory, std::string_view epoch,
                                                  std::string_view agent_id,
                                                  const std::vector<AcpMcpServerSpec>& servers, bool is_review_flow,
                                                  const Logger& logger) {
  Result<std::string> home =
      ReviewerHome::Of(HarnessId::kAntigravity)->Create(state_directory, epoch, agent_id, logger);
  if (!home) return home.error();
  const AntigravityPaths paths(GeminiPaths(*home, std::nullopt));
  Result<void> written = AgyWriteHomeFile(*home, paths.McpConfigJson(), "mcp_config.json", McpConfigText(servers));
  if (written && is_review_flow) {
    Result<std::vector<std::string>> rules = AntigravityReviewerPermissions::AllowRulesFor(servers);
    written = rules ? AgyWriteHomeFile(*home, paths.CliSettingsJson(), "settings.json", SettingsText(*rules))
                    : Result<void>(rules.error());
  }
  if (written && std::filesystem::exists(paths.PluginDir())) {
    written = AgyHomeRefusal("antigravity_reviewer_home_not_isolated",
                             "antigravity_reviewer_home_not_isolated: '" + *home +
                                 "' carries a drav plugin directory, which would let this reviewer's own capture hooks "
                                 "fire against its conversation.");
  }
  if (!written) {
    Delete(*home, state_directory, logger);
    return written.error();
  }
  return home;
}

void AntigravityLaunchHome::Delete(std::string_view home, std::string_view state_directory, const Logger& logger) {
  ReviewerHome::Of(HarnessId::kAntigravity)->Delete(home, state_directory, logger);
}

}  // namespace drav
