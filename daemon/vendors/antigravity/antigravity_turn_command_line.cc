#include "daemon/vendors/antigravity/antigravity_turn_command_line.h"

#include <algorithm>

#include "core/base/ascii_text.h"
#include "core/config/config_root.h"
#include "daemon/runtimes/hosted_launch_markers.h"
#include "daemon/vendors/antigravity/antigravity_adc_flag.h"
#include "daemon/vendors/antigravity/antigravity_user_directories.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

std::optional<std::string> AntigravityTurnCommandLine::ResolveModel(const DaemonConfig& config,
                                                                    const RuntimeStartContext& context) {
  if (context.model && !context.model->empty() && !EqualsIgnoreAsciiCase(*context.model, "default")) {
    return context.model;
  }
  return config.programs.antigravity_model;
}

int AntigravityTurnCommandLine::PrintTimeoutSeconds(const DaemonConfig& config) {
  return std::max<int32_t>(1, config.vendors.antigravity_turn_timeout_seconds);
}

SpawnRequest AntigravityTurnCommandLine::BuildTurnPsi(const DaemonConfig& config, const RuntimeStartContext& context,
                                                      const std::optional<std::string>& conversation_id,
                                                      const std::string& home) {
  SpawnRequest request;
  request.file_name = config.programs.antigravity_path;
  request.working_directory = context.worktree ? context.worktree->path : std::string();
  request.pipe_stdin = true;
  request.args = {
      "-p", "", "--input-format", "stream-json", "--output-format", "stream-json", "--disable-slash-commands"};
  if (!context.is_review_flow) request.args.emplace_back("--dangerously-skip-permissions");
  request.args.insert(request.args.end(), {"--print-timeout", std::to_string(PrintTimeoutSeconds(config)) + "s"});
  if (conversation_id && !conversation_id->empty()) {
    request.args.insert(request.args.end(), {"--conversation", *conversation_id});
  }
  if (std::optional<std::string> model = ResolveModel(config, context); model && !model->empty()) {
    request.args.insert(request.args.end(), {"--model", *model});
  }
  if (context.effort && !context.effort->empty())
    request.args.insert(request.args.end(), {"--effort", *context.effort});

  EnvironmentMap environment = InheritedEnvironment();
  AntigravityAdcFlag::Apply(environment, config.programs.antigravity_adc_auth);
  AntigravityUserDirectories::RedirectUserDirectories(environment, home);
  environment["DRAV_CONFIG_DIR"] = ConfigRoot::UnderHome(home).Directory();
  environment.erase("GEMINI_CLI_HOME");
  HostedLaunchMarkers::ApplyWithAgentEnvironment(environment, context);
  for (const auto& [name, value] : environment) request.environment.push_back(name + "=" + value);
  return request;
}

}  // namespace drav
