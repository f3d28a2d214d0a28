#pragma once

// A review-flow participant sees only the MCP servers its flow grants it.
// Codex would load every server of the person's Codex configuration, so the
// launch asks the installed Codex which servers it would load and switches
// them all off with "-c" overrides, then declares the flow-result server and
// the allowlisted servers of this tool. When the inventory cannot be taken
// the launch fails rather than run with servers nobody checked.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/harness/harness_registry.h"
#include "core/logging/log.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

enum class CodexReviewerIsolationReason {
  // The reviewer's inherited MCP servers could not be enumerated, or the
  // flow-result server cannot be declared.
  kCodexReviewerMcpIsolation,
};
constexpr std::string_view ReasonText(CodexReviewerIsolationReason reason) {
  switch (reason) {
    case CodexReviewerIsolationReason::kCodexReviewerMcpIsolation:
      return "codex_reviewer_mcp_isolation";
  }
  return {};
}

struct InheritedMcpServer {
  std::string name;
  // The URL of a server reached over a network transport.
  std::optional<std::string> url;
  bool operator==(const InheritedMcpServer&) const = default;
};

// "InheritedMcpServer { Name = n, Url = u }"
std::ostream& operator<<(std::ostream& out, const InheritedMcpServer& server);

// The servers the installed Codex would load, in the order it lists them.
class ICodexMcpInventory {
 public:
  virtual ~ICodexMcpInventory() = default;
  // Blocks for up to 15 s: never on the event loop. Every failure carries
  // the reason codex_reviewer_mcp_isolation.
  virtual Result<std::vector<InheritedMcpServer>> ListInheritedServers() const = 0;
};

class CodexMcpInventory final : public ICodexMcpInventory {
 public:
  static constexpr std::chrono::milliseconds kLimit{15000};

  // Runs the registry's launch command of Codex for `program`, resolved
  // again at every inventory.
  CodexMcpInventory(std::shared_ptr<const HarnessRegistry> harnesses, std::string program)
      : harnesses_(std::move(harnesses)), program_(std::move(program)) {}
  Result<std::vector<InheritedMcpServer>> ListInheritedServers() const override;

  // Runs "<executable> mcp list --json" (no shell) within the limit; the
  // whole tree is killed when it passes.
  static Result<std::vector<InheritedMcpServer>> List(const std::string& executable);
  // The servers of the command's output: a JSON array of objects, each with
  // a non-empty string "name" and optionally "transport": {"url": ...}.
  static Result<std::vector<InheritedMcpServer>> ParseServers(std::string_view text);

 private:
  std::shared_ptr<const HarnessRegistry> harnesses_;
  std::string program_;
};

// What the overrides need of the daemon and the launch.
struct McpIsolationInputs {
  std::string server_url;
  // The tool's own program, which every declared server runs.
  std::string tool_path;
  std::string agent_id;
  std::optional<std::vector<std::string>> allowlist;
};

struct CodexMcpIsolation {
  static constexpr std::string_view kDisabledMarker = "drav-review-flow-isolation-disabled";

  // Appends the switch-off override, the flow-result server and the
  // allowlisted servers; `app_server` adds each declared server's approval
  // mode. A blank server URL or tool path fails (the participant could not
  // deliver its result).
  static Result<void> AppendMcpIsolationArgs(std::vector<std::string>& arguments, const McpIsolationInputs& inputs,
                                             const ICodexMcpInventory& inventory, bool app_server,
                                             const Logger& logger);
  // The inherited servers that stay on: "drav-flow-result" and the
  // allowlisted servers that exist and start no flows; none when the server
  // URL or tool path is blank.
  static std::set<std::string> WhitelistedServerNames(const McpIsolationInputs& inputs);
  // The one "mcp_servers={...}" value switching `servers` off (those in
  // `kept` and nameless ones left out); none when nothing is switched off.
  static std::optional<std::string> DisableOverride(const std::vector<InheritedMcpServer>& servers,
                                                    const std::set<std::string>& kept);
  static void AddAppServerApprovalMode(std::vector<std::string>& arguments, std::string_view server, bool app_server);
};

}  // namespace drav
