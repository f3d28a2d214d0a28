#include "daemon/vendors/claude/claude_launcher.h"

#include <algorithm>

#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/config/binary_probe.h"
#include "core/fs/secure_random.h"
#include "core/json/values.h"
#include "daemon/config/daemon_config.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

namespace drav {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsSet(const std::optional<std::string>& value) { return value && !value->empty(); }

bool IsSessionOption(std::string_view name) {
  return std::find(std::begin(ClaudeSessionArgs::kNames), std::end(ClaudeSessionArgs::kNames), name) !=
         std::end(ClaudeSessionArgs::kNames);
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
  return harnesses_->Binaries().Resolve(harnesses_->LaunchCommand(HarnessId::kClaude, config_.claude_path)).has_value();
}

Result<void> ClaudeLauncher::Prepare(const LauncherContext& context) {
  if (context.is_review || context.is_review_flow) {
    return Error::Make(reason::kLaunchRefused,
                       "claude_review_unavailable: this daemon does not launch Claude Code reviewers yet");
  }
  return {};
}

LauncherArgs ClaudeLauncher::BuildArgs(const LauncherContext& context) {
  LauncherArgs result;
  std::vector<std::string>& args = result.args;
  if (IsSet(context.resume_session_id)) {
    args.push_back("--resume");
    auto digits = GuidDigitsAnyNotation(*context.resume_session_id);
    args.push_back(digits ? HyphenatedGuid(*digits) : *context.resume_session_id);
  } else if (IsSet(context.pinned_session_id)) {
    args.push_back("--session-id");
    args.push_back(*context.pinned_session_id);
  }
  if (IsSet(context.permission_mode)) {
    args.push_back("--permission-mode");
    args.push_back(*context.permission_mode);
  }
  if (IsSet(context.effort)) {
    args.push_back("--effort");
    args.push_back(*context.effort);
  }
  if (IsSet(context.model) && ToLowerAscii(*context.model) != "default") {
    args.push_back("--model");
    args.push_back(*context.model);
  }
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

LauncherArgs ClaudeLauncher::BuildPassthrough(const LauncherContext&, const std::vector<std::string>& arguments) {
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

}  // namespace drav
