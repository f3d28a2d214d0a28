#pragma once

// The Muse host protocol: JSON-RPC 2.0, one compact object per line, on the
// standard streams of `muse serve`. MuseMsp builds every line the daemon
// writes ("jsonrpc" first, members in the protocol's order, no line feed);
// MuseMspFrame classifies every line the host writes.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/json/values.h"

namespace drav {

class Clock;

// One answer to one question of a "userInput/requested".
struct MuseUserInputAnswer {
  std::string question_id;
  std::optional<std::string> selected_label;
  std::optional<std::vector<std::string>> selected_labels;
  std::optional<std::string> free_text;
  bool operator==(const MuseUserInputAnswer&) const = default;
};

struct MuseMsp {
  // A time-ordered (version 7) UUID, lower-case and hyphenated: every
  // command's commandId, and a new hosted session's id.
  static std::string NewId(const Clock& clock);

  // {"jsonrpc":"2.0","id":id,"method":method,"params":params}; `params` is
  // an object's JSON text.
  static std::string Request(int64_t id, std::string_view method, std::string_view params);
  // The JSON text of {"commandId","sessionId"}, which every command's params
  // start with.
  static std::string Command(std::string_view command_id, std::optional<std::string_view> session_id);

  // `version` is the daemon's; blank gives "0.0.0".
  static std::string Initialize(int64_t id, std::string_view version);
  static std::string Initialized();
  // `mcp_servers` is the rendered servers' object text, or none.
  static std::string SessionStart(int64_t id, std::string_view command_id, std::string_view session_id,
                                  std::string_view workspace_root, std::optional<std::string_view> model_id,
                                  std::string_view permission_profile, std::string_view approval_mode,
                                  const std::optional<json::JsonElement>& mcp_servers);
  static std::string SessionResume(int64_t id, std::string_view command_id, std::string_view session_id);
  static std::string TurnStart(int64_t id, std::string_view command_id, std::string_view session_id,
                               std::string_view text);
  static std::string TurnSteer(int64_t id, std::string_view command_id, std::string_view session_id,
                               std::string_view expected_turn_id, std::string_view text);
  static std::string TurnCancel(int64_t id, std::string_view command_id, std::string_view session_id,
                                std::string_view turn_id);
  // `requirement_id` is copied as the host sent it, whatever its kind; none
  // is an invalid-operation error.
  static Result<std::string> ApprovalDecide(int64_t id, std::string_view command_id, std::string_view session_id,
                                            std::string_view approval_id,
                                            const std::optional<json::JsonElement>& requirement_id,
                                            std::string_view choice_id, std::optional<std::string_view> feedback);
  static std::string UserInputAnswer(int64_t id, std::string_view command_id, std::string_view session_id,
                                     std::string_view user_input_id, const std::vector<MuseUserInputAnswer>& answers);
  static std::string UserInputCancel(int64_t id, std::string_view command_id, std::string_view session_id,
                                     std::string_view user_input_id);
  // The empty result that acknowledges a host request.
  static std::string RequestReceipt(int64_t id);
};

// One line of the host, parsed once.
struct MuseMspFrame {
  // Only for an integer literal that fits 64 bits (not 1.0, 1e2 or "1").
  std::optional<int64_t> id;
  // Only when a string.
  std::optional<std::string> method;
  // Present whenever the member is, JSON null included.
  std::optional<json::JsonElement> params;
  std::optional<json::JsonElement> result;
  std::optional<json::JsonElement> error;

  bool IsResponse() const { return id.has_value() && !method.has_value(); }
  bool IsNotification() const { return !id.has_value() && method.has_value(); }
  bool IsHostRequest() const { return id.has_value() && method.has_value(); }

  // None for a blank line, text that is not JSON, or a value that is no
  // object. Trailing carriage returns are dropped first.
  static std::optional<MuseMspFrame> TryParse(std::string_view line);
};

// The host's answer to "initialize".
struct MuseHostHandshake {
  int32_t schema_version = 0;
  std::optional<std::string> fingerprint;
  std::set<std::string> granted_capabilities;
  std::optional<std::string> sandbox_availability;
  bool operator==(const MuseHostHandshake&) const = default;
};

}  // namespace drav
