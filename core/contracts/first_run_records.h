/*
 * Maps the messages of the flow between C++ structs and JSON, each through a kJson table beside
 * its fields. Small records nest in larger ones: harness reports in the create request, repository
 * reports in the import request, and agent choices, the import decision and machine actions in the
 * flow response. Required() marks what must be present when a request is read; the C++ defaults
 * serve structs built in code and do not relax it. The structs hold data and do not check that
 * their values agree.
 */
#pragma once

// The bodies of the set-up command's browser flow: what the tool reports of
// the machine and of its actions (requests, whose required members must be
// present when read), and the server's state of the flow (responses, none
// of whose members is required; their never-null texts read as "" when
// absent). The daemon carries these records for the command-line tool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

// All three flags are required although they start false, so a body that lacks one does not read,
// instead of passing for a harness that was not found or not wired.
struct FirstRunHarnessReport {
  bool binary_on_path = false;
  bool config_found = false;
  bool already_wired = false;

  bool operator==(const FirstRunHarnessReport&) const = default;
  static constexpr auto kJson = json::Record(
      "FirstRunHarnessReport", json::Member("binary_on_path", &FirstRunHarnessReport::binary_on_path).Required(),
      json::Member("config_found", &FirstRunHarnessReport::config_found).Required(),
      json::Member("already_wired", &FirstRunHarnessReport::already_wired).Required());
};

struct CreateFirstRunFlowRequest {
  std::string flow_id;
  std::optional<std::string> machine;
  std::optional<std::string> machine_id;
  // Null and an empty map are different: null says that no harness report is given, an empty map
  // that the report names none.
  std::optional<json::Map<FirstRunHarnessReport>> harnesses;
  std::optional<std::vector<std::string>> declined;
  // Three states, so an unknown answer can stay null. Test for a value before reading it, as an
  // optional holding false is itself true in a condition.
  std::optional<bool> login_shell_finds_cli;
  std::optional<std::string> platform;

  bool operator==(const CreateFirstRunFlowRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "CreateFirstRunFlowRequest", json::Member("flow_id", &CreateFirstRunFlowRequest::flow_id).Required(),
      json::Member("machine", &CreateFirstRunFlowRequest::machine),
      json::Member("machine_id", &CreateFirstRunFlowRequest::machine_id),
      json::Member("harnesses", &CreateFirstRunFlowRequest::harnesses),
      json::Member("declined", &CreateFirstRunFlowRequest::declined),
      json::Member("login_shell_finds_cli", &CreateFirstRunFlowRequest::login_shell_finds_cli),
      json::Member("platform", &CreateFirstRunFlowRequest::platform));
};

struct ReportFirstRunMachineActionRequest {
  std::string capability;
  // Required here, but optional in FirstRunMachineActionResponse. Code that takes the time from
  // such a response has to settle the null case first.
  json::DateTimeOffset requested_at;
  std::string outcome;
  std::optional<std::string> reason;

  bool operator==(const ReportFirstRunMachineActionRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "ReportFirstRunMachineActionRequest",
      json::Member("capability", &ReportFirstRunMachineActionRequest::capability).Required(),
      json::Member("requested_at", &ReportFirstRunMachineActionRequest::requested_at).Required(),
      json::Member("outcome", &ReportFirstRunMachineActionRequest::outcome).Required(),
      json::Member("reason", &ReportFirstRunMachineActionRequest::reason));
};

struct FirstRunImportRepoReport {
  std::string owner;
  std::string name;
  // Whole numbers by text key. The member is required, so a repository without entries needs an
  // empty map rather than a missing one.
  json::Map<int32_t> sessions;
  std::optional<json::DateTimeOffset> last_session_at;

  bool operator==(const FirstRunImportRepoReport&) const = default;
  static constexpr auto kJson = json::Record(
      "FirstRunImportRepoReport", json::Member("owner", &FirstRunImportRepoReport::owner).Required(),
      json::Member("name", &FirstRunImportRepoReport::name).Required(),
      json::Member("sessions", &FirstRunImportRepoReport::sessions).Required(),
      json::Member("last_session_at", &FirstRunImportRepoReport::last_session_at));
};

struct ReportFirstRunImportRequest {
  std::vector<FirstRunImportRepoReport> repos;
  json::Map<int32_t> unmatched;
  // Stored apart from repos and not computed from its size; the record accepts a total of 12
  // beside a list of 5, so the sender has to set it itself.
  int32_t repo_total = 0;
  std::optional<std::vector<std::string>> vendors;

  bool operator==(const ReportFirstRunImportRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "ReportFirstRunImportRequest", json::Member("repos", &ReportFirstRunImportRequest::repos).Required(),
      json::Member("unmatched", &ReportFirstRunImportRequest::unmatched).Required(),
      json::Member("repo_total", &ReportFirstRunImportRequest::repo_total).Required(),
      json::Member("vendors", &ReportFirstRunImportRequest::vendors));
};

struct ReportFirstRunImportOutcomeRequest {
  json::DateTimeOffset decided_at;
  // The three counts are required, so a body must state a 0 outright; a missing count does not
  // read as 0.
  int32_t imported = 0;
  int32_t skipped = 0;
  int32_t failed = 0;
  std::optional<std::string> reason;
  std::optional<std::string> background;
  // Null and 0 differ in the JSON too: null leaves the member out, while 0 is a value and is
  // written.
  std::optional<int32_t> background_remaining;
  std::optional<std::string> handoff_prompt;
  std::optional<std::string> handoff_suppressed;

