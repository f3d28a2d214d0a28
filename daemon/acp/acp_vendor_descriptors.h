#pragma once

// What differs between the seven vendors driven over ACP, as data: one
// immutable descriptor per vendor, checked for consistency when it is built,
// so that a wrong row fails the first time the table is touched (at start-up,
// when the factories are registered), never in the middle of a launch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/contracts/relay_records.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/acp/acp_event_translator.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/acp_model_selection.h"
#include "daemon/acp/acp_permission_presets.h"
#include "daemon/acp/launch_identity.h"
#include "daemon/runtimes/reviewer_homes.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

// How a reviewer is given the review MCP servers: as its row's default, not
// at all, in its new session's request, or in a configuration file the
// daemon writes and names on its command line.
enum class AcpReviewFlowMcpTransport { kDefault = 0, kUnsupported, kSessionNew, kAdditionalConfigFile };
enum class AcpBorrowedReviewContainment { kNone = 0, kNativeToolClamp, kIndependentSnapshot };

std::string_view AcpReviewFlowMcpTransportName(AcpReviewFlowMcpTransport transport);
std::string_view AcpBorrowedReviewContainmentName(AcpBorrowedReviewContainment containment);

// Decides which tool calls of an unattended reviewer are admitted. The
// operations are plain functions, so two admitters compare by them.
// What a vendor's program must print for its launch to start there: the
// arguments that print its help, and the words that help must hold (a
// program of the same name without the vendor's ACP mode lacks them).
struct AcpLaunchHelp {
  std::vector<std::string> argv;
  std::vector<std::string> required;
  bool operator==(const AcpLaunchHelp&) const = default;
};

struct UnattendedToolAdmitter {
  using AdmittedForFn = Result<ToolKindSet> (*)(const std::vector<AcpMcpServerSpec>& injected,
                                                const LaunchIdentity& identity);
  using IsAdmittedFn = bool (*)(const json::JsonElement& tool_call, const ToolKindSet& admitted);

  AdmittedForFn admitted_for = nullptr;
  IsAdmittedFn is_admitted = nullptr;

  bool operator==(const UnattendedToolAdmitter&) const = default;
};

// What a vendor's own launch variables are decided from.
struct AcpVendorEnvironmentInputs {
  std::string_view vendor;
  bool is_review_flow = false;
  // The reviewer's MCP servers; none outside a review flow.
  const std::vector<AcpMcpServerSpec>* review_servers = nullptr;
  // An OpenCode reviewer's isolated directories, and the user's OpenCode
  // configuration read before they were made; none for other launches.
  const OpenCodeReviewerDirs* open_code_dirs = nullptr;
  const json::JsonObject* open_code_user_config = nullptr;
  // The daemon user's home.
  std::string_view home;
};

class AcpVendorDescriptor {
 public:
  // The vendor hooks are plain functions: the vendor modules provide them,
  // and a descriptor compares them by identity.
  using TrustArgvBuilder = Result<std::vector<std::string>> (*)(const std::vector<AcpMcpServerSpec>& servers,
                                                                const LaunchIdentity& identity);
  // The `_meta` of session/new, given whether the launch is an unattended
  // review flow.
  using SessionNewMetaFn = json::JsonObject (*)(bool review_flow);
  using TurnUsageReaderFn = std::vector<AcpEventEnvelope> (*)(const AcpNotification& notification);
  using SubagentReaderFn = std::vector<AcpSubagentSignal> (*)(const AcpNotification& notification);
  // True for a program found on the search path that is not the vendor's.
  using ProgramSkipFn = bool (*)(const std::string& full_path);
  // The servers a review flow's reviewer starts, given the person's home.
  using ReviewServersFn = std::vector<AcpMcpServerSpec> (*)(const std::vector<AcpMcpServerSpec>& servers,
                                                            std::string_view user_home);
  // Admits a reviewer's servers into its command line `args`; the answer is
  // the allow-list the command line now names.
  using ReviewAllowlistFn = std::string (*)(const std::vector<AcpMcpServerSpec>& servers,
                                            const LaunchIdentity& identity, std::vector<std::string>& args);
  // Refuses a built command line that is not the one shape of its launch.
  using ArgvCheckFn = Result<void> (*)(const std::vector<std::string>& built, bool is_review_flow,
                                       const LaunchIdentity& identity, const std::optional<std::string>& allowlist);
  // The user's own configuration, read from the environment the child
  // would have had before its reviewer's directories exist.
  using ReviewerUserConfigFn = Result<json::JsonObject> (*)(const EnvironmentMap& environment,
                                                            std::string_view default_home);
  // Sets the vendor's own launch variables, or refuses the launch.
  using LaunchEnvironmentFn = Result<void> (*)(EnvironmentMap& environment, const AcpVendorEnvironmentInputs& inputs);

