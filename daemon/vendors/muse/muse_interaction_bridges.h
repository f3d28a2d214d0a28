#pragma once

// Muse's approvals and questions in the vendor-neutral interaction shape,
// and the person's decisions back in Muse's terms. Pure functions: a view
// is the params object of the host's notification (an approval's merged
// with its updates). A member of the wrong kind counts as absent.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/contracts/relay_records.h"
#include "core/json/values.h"
#include "daemon/vendors/muse/muse_msp.h"

namespace drav {

class LaunchIdentity;

// The choice to send in "approval/decide".
struct MuseApprovalDecision {
  std::string choice_id;
  std::optional<std::string> feedback;
  bool operator==(const MuseApprovalDecision&) const = default;
};

struct MuseApprovalBridge {
  static constexpr std::string_view kDeclinedFeedback = "drav: declined";

  static AcpInteractionRequest ToInteraction(std::string_view agent_id, std::string_view session_id,
                                             const json::JsonElement& view);
  static MuseApprovalDecision ToDecision(const AcpInteractionDecision& decision, const json::JsonElement& view);
  // The view's choices that are objects, in order.
  static std::vector<json::JsonElement> Choices(const json::JsonElement& view);
  // The first abort choice's id, else "abort".
  static std::string AbortChoiceId(const std::vector<json::JsonElement>& choices);
  // The abort choice with "drav: declined".
  static MuseApprovalDecision Decline(const json::JsonElement& view);
  static std::optional<std::string> KindOf(std::optional<std::string_view> decision);
  // {"subject": the subject or null, "args": rawArgs parsed, else as text,
  // else null}.
  static json::JsonElement ToolInput(const std::optional<json::JsonElement>& subject,
                                     const std::optional<std::string>& raw_args);
};

struct MuseUnattendedApprovals {
  static constexpr std::string_view kNotAdmittedFeedback = "unattended reviewer: not admitted";

  // "mcp__<name, '-' as '_'>__<tool>" for each unattended-safe tool of each
  // review-flow server; a server without a classification refuses the
  // launch ("muse_reviewer_unclassified_server: ...").
  static Result<std::set<std::string>> AdmittedFor(const std::vector<AcpMcpServerSpec>& servers,
                                                   const LaunchIdentity& identity);
  static Result<std::vector<std::string>> ToolsFor(std::string_view server_name, const LaunchIdentity& identity);
  // Approves once an admitted tool whose choices offer an approved
  // "allow_once"; aborts everything else.
  static MuseApprovalDecision Decide(const json::JsonElement& view, const std::set<std::string>& admitted);
};

struct MuseUserInputBridge {
  static AcpInteractionRequest ToInteraction(std::string_view agent_id, std::string_view session_id,
                                             const json::JsonElement& view);
  // One answer to the first question, or none: the question is cancelled.
  static std::optional<std::vector<MuseUserInputAnswer>> ToAnswers(const AcpInteractionDecision& decision,
                                                                   const json::JsonElement& view);
  static std::optional<json::JsonElement> FirstQuestion(const json::JsonElement& view);
};

}  // namespace drav
