/*
 * Prints a start context as text, strips inherited session variables from an environment, and
 * turns a dispatched write into its admission answer. Printing goes through a short-lived writer
 * that picks the form by each member's type and adds the separators and braces itself. The other
 * two functions are independent of it and work only on what they are passed.
 */
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

namespace {

// Members of the text form: "Name = value", a handle shown as set or not.
class MemberWriter {
 public:
  MemberWriter(std::ostream& out, std::string_view type) : out_(out) { out_ << type << " {"; }
  // The closing brace is written when the writer goes out of scope, so it follows the last member
  // without an explicit call, and comes before anything the caller chains on.
  ~MemberWriter() { out_ << " }"; }

  // An absent value and an empty string print alike, as nothing after the equals sign.
  void operator()(std::string_view name, const std::optional<std::string>& value) {
    Name(name) << value.value_or("");
  }
  // A string literal passed as a value would land here, since a pointer converts to bool before it
  // converts to an optional string.
  void operator()(std::string_view name, bool value) { Name(name) << (value ? "true" : "false"); }
  void operator()(std::string_view name, uint16_t value) { Name(name) << value; }
  void operator()(std::string_view name, WorkLocation value) {
    switch (value) {
      case WorkLocation::kBorrowedCwd:
        Name(name) << "BorrowedCwd";
        return;
      case WorkLocation::kOwnedWorktree:
        Name(name) << "OwnedWorktree";
        return;
      case WorkLocation::kInPlace:
        Name(name) << "InPlace";
        return;
    }
    // Reached only by a value outside the named ones, which prints as its number.
    Name(name) << static_cast<int>(value);
  }
  void operator()(std::string_view name, const std::optional<std::vector<std::string>>& value) {
    // The name is written before the test for a value, so an absent list still shows its member:
    // absent gives "Tools = ", empty gives "Tools = []", two entries give "Tools = [a, b]".
    std::ostream& out = Name(name);
    if (!value) return;
    out << "[";
    for (size_t i = 0; i < value->size(); ++i) out << (i ? ", " : "") << (*value)[i];
    out << "]";
  }
  void operator()(std::string_view name, const std::optional<ReviewLaunchInfo>& value) {
    std::ostream& out = Name(name);
    // Owner o, repo r and number 7 give "o/r#7"; without an owner it is "/r#7".
    if (value) out << value->owner.value_or("") << "/" << value->repo.value_or("") << "#" << value->pr_number;
  }
  void operator()(std::string_view name, const std::optional<CodexLaunchPosture>& value) {
    std::ostream& out = Name(name);
    if (value) out << value->sandbox.value_or("") << "/" << value->approval.value_or("");
  }
  void operator()(std::string_view name, const std::optional<json::Guid>& value) {
    std::ostream& out = Name(name);
    if (value) out << value->ToString();
  }
  template <typename T>
  void operator()(std::string_view name, const std::shared_ptr<T>& value) {
    // Only the pointer is tested, so the types that are merely declared in the header need no
    // definition here.
    Name(name) << (value ? "set" : "");
  }

 private:
  std::ostream& Name(std::string_view name) {
    out_ << (first_ ? " " : ", ") << name << " = ";
    first_ = false;
    return out_;
  }
  std::ostream& out_;
  bool first_ = true;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const RuntimeStartContext& c) {
  // The members follow the order of their declaration. A new field has to be added here by hand,
  // while the defaulted comparison picks it up by itself.
  MemberWriter m(out, "RuntimeStartContext");
  m("AgentId", c.agent_id);
  m("Vendor", c.vendor);
  m("SourceRepoPath", c.source_repo_path);
  m("Worktree", c.worktree);
  m("Prompt", c.prompt);
  m("Model", c.model);
  m("Effort", c.effort);
  m("Tools", c.tools);
  m("IsReview", c.is_review);
  m("IsReviewFlow", c.is_review_flow);
  m("Review", c.review);
  m("ReviewLaunch", c.review_launch);
  m("Cols", c.cols);
  m("Rows", c.rows);
  m("ServerUrl", c.server_url);
  m("DaemonBridgeUrl", c.daemon_bridge_url);
  m("BrindavalPath", c.brindaval_path);
  m("McpAllowlist", c.mcp_allowlist);
  m("Work", c.work);
  m("DaemonId", c.daemon_id);
  m("DaemonEpoch", c.daemon_epoch);
  m("DaemonName", c.daemon_name);
  m("McpServers", c.mcp_servers);
  m("IsBorrowedSnapshot", c.is_borrowed_snapshot);
  m("ReviewContextCapabilityUrl", c.review_context_capability_url);
  m("FlowResultCapabilityUrl", c.flow_result_capability_url);
  m("RequiresBrokeredResultDelivery", c.requires_brokered_result_delivery);
  m("DroppedModelPick", c.dropped_model_pick);
  m("CodexPosture", c.codex_posture);
  m("LaunchIdentity", c.launch_identity);
  m("ActivityClock", c.activity_clock);
  m("AcpPermissionPreset", c.acp_permission_preset);
  m("ResumeSessionId", c.resume_session_id);
  m("PermissionMode", c.permission_mode);
  m("PolicySnapshot", c.policy_snapshot);
  m("Journal", c.journal);
  m("FlowRole", c.flow_role);
  m("IsPrivate", c.is_private);
  m("PinnedSessionId", c.pinned_session_id);
  m("RequestedTransport", c.requested_transport);
  m("ExpectedRuntimeTransport", c.expected_runtime_transport);
  m("PersistenceProbe", c.persistence_probe);
  m("Account", c.account);
  m("InputLog", c.input_log);
  m("LaunchDispatchId", c.launch_dispatch_id);
  return out;
}

void InheritedHarnessSessions::Remove(EnvironmentMap& environment) {
  // The map's erase takes its own key type, hence the string built from each view. A name that is
  // not present is simply passed over.
  for (std::string_view name : kNames) environment.erase(std::string(name));
}

InputAdmissionResult InputAdmission::Of(std::optional<InputWrite> write) {
  if (!write) return std::optional<InputWrite>();
  // The order of the tests matters: the result is looked at only once the write is known to have
  // failed, so a write still running goes on to the return below.
  if (write->IsFaulted() && write->Peek()->error().Is(RuntimeStartReason::kInputNotAdmitted)) return write->Peek()->error();
  return std::optional<InputWrite>(std::move(*write));
}

}  // namespace drav
