#include "daemon/vendors/pi/pi_reviewer_launch.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/embedded_resources.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "core/mcp/drav_mcp_servers.h"
#include "daemon/runtimes/reviewer_homes.h"

namespace drav {

namespace {

constexpr std::string_view kFileTools[] = {"read_file", "list_directory", "search_files",
                                           "git_log",   "git_show",       "git_diff"};
constexpr std::string_view kReviewContextServer = "drav-review-context";
constexpr std::string_view kReviewContextTool = "get_branch_authored_mcp_configs";
constexpr std::string_view kMismatch = "pi_reviewer_tool_surface_mismatch";
// A readiness report is a short list of names.
constexpr size_t kMaxReadyBytes = 1 << 20;

Error Refusal(std::string_view code, std::string text) { return Error::Make(code, std::move(text)); }

std::string PiPrefix(std::string_view server) {
  std::string prefix(server);
  std::replace(prefix.begin(), prefix.end(), '-', '_');
  return prefix + "_";
}

std::string Joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += separator;
    joined += name;
  }
  return joined;
}

}  // namespace

PiReviewerLaunchPaths PiReviewerLaunchPaths::In(const std::string& dir) {
  return {.dir = dir,
          .extension = JoinPath(dir, "drav-reviewer.ts"),
          .manifest = JoinPath(dir, "manifest.json"),
          .system_prompt = JoinPath(dir, "system-prompt.md"),
          .sessions = JoinPath(dir, "sessions"),
          .ready = JoinPath(dir, "ready.json")};
}

Result<std::vector<PiReviewerTool>> PiReviewerToolSurface::For(const std::vector<AcpMcpServerSpec>& servers) {
  const AcpMcpServerSpec* result_channel = nullptr;
  for (const AcpMcpServerSpec& server : servers) {
    if (EqualsIgnoreAsciiCase(server.name.value_or(""), DravMcpRegistry::kResultChannelServer)) {
      result_channel = &server;
      break;
    }
  }
  if (!result_channel) {
    return Refusal("pi_reviewer_launch_context_incomplete",
                   "pi_reviewer_launch_context_incomplete: the launch carries no result channel.");
  }
  std::vector<PiReviewerTool> surface;
  for (std::string_view tool : kFileTools) surface.push_back({.pi_name = std::string(tool)});
  const std::string& channel = *result_channel->name;
  for (const ReservedResultChannelTool& tool : DravMcpRegistry::ReservedResultChannelTools()) {
    if (!tool.unattended_safe) continue;
    surface.push_back({.pi_name = std::string(tool.name), .server_name = channel, .mcp_name = std::string(tool.name)});
  }
  for (const AcpMcpServerSpec& server : servers) {
    const std::string name = server.name.value_or("");
    if (EqualsIgnoreAsciiCase(name, DravMcpRegistry::kResultChannelServer)) continue;
    if (name == kReviewContextServer) {
      surface.push_back({.pi_name = PiPrefix(name) + std::string(kReviewContextTool),
                         .server_name = name,
                         .mcp_name = std::string(kReviewContextTool)});
      continue;
    }
    std::vector<std::string_view> tools;
    for (std::string_view id : DravMcpRegistry::ReviewFlowServerIds()) {
      if (EqualsIgnoreAsciiCase(id, name)) tools = DravMcpRegistry::ReadOnlyReviewToolsOf(id);
    }
    if (tools.empty()) {
      return Refusal("pi_reviewer_unclassified_server",
                     "pi_reviewer_unclassified_server: '" + name + "' has no unattended-safe tool classification.");
    }
    std::sort(tools.begin(), tools.end());
    for (std::string_view tool : tools) {
      surface.push_back(
          {.pi_name = PiPrefix(name) + std::string(tool), .server_name = name, .mcp_name = std::string(tool)});
    }
  }
  return surface;
}

std::string PiReviewerToolSurface::AllowlistArg(const std::vector<PiReviewerTool>& surface) {
  std::vector<std::string> names;
  for (const PiReviewerTool& tool : surface) names.push_back(tool.pi_name);
  return Joined(names, ",");
}

