#pragma once

// What one Codex app-server launch decides before its runtime starts: the
// program and its arguments (CodexAppServerProgram), the thread's posture
// and first prompt (CodexAppServerLaunch), and the renderings of that
// posture in the app-server's own words (CodexAppServerPosture).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/json/values.h"
#include "core/json/writer.h"
#include "core/logging/log.h"
#include "daemon/acp/acp_child_process.h"

namespace drav {

struct CodexAppServerLaunch {
  // The thread's working directory, also the one cwd of hooks/list and
  // skills/list.
  std::string cwd;
  // Sent only when concrete (CodexAppServerPosture::IsConcreteModel).
  std::optional<std::string> model;
  // Sent on turn/start when non-empty ("max" as "xhigh").
  std::optional<std::string> effort;
  std::optional<std::string> initial_prompt;
  // "read-only", "workspace-write" or "danger-full-access".
  std::string sandbox;
  // "never", "on-request" or "untrusted".
  std::string approval;
  std::vector<std::string> writable_roots;
  std::string client_version;
  // "user" or "auto_review"; none counts as "user".
  std::optional<std::string> approvals_reviewer;
  // The thread to resume; none starts a new one.
  std::optional<std::string> resume_session_id;
  bool operator==(const CodexAppServerLaunch&) const = default;
};

// The `codex app-server` command line of a launch, as its launcher built it.
struct CodexAppServerProgram {
  std::string path;
  std::vector<std::string> args;
  // "NAME=value" entries: the child's whole environment.
  std::vector<std::string> environment;
  std::string working_directory;
  bool operator==(const CodexAppServerProgram&) const = default;
};

// Starts a new `codex app-server` child for one launch. A configuration
// override (a "key=value" TOML setting) is passed as "-c" and the override
// after the launch's own arguments.
class ICodexAppServerChildren {
 public:
  virtual ~ICodexAppServerChildren() = default;
  virtual Result<std::unique_ptr<AcpChildProcess>> Start(const std::optional<std::string>& config_override) = 0;
};

class CodexAppServerProgramChildren final : public ICodexAppServerChildren {
 public:
  // `clock` must outlive the children; `debug_frames` logs the child's
  // standard error in full.
  CodexAppServerProgramChildren(boost::asio::any_io_executor executor, CodexAppServerProgram program,
                                const Clock& clock, Logger logger, bool debug_frames)
      : executor_(std::move(executor)),
        program_(std::move(program)),
        clock_(clock),
        logger_(std::move(logger)),
        debug_frames_(debug_frames) {}
  Result<std::unique_ptr<AcpChildProcess>> Start(const std::optional<std::string>& config_override) override;

 private:
  boost::asio::any_io_executor executor_;
  CodexAppServerProgram program_;
  const Clock& clock_;
  Logger logger_;
  bool debug_frames_;
};

// The launch's posture as thread/start and turn/start take it. A value
// outside a renderer's list is an "argument" error naming the argument
// ("sandbox", "approval", "reviewer") with the renderer's message.
struct CodexAppServerPosture {
  static Result<std::string> RenderSandboxMode(const std::string& sandbox);
  static Result<std::string> RenderApprovalPolicy(const std::string& approval);
  static Result<std::string> RenderApprovalsReviewer(const std::optional<std::string>& reviewer);
  // {"type":"readOnly"}, {"type":"dangerFullAccess"} or
  // {"type":"workspaceWrite","writableRoots":[...]}.
  static Result<json::JsonElement> RenderSandboxPolicy(const std::string& sandbox,
                                                       const std::vector<std::string>& writable_roots);
  // "max" in any letter case is "xhigh"; anything else unchanged.
  static std::string MapEffort(const std::string& effort);
  // Non-empty and not "default" in any letter case.
  static bool IsConcreteModel(const std::optional<std::string>& model);

  // The launch's posture members of thread/start ("sandbox", the mode) or
  // turn/start ("sandboxPolicy", the policy), then "approvalPolicy",
  // "approvalsReviewer" and, when concrete, "model"; written into the open
  // object of `writer`. A value outside its renderer's list fails.
  enum class Request { kThread, kTurn };
  static Result<void> WriteMembers(json::Writer& writer, const CodexAppServerLaunch& launch, Request request);
};

}  // namespace drav