  bool operator==(const ReportFirstRunImportOutcomeRequest&) const = default;
  // OmitWhenNull() is set on the last four members but not on reason, so a null reason is not left
  // out in the way a null background is.
  static constexpr auto kJson = json::Record(
      "ReportFirstRunImportOutcomeRequest",
      json::Member("decided_at", &ReportFirstRunImportOutcomeRequest::decided_at).Required(),
      json::Member("imported", &ReportFirstRunImportOutcomeRequest::imported).Required(),
      json::Member("skipped", &ReportFirstRunImportOutcomeRequest::skipped).Required(),
      json::Member("failed", &ReportFirstRunImportOutcomeRequest::failed).Required(),
      json::Member("reason", &ReportFirstRunImportOutcomeRequest::reason),
      json::Member("background", &ReportFirstRunImportOutcomeRequest::background).OmitWhenNull(),
      json::Member("background_remaining", &ReportFirstRunImportOutcomeRequest::background_remaining).OmitWhenNull(),
      json::Member("handoff_prompt", &ReportFirstRunImportOutcomeRequest::handoff_prompt).OmitWhenNull(),
      json::Member("handoff_suppressed", &ReportFirstRunImportOutcomeRequest::handoff_suppressed).OmitWhenNull());
};

struct RelinquishFirstRunFlowRequest {
  // Required, unlike the optional reason of the action and outcome reports. The table asks for
  // presence, and the record itself does not reject an empty text.
  std::string reason;

  bool operator==(const RelinquishFirstRunFlowRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "RelinquishFirstRunFlowRequest", json::Member("reason", &RelinquishFirstRunFlowRequest::reason).Required());
};

struct FirstRunAgentChoiceResponse {
  std::string vendor;
  // An absent flag reads as false, so a choice that leaves out record or tools is the same as one
  // that turns it off.
  bool record = false;
  bool tools = false;

  bool operator==(const FirstRunAgentChoiceResponse&) const = default;
  static constexpr auto kJson =
      json::Record("FirstRunAgentChoiceResponse", json::Member("vendor", &FirstRunAgentChoiceResponse::vendor),
                   json::Member("record", &FirstRunAgentChoiceResponse::record),
                   json::Member("tools", &FirstRunAgentChoiceResponse::tools));
};

struct FirstRunImportRepoChoiceResponse {
  std::string owner;
  std::string name;
  // Reads as the empty string when the server leaves it out, so code that compares levels has to
  // handle the empty text as well as the known ones.
  std::string level;

  bool operator==(const FirstRunImportRepoChoiceResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "FirstRunImportRepoChoiceResponse", json::Member("owner", &FirstRunImportRepoChoiceResponse::owner),
      json::Member("name", &FirstRunImportRepoChoiceResponse::name),
      json::Member("level", &FirstRunImportRepoChoiceResponse::level));
};

struct FirstRunImportDecisionResponse {
  std::string window;
  std::string titles;
  // Null and an empty list arrive as different values; code that goes through the repositories has
  // to check for null first.
  std::optional<std::vector<FirstRunImportRepoChoiceResponse>> repos;
  std::optional<std::vector<std::string>> vendors;

  bool operator==(const FirstRunImportDecisionResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "FirstRunImportDecisionResponse", json::Member("window", &FirstRunImportDecisionResponse::window),
      json::Member("titles", &FirstRunImportDecisionResponse::titles),
      json::Member("repos", &FirstRunImportDecisionResponse::repos),
      json::Member("vendors", &FirstRunImportDecisionResponse::vendors));
};

struct FirstRunMachineActionResponse {
  std::string capability;
  // Optional, so an action can arrive without a time; check it before it is dereferenced or
  // compared.
  std::optional<json::DateTimeOffset> requested_at;

  bool operator==(const FirstRunMachineActionResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "FirstRunMachineActionResponse", json::Member("capability", &FirstRunMachineActionResponse::capability),
      json::Member("requested_at", &FirstRunMachineActionResponse::requested_at));
};

struct FirstRunFlowResponse {
  std::string flow_id;
  std::optional<std::string> machine;
  std::string step;
  // An empty object reads as flow_id and step empty and can_finish false, so a response without
  // these members does not let the flow finish.
  bool can_finish = false;
  std::optional<json::Map<std::string>> steps;
  std::optional<std::vector<FirstRunAgentChoiceResponse>> agents;
  // C++20 gives the word import a special meaning at the start of a line, but it remains a valid
  // member name. Keep it from being the first word of a line when wrapping code that uses it.
  std::optional<FirstRunImportDecisionResponse> import;
  // A separate member from the decision above: the table allows either one without the other, so
  // the presence of one does not prove that the other is there.
  std::optional<json::DateTimeOffset> import_decided_at;
  std::optional<json::DateTimeOffset> agents_decided_at;
  std::optional<std::string> default_visibility;
  std::optional<std::vector<FirstRunMachineActionResponse>> machine_actions;

  bool operator==(const FirstRunFlowResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "FirstRunFlowResponse", json::Member("flow_id", &FirstRunFlowResponse::flow_id),
      json::Member("machine", &FirstRunFlowResponse::machine), json::Member("step", &FirstRunFlowResponse::step),
      json::Member("can_finish", &FirstRunFlowResponse::can_finish),
      json::Member("steps", &FirstRunFlowResponse::steps), json::Member("agents", &FirstRunFlowResponse::agents),
      json::Member("import", &FirstRunFlowResponse::import),
      json::Member("import_decided_at", &FirstRunFlowResponse::import_decided_at),
      json::Member("agents_decided_at", &FirstRunFlowResponse::agents_decided_at),
      json::Member("default_visibility", &FirstRunFlowResponse::default_visibility),
      json::Member("machine_actions", &FirstRunFlowResponse::machine_actions));
};

}  // namespace drav
