#pragma once

// The server's leases on a session that is taken over or resumed from its
// source.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace drav {

struct HandoffTakeoverBeginRequest {
  std::string source_session_id;
  std::string successor_session_id;

  bool operator==(const HandoffTakeoverBeginRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "HandoffTakeoverBeginRequest", json::Member("source_session_id", &HandoffTakeoverBeginRequest::source_session_id),
      json::Member("successor_session_id", &HandoffTakeoverBeginRequest::successor_session_id));
};

struct SourceResumeBeginRequest {
  std::string source_session_id;

  bool operator==(const SourceResumeBeginRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "SourceResumeBeginRequest", json::Member("source_session_id", &SourceResumeBeginRequest::source_session_id));
};

// The server's admission: a lease token, or a refusal.
struct HandoffTakeoverAdmission {
  std::optional<std::string> token;
  std::optional<std::string> refusal;
  int32_t lease_seconds = 0;

  bool operator==(const HandoffTakeoverAdmission&) const = default;
  static constexpr auto kJson = json::Record(
      "HandoffTakeoverAdmission", json::Member("token", &HandoffTakeoverAdmission::token),
      json::Member("refusal", &HandoffTakeoverAdmission::refusal),
      json::Member("lease_seconds", &HandoffTakeoverAdmission::lease_seconds));
};

}  // namespace drav