  // Every member but the vendor id, in declaration order.
  struct Members {
    HarnessId harness = HarnessId::kCursor;
    std::vector<std::string> argv;
    std::vector<std::string> unattended_trust_argv;
    TrustArgvBuilder unattended_trust_argv_builder = nullptr;
    bool supports_unattended = false;
    AcpUnattendedInteractionPolicy unattended_interaction_policy = AcpUnattendedInteractionPolicy::kDisabled;
    // None: the vendor has no hook: nothing is sent, nothing selected.
    std::optional<AcpModelHook> model_hook;
    bool supports_mcp_servers = false;
    bool injects_drav_mcp_servers = false;
    AcpReviewFlowMcpTransport review_flow_mcp_transport = AcpReviewFlowMcpTransport::kDefault;
    bool supports_borrowed_review_flow = false;
    AcpBorrowedReviewContainment borrowed_review_containment = AcpBorrowedReviewContainment::kNone;
    bool supports_reconnect_resume = false;
    bool supports_restart_resume = false;
    SessionNewMetaFn session_new_meta = nullptr;
    std::optional<UnattendedToolAdmitter> tool_admitter;
    TurnUsageReaderFn turn_usage_reader = nullptr;
    SubagentReaderFn subagent_reader = nullptr;
    // None: the vendor asks no questions of its own.
    const AcpQuestionProtocol* question_protocol = nullptr;
    bool completes_permission_tool_call = false;
    // None: any program found can start the launch.
    std::optional<AcpLaunchHelp> launch_help;
    // Its unattended reviewer starts only at a version the person affirmed.
    bool gates_reviewer_version = false;
    // None: its reviewer runs in the person's home, not an isolated one.
    const ReviewerHome* reviewer_home = nullptr;
    // None: the first program found is the vendor's, and the configured
    // name is what is started.
    ProgramSkipFn passed_over_program = nullptr;
    // None: a review flow's servers are started as the launch gives them.
    ReviewServersFn review_servers = nullptr;
    // Its result channel is given a name a repository cannot predict.
    bool aliases_result_channel = false;
    // None: its reviewer's command line names no allow-list of servers.
    ReviewAllowlistFn review_allowlist = nullptr;
    // None: any command line its descriptor builds is started.
    ArgvCheckFn argv_check = nullptr;
    // The variable that points its reviewer at its isolated home (empty:
    // none does).
    std::string_view reviewer_home_variable;
    // The variable that tells its child the daemon's process id (empty:
    // none does).
    std::string_view hosted_pid_variable;
    // None: its reviewer reads none of the user's configuration.
    ReviewerUserConfigFn reviewer_user_config = nullptr;
    // None: it sets no launch variables of its own.
    LaunchEnvironmentFn launch_environment = nullptr;
    // The folder of the daemon's state directory that holds its reviewers'
    // MCP configuration files; empty for a vendor whose reviewer is given
    // its servers another way (required by an additional configuration
    // file).
    std::string_view reviewer_config_directory;
  };

  // Refuses (reason "argument", the offending member as the subject) a row
  // that breaks one of the consistency rules; a `Default` transport is stored
  // as SessionNew or Unsupported.
  static Result<AcpVendorDescriptor> Create(Members members);

  HarnessId Harness() const { return m_.harness; }
  std::string_view Vendor() const { return HarnessNames::VendorId(m_.harness); }
  const std::vector<std::string>& Argv() const { return m_.argv; }
  const std::vector<std::string>& UnattendedTrustArgv() const { return m_.unattended_trust_argv; }
  TrustArgvBuilder UnattendedTrustArgvBuilder() const { return m_.unattended_trust_argv_builder; }
  bool SupportsUnattended() const { return m_.supports_unattended; }
  AcpUnattendedInteractionPolicy UnattendedInteractionPolicy() const { return m_.unattended_interaction_policy; }
  std::optional<AcpModelHook> ModelHook() const { return m_.model_hook; }
  bool SupportsModelSelection() const { return m_.model_hook.has_value(); }
  bool SupportsMcpServers() const { return m_.supports_mcp_servers; }
  bool InjectsDravMcpServers() const { return m_.injects_drav_mcp_servers; }
  AcpReviewFlowMcpTransport ReviewFlowMcpTransport() const { return m_.review_flow_mcp_transport; }
  bool SupportsBorrowedReviewFlow() const { return m_.supports_borrowed_review_flow; }
  AcpBorrowedReviewContainment BorrowedReviewContainment() const { return m_.borrowed_review_containment; }
  bool SupportsReconnectResume() const { return m_.supports_reconnect_resume; }
  bool SupportsRestartResume() const { return m_.supports_restart_resume; }
  SessionNewMetaFn SessionNewMeta() const { return m_.session_new_meta; }
  const std::optional<UnattendedToolAdmitter>& ToolAdmitter() const { return m_.tool_admitter; }
  TurnUsageReaderFn TurnUsageReader() const { return m_.turn_usage_reader; }
  SubagentReaderFn SubagentReader() const { return m_.subagent_reader; }
  const AcpQuestionProtocol* QuestionProtocol() const { return m_.question_protocol; }
  bool CompletesPermissionToolCall() const { return m_.completes_permission_tool_call; }
  const std::optional<AcpLaunchHelp>& LaunchHelp() const { return m_.launch_help; }
  bool GatesReviewerVersion() const { return m_.gates_reviewer_version; }
  const ReviewerHome* IsolatedReviewerHome() const { return m_.reviewer_home; }
  ProgramSkipFn PassedOverProgram() const { return m_.passed_over_program; }
  ReviewServersFn ReviewServers() const { return m_.review_servers; }
  bool AliasesResultChannel() const { return m_.aliases_result_channel; }
  ReviewAllowlistFn ReviewAllowlist() const { return m_.review_allowlist; }
  ArgvCheckFn ArgvCheck() const { return m_.argv_check; }
  std::string_view ReviewerHomeVariable() const { return m_.reviewer_home_variable; }
  std::string_view HostedPidVariable() const { return m_.hosted_pid_variable; }
  ReviewerUserConfigFn ReviewerUserConfig() const { return m_.reviewer_user_config; }
  LaunchEnvironmentFn LaunchEnvironment() const { return m_.launch_environment; }
  std::string_view ReviewerConfigDirectory() const { return m_.reviewer_config_directory; }

  bool operator==(const AcpVendorDescriptor& other) const;

 private:
  explicit AcpVendorDescriptor(Members members) : m_(std::move(members)) {}
  Members m_;
};

// "AcpVendorDescriptor { Harness = Cursor, Vendor = cursor, Argv = [acp], ... }"
std::string ToString(const AcpVendorDescriptor& descriptor);

}  // namespace drav
