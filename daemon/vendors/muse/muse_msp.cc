/*
 * Builds the JSON-RPC 2.0 lines the daemon sends to the Muse host and sorts the lines that come
 * back. Most builders open a request, which leaves the envelope and its params object open, write
 * their own members, and let MuseClose end both and return the text. The returned lines carry no
 * line feed, and apart from NewId, which reads the clock, they depend only on their arguments. In
 * the other direction MuseMspFrame::TryParse reduces a line to id, method, params, result and
 * error, and which of id and method are present decides how the runtime routes it.
 */
#include "daemon/vendors/muse/muse_msp.h"

#include <chrono>

#include "core/async/clock.h"
#include "core/base/ascii_text.h"
#include "core/fs/secure_random.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "daemon/acp/acp_frame.h"

namespace drav {
namespace {

// Writes a null for a missing value, because the member's name has already been written and needs
// a value after it.
void MuseOptionalString(json::Writer& w, std::optional<std::string_view> text) {
  if (text) {
    w.String(*text);
  } else {
    w.Null();
  }
}

// {"jsonrpc":"2.0","id":id,"method":method,"params":{ — the caller writes
// the params' members, then closes with MuseClose().
void MuseOpenRequest(json::Writer& w, int64_t id, std::string_view method) {
  w.BeginObject();
  w.PlainName("jsonrpc");
  w.PlainString("2.0");
  w.PlainName("id");
  w.Int64(id);
  w.PlainName("method");
  w.String(method);
  w.PlainName("params");
  // Left open on return, together with the envelope around it.
  w.BeginObject();
}

// Puts commandId and sessionId first in the params, the same pair and order that Command produces
// as separate text.
void MuseOpenCommand(json::Writer& w, int64_t id, std::string_view method, std::string_view command_id,
                     std::optional<std::string_view> session_id) {
  MuseOpenRequest(w, id, method);
  w.PlainName("commandId");
  w.String(command_id);
  w.PlainName("sessionId");
  MuseOptionalString(w, session_id);
}

// Closes the params and then the envelope. A builder has to close its own nested objects and
// arrays first, or these two calls would end the wrong levels.
std::string MuseClose(json::Writer& w) {
  w.EndObject();
  w.EndObject();
  return std::string(w.text());
}

// The text travels as an array holding a single item of type "text".
void MuseTextInput(json::Writer& w, std::string_view text) {
  w.PlainName("input");
  w.BeginArray();
  w.BeginObject();
  w.PlainName("type");
  w.PlainString("text");
  w.PlainName("text");
  w.String(text);
  w.EndObject();
  w.EndArray();
}

// Writes at most one form of answer: a non-empty label list wins over a single label, which wins
// over free text. An empty list counts as absent, so {} with the label "Yes" gives selectedLabel
// "Yes". With nothing set, only questionId is sent.
void MuseAnswerItem(json::Writer& w, const MuseUserInputAnswer& answer) {
  w.BeginObject();
  w.PlainName("questionId");
  w.String(answer.question_id);
  if (answer.selected_labels && !answer.selected_labels->empty()) {
    w.PlainName("selectedLabels");
    w.BeginArray();
    for (const std::string& label : *answer.selected_labels) w.String(label);
    w.EndArray();
  } else if (answer.selected_label) {
    w.PlainName("selectedLabel");
    w.String(*answer.selected_label);
  } else if (answer.free_text) {
    w.PlainName("freeText");
    w.String(*answer.free_text);
  }
  w.EndObject();
}

}  // namespace

// The millisecond count fills the leading bits of a version 7 UUID, so ids made in later
// milliseconds sort after earlier ones, also as text.
std::string MuseMsp::NewId(const Clock& clock) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock.UtcNow().time_since_epoch()).count();
  return TimeOrderedGuid(millis).ToString();
}

