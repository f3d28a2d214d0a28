#pragma once

// The records of the steering state file, "steering-attachments.json": the
// attached terminal sessions, the inputs handed over to their plug-ins, the
// queued reports about those inputs and the tables that keep a session from
// attaching where it may not. camelCase members, none left out when empty.
//
// Reading is forgiving entry by entry (ModAttachmentStore drops what misses
// its parts): a missing member reads as its empty value, and a null element
// of an array or map as an empty record, which the store then drops.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

// One attached terminal session.
struct ModAttachmentRecord {
  std::string agent_id;
  std::string session_id;  // as the plug-in sent it
  std::string process_key;
  std::optional<std::string> replaces_agent_id;
  json::DateTimeOffset attached_at;  // admission, UTC

  bool operator==(const ModAttachmentRecord&) const = default;
  static constexpr auto kJson =
      json::Record("ModAttachmentRecord", json::Member("agentId", &ModAttachmentRecord::agent_id),
                   json::Member("sessionId", &ModAttachmentRecord::session_id),
                   json::Member("processKey", &ModAttachmentRecord::process_key),
                   json::Member("replacesAgentId", &ModAttachmentRecord::replaces_agent_id).OmitWhenNull(),
                   json::Member("attachedAt", &ModAttachmentRecord::attached_at));
};

// An input handed over to a plug-in and not yet settled by a report.
struct ModHandover {
  std::string agent_id;
  std::string process_key;

  bool operator==(const ModHandover&) const = default;
  static constexpr auto kJson = json::Record("ModHandover", json::Member("agentId", &ModHandover::agent_id),
                                             json::Member("processKey", &ModHandover::process_key));
};

// One report to the server about a dispatched input.
struct ModInputReport {
  static constexpr std::string_view kLink = "link";
  static constexpr std::string_view kRejected = "rejected";
  static constexpr std::string_view kUnconfirmed = "unconfirmed";

  std::string kind;  // kLink, kRejected or kUnconfirmed
  json::Guid dispatch_id;
  std::string agent_id;                   // the agent it is filed under
  std::optional<std::string> session_id;  // "link" only
  std::optional<json::Guid> row_uuid;     // "link" only
  std::optional<std::string> reason;      // "rejected" and "unconfirmed"
  int32_t refusals = 0;                   // how often the server refused it

  // Equal but for the refusal count.
  bool SaysTheSameAs(const ModInputReport& other) const;

  bool operator==(const ModInputReport&) const = default;
  static constexpr auto kJson = json::Record("ModInputReport", json::Member("kind", &ModInputReport::kind),
                                             json::Member("dispatchId", &ModInputReport::dispatch_id),
                                             json::Member("agentId", &ModInputReport::agent_id),
                                             json::Member("sessionId", &ModInputReport::session_id).OmitWhenNull(),
                                             json::Member("rowUuid", &ModInputReport::row_uuid).OmitWhenNull(),
                                             json::Member("reason", &ModInputReport::reason).OmitWhenNull(),
                                             json::Member("refusals", &ModInputReport::refusals));
};

// A session stopped from the daemon, with the process it ran in.
struct ModStoppedPair {
  std::string session_id;  // canonical
  std::string process_key;

  bool operator==(const ModStoppedPair&) const = default;
  static constexpr auto kJson = json::Record("ModStoppedPair", json::Member("sessionId", &ModStoppedPair::session_id),
                                             json::Member("processKey", &ModStoppedPair::process_key));
};

// The whole file. Map keys: dispatch ids as hyphenated lower-case GUID text
// (handed_over), agent ids (replaced, carried_from).
struct ModAttachmentFile {
  std::vector<ModAttachmentRecord> attachments;
  json::Map<ModHandover> handed_over;
  std::vector<ModInputReport> reports;  // oldest first
  json::Map<std::string> replaced;      // agent id -> the process key that took it over
  std::vector<ModStoppedPair> stopped;  // oldest first
  json::Map<std::string> carried_from;  // agent id -> the agent id it replaced
  std::vector<std::string> reported;    // dispatch ids, oldest first

  static ModAttachmentFile Empty() { return {}; }

  bool operator==(const ModAttachmentFile&) const = default;
  static constexpr auto kJson = json::Record(
      "ModAttachmentFile", json::Member("attachments", &ModAttachmentFile::attachments),
      json::Member("handedOver", &ModAttachmentFile::handed_over), json::Member("reports", &ModAttachmentFile::reports),
      json::Member("replaced", &ModAttachmentFile::replaced), json::Member("stopped", &ModAttachmentFile::stopped),
      json::Member("carriedFrom", &ModAttachmentFile::carried_from),
      json::Member("reported", &ModAttachmentFile::reported));
};

}  // namespace drav
