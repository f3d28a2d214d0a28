#pragma once

// What a pull-request review agent gets besides its usual launch: a system
// prompt naming the pull request and its review tools, and the tool's own
// review MCP server ("drav mcp review") for that pull request; for Claude
// Code also the MCP configuration file its command line points at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace drav {

struct ReviewMcpServer {
  std::string command;
  std::vector<std::string> args;
  // In insertion order.
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const ReviewMcpServer&) const = default;
};

// A review launch: the written Claude Code MCP configuration (none for other
// vendors), the filled-in prompt and the review server.
struct ReviewLaunchPlan {
  std::optional<std::string> mcp_config_path;
  std::string system_prompt;
  ReviewMcpServer mcp;
  bool operator==(const ReviewLaunchPlan&) const = default;
};

struct ReviewLaunchBuilder {
  using ReviewLaunch = ReviewLaunchPlan;
  static constexpr std::string_view kServerId = "drav-review";

  // The prompt ("prompt-review.txt" with "{prNumber}", "{owner}" and
  // "{repo}" filled in) and the server ("mcp", "review", "--owner", owner,
  // "--repo", repo, "--pr", number; DRAV_URL the server URL, also when
  // empty). Only for vendor exactly "claude" is a configuration file written.
  static Result<ReviewLaunchPlan> Build(std::string_view vendor, const std::string& command,
                                        const std::string& server_url, const std::string& owner,
                                        const std::string& repo, int32_t pr_number);
  // Writes {"mcpServers":{"drav-review":{command, args, env}}} to a new
  // owner-only file "drav-review-<32 hex>.json" in the temporary directory
  // (created exclusively); answers its full path.
  static Result<std::string> WriteClaudeMcpConfig(const ReviewMcpServer& server);
};

}  // namespace drav