std::string MuseMsp::Request(int64_t id, std::string_view method, std::string_view params) {
  json::Writer w(json::ContextOptions());
  w.BeginObject();
  w.PlainName("jsonrpc");
  w.PlainString("2.0");
  w.PlainName("id");
  w.Int64(id);
  w.PlainName("method");
  w.String(method);
  w.PlainName("params");
  // Inserted as raw JSON and not as a string, so `params` must already be valid, escaped JSON
  // text.
  w.JsonText(params);
  w.EndObject();
  return std::string(w.text());
}

std::string MuseMsp::Command(std::string_view command_id, std::optional<std::string_view> session_id) {
  json::Writer w(json::ContextOptions());
  w.BeginObject();
  w.PlainName("commandId");
  w.String(command_id);
  w.PlainName("sessionId");
  MuseOptionalString(w, session_id);
  w.EndObject();
  return std::string(w.text());
}

std::string MuseMsp::Initialize(int64_t id, std::string_view version) {
  json::Writer w(json::ContextOptions());
  MuseOpenRequest(w, id, "initialize");
  w.PlainName("clientInfo");
  w.BeginObject();
  w.PlainName("name");
  w.PlainString("drav_daemon");
  w.PlainName("version");
  // Only a blank version is replaced; any other is sent as given, surrounding spaces included.
  w.String(TrimAscii(version).empty() ? std::string_view("0.0.0") : version);
  w.EndObject();
  w.PlainName("capabilities");
  w.BeginObject();
  w.PlainName("requestedCapabilities");
  w.BeginArray();
  w.PlainString("sessionMcp");
  w.EndArray();
  w.EndObject();
  return MuseClose(w);
}

// Carries no id, which makes it a notification: there is no response to wait for.
std::string MuseMsp::Initialized() { return R"({"jsonrpc":"2.0","method":"initialized"})"; }

// A missing model leaves modelId out altogether, unlike a missing session id, which is written as
// null. The provider is the same "meta" that the launch arguments pass to `--provider`.
std::string MuseMsp::SessionStart(int64_t id, std::string_view command_id, std::string_view session_id,
                                  std::string_view workspace_root, std::optional<std::string_view> model_id,
                                  std::string_view permission_profile, std::string_view approval_mode,
                                  const std::optional<json::JsonElement>& mcp_servers) {
  json::Writer w(json::ContextOptions());
  MuseOpenCommand(w, id, "session/start", command_id, session_id);
  w.PlainName("workspaceRoot");
  w.String(workspace_root);
  w.PlainName("providerId");
  w.PlainString("meta");
  w.PlainName("permissionProfile");
  w.String(permission_profile);
  w.PlainName("approvalMode");
  w.String(approval_mode);
  if (model_id) {
    w.PlainName("modelId");
    w.String(*model_id);
  }
  // The config object exists only to hold the servers, so without them the whole member is
  // omitted.
  if (mcp_servers) {
    w.PlainName("config");
    w.BeginObject();
    w.PlainName("mcpServers");
    w.Element(*mcp_servers);
    w.EndObject();
  }
  return MuseClose(w);
}

// Carries nothing but the command and session ids. Profile, approval mode and MCP servers have no
// place in this line, which is why BuildPlan refuses to resume a reviewer.
std::string MuseMsp::SessionResume(int64_t id, std::string_view command_id, std::string_view session_id) {
  return Request(id, "session/resume", Command(command_id, session_id));
}

std::string MuseMsp::TurnStart(int64_t id, std::string_view command_id, std::string_view session_id,
                               std::string_view text) {
  json::Writer w(json::ContextOptions());
  MuseOpenCommand(w, id, "turn/start", command_id, session_id);
  MuseTextInput(w, text);
  return MuseClose(w);
}

std::string MuseMsp::TurnSteer(int64_t id, std::string_view command_id, std::string_view session_id,
                               std::string_view expected_turn_id, std::string_view text) {
  json::Writer w(json::ContextOptions());
  MuseOpenCommand(w, id, "turn/steer", command_id, session_id);
  // Names the turn the text is meant for, next to the session it belongs to.
  w.PlainName("expectedTurnId");
  w.String(expected_turn_id);
  MuseTextInput(w, text);
  return MuseClose(w);
}

