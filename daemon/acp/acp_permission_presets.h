#pragma once

// Which ACP permission prompts may be approved without asking anyone: the
// launch presets of interactive launches (by the tool call's kind) and the
// tool admission of unattended reviewers (by the tool call's title).

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/acp_records.h"
#include "core/json/values.h"
#include "daemon/acp/launch_identity.h"

namespace drav {

// How an ACP agent's blocking requests are treated.
enum class AcpUnattendedInteractionPolicy {
  kDisabled = 0,                // attended: policy, preset, then a person
  kAutoApprove = 1,             // reviewer: least-privilege allow, else cancelled
  kFail = 2,                    // reviewer that may not block: any request reaps it
  kAllowlistedAutoApprove = 3,  // reviewer: admitted tools only, anything else reaps it
};

std::string_view AcpUnattendedInteractionPolicyName(AcpUnattendedInteractionPolicy policy);

using ToolKindSet = std::set<std::string, std::less<>>;

class AcpLaunchPermissionPreset {
 public:
  AcpLaunchPermissionPreset(std::string token, std::shared_ptr<const ToolKindSet> kinds, bool approves_every_request)
      : token_(std::move(token)), kinds_(std::move(kinds)), approves_every_request_(approves_every_request) {}

  const std::string& Token() const { return token_; }
  const ToolKindSet& AutoApprovedKinds() const { return *kinds_; }
  bool ApprovesEveryRequest() const { return approves_every_request_; }

  // `kind` exactly as the agent sent it: "Read" is not "read".
  bool Covers(const std::optional<std::string>& kind) const;

  // The kinds compare as the same set, not by content.
  bool operator==(const AcpLaunchPermissionPreset& other) const {
    return token_ == other.token_ && kinds_ == other.kinds_ && approves_every_request_ == other.approves_every_request_;
  }

 private:
  std::string token_;
  std::shared_ptr<const ToolKindSet> kinds_;
  bool approves_every_request_;
};

std::string ToString(const AcpLaunchPermissionPreset& preset);

class AcpPermissionPresets {
 public:
  static const AcpLaunchPermissionPreset& Explore();
  static const AcpLaunchPermissionPreset& Edit();
  static const AcpLaunchPermissionPreset& Auto();
  // "explore", "edit", "auto".
  static const std::vector<std::string>& Names();
  // The vendors a preset may be applied to: every ACP vendor, in the order
  // of its table (daemon/acp/vendor_tables/).
  static const std::vector<std::string>& Vendors();
  // Exact, case-sensitive names only.
  static std::optional<AcpLaunchPermissionPreset> TryResolve(const std::optional<std::string>& name);
  static bool IsKnown(const std::optional<std::string>& name);
};

// The rule by which an unattended reviewer's permission prompt may be
// approved at all: only a tool on its admitted list.
class UnattendedToolAdmission {
 public:
  // The trusted tool names of one injected server for a launch; a server it
  // does not know fails the launch. The vendor's trust table supplies it.
  using ToolsFor = std::function<Result<std::vector<std::string>>(const AcpMcpServerSpec&, const LaunchIdentity&)>;

  // The vendor's own reviewer tools `built_in`, and "@<server>/<tool>" for
  // every trusted tool of every injected server.
  static Result<ToolKindSet> AdmittedFor(std::span<const std::string_view> built_in,
                                         const std::vector<AcpMcpServerSpec>& injected, const LaunchIdentity& identity,
                                         const ToolsFor& tools_for);

  // The tool call's string "title", less a leading "Running: ", must be in
  // `admitted`; an empty set admits nothing.
  static bool IsAdmitted(const json::JsonElement& tool_call, const ToolKindSet& admitted);
};

}  // namespace drav
