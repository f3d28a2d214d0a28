#pragma once

// The takeover's server calls: reading the source's work items and plans
// and what the successor holds, declaring work items, joining plan tasks
// and adopting loose-end claims, and how each reply becomes a section of the
// outcome document. Used by the takeover engine (session_takeover.cc) and
// its tests only: it shows Boost.JSON, so no header includes it.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/http/http_handler.h"
#include "core/json/json.h"
#include "core/json/values.h"

namespace drav::takeover {

inline constexpr size_t kPlanPageLimit = 20;

struct RunState {
  std::optional<std::string> stop_reason;
  int failures = 0;
  bool credential_rejected = false;

  // Sets "cancelled" when nothing else stopped the run and `cancel` fired;
  // answers whether the run must stop.
  bool Stopped(const CancelToken& cancel);
};

// A GET's answer: the reply, or why none came; `cancelled` when the caller
// cancelled it.
struct ReadReply {
  std::optional<HttpResponse> reply;
  std::optional<std::string> error;
  bool cancelled = false;
};

struct WorkItemWrite {
  size_t item_index = 0;  // in the section's "items"
  boost::json::object body;
};

struct PlanTaskWrite {
  std::string plan_id;
  std::string url;
  boost::json::object body;
  size_t item_index = 0;  // in the document's "plans"
  bool joined = false;
};

// The session summary as the judge reads it; members kept raw, read with
// Str and Time (a member of another kind counts as absent).
struct SessionSummaryReply {
  json::JsonElement status;
  json::JsonElement last_event_at;
  json::JsonElement started_at;
  static constexpr auto kJson = json::ValueRecord(
      "SessionSummaryReply", json::Member("status", &SessionSummaryReply::status),
      json::Member("last_event_at", &SessionSummaryReply::last_event_at),
      json::Member("started_at", &SessionSummaryReply::started_at));
};

// None unless `text` is a JSON object.
std::optional<SessionSummaryReply> ReadSummary(std::string_view text);

// The text of a JSON string that is neither empty nor white space.
std::optional<std::string> Str(const boost::json::value* node);
std::optional<std::string> Str(const json::JsonElement& node);
std::optional<json::DateTimeOffset> Time(const json::JsonElement& node);
// A member of an object value, or null.
const boost::json::value* Member(const boost::json::value& node, std::string_view name);
const boost::json::value* Member(const boost::json::object& node, std::string_view name);

std::string IdInPath(std::string_view id);

boost::asio::awaitable<ReadReply> ReadAsync(const HttpClient& client, std::string url, CancelToken cancel);

// The successor's held work-item ids from its read; none when unreadable.
std::optional<std::set<std::string>> HeldWorkItems(const ReadReply& read);

// The work-item section and its declarations; an error for an element that
// is neither null nor an object.
struct WorkItems {
  boost::json::object section;
  std::vector<WorkItemWrite> writes;
};
Result<WorkItems> ReadWorkItems(const ReadReply& read, const std::string& successor);

// Sets "plans", "skipped_plans" and possibly "plans_truncated" or
// "plans_error" in `document`; answers the plan-task writes.
std::vector<PlanTaskWrite> ReadPlans(const std::string& server_url, const ReadReply& read,
                                     const std::string& successor, bool reconcile, boost::json::object& document);

// One POST; updates `item` ("attached", "error") and `state`.
boost::asio::awaitable<bool> WriteAsync(const HttpClient& client, std::string url, const boost::json::object& body,
                                        boost::json::object& item, RunState& state, CancelToken cancel);

// The "loose_end_claims" section; the adoption's results, as the server
// sent them, stand in for the section's empty "results" when present.
struct ClaimsSection {
  boost::json::object section;
  std::optional<json::JsonElement> results;
};
boost::asio::awaitable<ClaimsSection> AdoptClaimsAsync(const HttpClient& client, std::string server_url,
                                                       std::string source, std::string successor, RunState& state,
                                                       CancelToken cancel);

// The outcome document as an element, the claim results set in place.
json::JsonElement DocumentElement(const boost::json::object& document,
                                  const std::optional<json::JsonElement>& claim_results);

boost::json::object Unknown();

// Whether `code` may stand in an error text: ^[a-z0-9_]{1,64}\z.
bool IsPlainCode(std::string_view code);

}  // namespace drav::takeover
