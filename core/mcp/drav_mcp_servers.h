#pragma once

// The single table of the MCP servers the command-line tool serves over
// stdio ("drav mcp <word>"), the rules for review flows and unattended
// reviewers built on it, and recognition of an existing registration as the
// tool's own entry.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/json/values.h"

namespace drav {

struct DravMcpServer {
  std::string name;                // "drav-" + id
  std::vector<std::string> args;   // after the tool's program: "mcp", id
  bool needs_project_cwd = false;  // runs in the project directory
  std::string description;
  bool auto_approve = false;
  std::optional<std::chrono::seconds> tool_timeout;
  bool operator==(const DravMcpServer&) const = default;
};

class DravMcpServers {
 public:
  // The twelve definitions, in registration order.
  static std::span<const DravMcpServer> All();
  // All() for one vendor: "drav-flows" runs as "mcp flows --driver <harness>".
  static std::vector<DravMcpServer> ForHarness(std::string_view harness_id);
};

struct DravMcpServerDescriptor {
  std::string id;                 // "drav-" + word
  std::vector<std::string> args;  // "mcp", word
  bool starts_flows = false;      // its tools start other hosted agents
  bool operator==(const DravMcpServerDescriptor&) const = default;
};

struct ReservedResultChannelTool {
  std::string_view name;
  bool unattended_safe = false;
  bool operator==(const ReservedResultChannelTool&) const = default;
};

class DravMcpRegistry {
 public:
  static constexpr std::string_view kResultChannelServer = "drav-flow-result";
  static constexpr std::chrono::seconds kResultChannelToolTimeout{300};

  // By id, trimmed and ignoring ASCII case; "drav-artefacts" is the pages
  // server. None for an absent, blank or unknown id.
  static std::optional<DravMcpServerDescriptor> Resolve(std::optional<std::string_view> id);
  static const DravMcpServerDescriptor& Pages();
  static bool IsReviewFlowServer(std::string_view id);
  // The review-flow servers' ids, in the table's order.
  static std::span<const std::string_view> ReviewFlowServerIds();
  static std::span<const ReservedResultChannelTool> ReservedResultChannelTools();
  static bool IsUnattendedSafeReservedTool(std::string_view tool);
  // Whether an unattended reviewer may call `tool` of `server` without asking.
  static bool IsReadOnlyReviewTool(std::string_view server, std::string_view tool);
  // The tools of `server` (exact name) an unattended reviewer may call, in
  // the table's order; empty for a server the table does not list.
  static std::vector<std::string_view> ReadOnlyReviewToolsOf(std::string_view server);

  struct AllowlistResult {
    bool ok = true;
    std::vector<std::string> resolved;  // canonical ids in request order
    std::optional<std::string> rejected;
    bool operator==(const AllowlistResult&) const = default;
  };
  // The servers a review flow asked for. The result channel is skipped (the
  // daemon adds it itself); anything not a read-only review server refuses
  // the whole request, naming the first refused id.
  static AllowlistResult TryResolveReviewFlowAllowlist(std::optional<std::span<const std::string>> requested);
};

class McpRegistrationAudit {
 public:
  // Whether `registration` (from a vendor's settings) is exactly the tool's
  // own canonical entry for `server_name`.
  static bool IsCanonicalDravEntry(std::string_view server_name, const boost::json::value& registration,
                                   std::optional<std::string_view> own_program_path,
                                   std::optional<std::string_view> project_directory);
  // The same over an element read by the core/json reader.
  static bool IsCanonicalDravEntry(std::string_view server_name, const json::JsonElement& registration,
                                   std::optional<std::string_view> own_program_path,
                                   std::optional<std::string_view> project_directory);
  static bool IsRecognizedDravCommand(std::string_view command, std::optional<std::string_view> own_program_path);
  static const DravMcpServer* FindDescriptor(std::string_view name);
  static std::optional<std::string> StringValue(const boost::json::value* node);
};

}  // namespace drav