std::string MuseMsp::TurnCancel(int64_t id, std::string_view command_id, std::string_view session_id,
                                std::string_view turn_id) {
  json::Writer w(json::ContextOptions());
  MuseOpenCommand(w, id, "turn/cancel", command_id, session_id);
  w.PlainName("turnId");
  w.String(turn_id);
  return MuseClose(w);
}

Result<std::string> MuseMsp::ApprovalDecide(int64_t id, std::string_view command_id, std::string_view session_id,
                                            std::string_view approval_id,
                                            const std::optional<json::JsonElement>& requirement_id,
                                            std::string_view choice_id, std::optional<std::string_view> feedback) {
  // Checked before anything is written, so a refusal yields an error and no partial line.
  if (!requirement_id || !requirement_id->IsDefined()) {
    return Error::Make(ErrorReason::kInvalidOperation, "An approval decision needs the requirement id it answers.");
  }
  json::Writer w(json::ContextOptions());
  MuseOpenCommand(w, id, "approval/decide", command_id, session_id);
  w.PlainName("approvalId");
  w.String(approval_id);
  w.PlainName("requirementId");
  // Copied as an element to keep its JSON kind: 7 stays a number and "7" stays a string.
  w.Element(*requirement_id);
  w.PlainName("choiceId");
  w.String(choice_id);
  // No feedback omits the member, while empty feedback is still written as "".
  if (feedback) {
    w.PlainName("feedback");
    w.String(*feedback);
  }
  return MuseClose(w);
}

std::string MuseMsp::UserInputAnswer(int64_t id, std::string_view command_id, std::string_view session_id,
                                     std::string_view user_input_id, const std::vector<MuseUserInputAnswer>& answers) {
  json::Writer w(json::ContextOptions());
  MuseOpenCommand(w, id, "userInput/answer", command_id, session_id);
  w.PlainName("userInputId");
  w.String(user_input_id);
  w.PlainName("answers");
  w.BeginArray();
  // Keeps the order of `answers`; an empty vector gives "answers":[].
  for (const MuseUserInputAnswer& answer : answers) MuseAnswerItem(w, answer);
  w.EndArray();
  return MuseClose(w);
}

std::string MuseMsp::UserInputCancel(int64_t id, std::string_view command_id, std::string_view session_id,
                                     std::string_view user_input_id) {
  json::Writer w(json::ContextOptions());
  MuseOpenCommand(w, id, "userInput/cancel", command_id, session_id);
  w.PlainName("userInputId");
  w.String(user_input_id);
  return MuseClose(w);
}

std::string MuseMsp::RequestReceipt(int64_t id) {
  // Plain concatenation suffices because a number needs no escaping: id 7 gives
  // {"jsonrpc":"2.0","id":7,"result":{}}.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}

std::optional<MuseMspFrame> MuseMspFrame::TryParse(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (TrimAscii(line).empty()) return std::nullopt;
  AcpFrame parsed = ClassifyAcpFrame(line);
  if (parsed.kind == AcpFrameKind::kUnparseable || parsed.kind == AcpFrameKind::kNonObject) return std::nullopt;
  MuseMspFrame frame;
  // An id that is no 64-bit integer is dropped, not treated as an error. {"id":"1","result":{}}
  // therefore gives a frame with neither id nor method, which is no response, notification or host
  // request, and HandleFrame passes over it.
  if (parsed.id) frame.id = json::Int64Of(*parsed.id);
  if (parsed.method) frame.method = json::StringOf(*parsed.method);
  frame.params = std::move(parsed.params);
  frame.result = std::move(parsed.result);
  frame.error = std::move(parsed.error);
  return frame;
}

}  // namespace drav