std::string PiReviewerManifest::Build(std::string_view root, const std::vector<AcpMcpServerSpec>& servers,
                                      const std::vector<PiReviewerTool>& surface) {
  json::Writer writer(json::ContextOptions());
  auto optional_string = [&](const std::optional<std::string>& text) {
    if (text) {
      writer.String(*text);
    } else {
      writer.Null();
    }
  };
  writer.BeginObject();
  writer.Name("root");
  writer.String(root);
  writer.Name("fileTools");
  writer.BeginArray();
  for (const PiReviewerTool& tool : surface) {
    if (!tool.server_name) writer.String(tool.pi_name);
  }
  writer.EndArray();
  writer.Name("servers");
  writer.BeginArray();
  for (const AcpMcpServerSpec& server : servers) {
    writer.BeginObject();
    writer.Name("id");
    optional_string(server.name);
    writer.Name("command");
    optional_string(server.command);
    writer.Name("args");
    writer.BeginArray();
    for (const std::string& arg : server.args) writer.String(arg);
    writer.EndArray();
    writer.Name("env");
    writer.BeginObject();
    for (const AcpMcpServerEnvVar& variable : server.env) {
      writer.Name(variable.name.value_or(""));
      optional_string(variable.value);
    }
    writer.EndObject();
    writer.Name("tools");
    writer.BeginArray();
    for (const PiReviewerTool& tool : surface) {
      if (!tool.server_name || !server.name || *tool.server_name != *server.name) continue;
      writer.BeginObject();
      writer.Name("mcp");
      optional_string(tool.mcp_name);
      writer.Name("pi");
      writer.String(tool.pi_name);
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(writer.text());
}

Result<PiReviewerLaunchPaths> PiReviewerLaunchDir::Create(std::string_view state_directory, std::string_view epoch,
                                                          std::string_view agent_id, std::string_view manifest_text,
                                                          const Logger& logger) {
  const ReviewerHome& home = *ReviewerHome::Of(HarnessId::kPi);
  Result<std::string> directory = home.Create(state_directory, epoch, agent_id, logger);
  if (!directory) return directory.error();
  const PiReviewerLaunchPaths paths = PiReviewerLaunchPaths::In(*directory);
  auto written = [&]() -> Result<void> {
    Result<std::string> extension = EmbeddedResources::Load("drav-reviewer.ts");
    if (!extension) return extension.error();
    Result<std::string> prompt = EmbeddedResources::Load("pi-reviewer-system-prompt.md");
    if (!prompt) return prompt.error();
    // Created 0600: the manifest carries the result channel's capability.
    const AtomicWriteOptions owner_only{.mode = kOwnerOnlyFileMode, .replace = false};
    const std::pair<const std::string*, const std::string_view> files[] = {
        {&paths.extension, *extension}, {&paths.manifest, manifest_text}, {&paths.system_prompt, *prompt}};
    for (const auto& [path, content] : files) {
      if (Result<void> file = WriteFileAtomic(*path, content, owner_only); !file) return file.error();
    }
    return home.CreateOwnerOnly(paths.sessions);
  }();
  if (!written) {
    Delete(paths.dir, state_directory, logger);
    return written.error();
  }
  return paths;
}

void PiReviewerLaunchDir::Delete(std::string_view directory, std::string_view state_directory, const Logger& logger) {
  ReviewerHome::Of(HarnessId::kPi)->Delete(directory, state_directory, logger);
}

std::optional<std::string> PiReviewerReadiness::Verify(const std::string& ready_path,
                                                       const std::vector<PiReviewerTool>& surface) {
  const std::string unreadable =
      std::string(kMismatch) + ": the reviewer extension produced no readable readiness report.";
  Result<std::string> text = SharedFileText::ReadAllTextShared(ready_path, kMaxReadyBytes);
  if (!text) return unreadable;
  Result<json::JsonElement> root = json::ParseElement(*text);
  if (!root) return unreadable;
  const std::optional<json::JsonElement> active = json::MemberOf(*root, "active");
  if (!active) return unreadable;
  const std::optional<std::vector<json::JsonElement>> items = json::ArrayOf(*active);
  if (!items) return unreadable;
  std::set<std::string> live;
  for (const json::JsonElement& item : *items) {
    if (item.kind() == json::JsonElement::Kind::kNull) {
      live.insert("");
      continue;
    }
    std::optional<std::string> name = json::StringOf(item);
    if (!name) return unreadable;
    live.insert(std::move(*name));
  }
  std::set<std::string> expected;
  for (const PiReviewerTool& tool : surface) expected.insert(tool.pi_name);
  std::vector<std::string> missing;
  std::vector<std::string> unexpected;
  std::set_difference(expected.begin(), expected.end(), live.begin(), live.end(), std::back_inserter(missing));
  std::set_difference(live.begin(), live.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
  if (missing.empty() && unexpected.empty()) return std::nullopt;
  std::string refusal = std::string(kMismatch) + ": the reviewer's live tools differ from the launch's list";
  if (!missing.empty()) refusal += "; missing: " + Joined(missing, ", ");
  if (!unexpected.empty()) refusal += "; unexpected: " + Joined(unexpected, ", ");
  return refusal + ".";
}

}  // namespace drav
