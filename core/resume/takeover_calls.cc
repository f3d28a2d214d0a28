/*
 * Turns the server's replies into sections of the outcome document and into lists of pending
 * writes, and sends the POSTs that carry them out. ReadAsync fetches a reply, and HeldWorkItems,
 * ReadWorkItems and ReadPlans interpret it without any request of their own. A pending write names
 * its entry in the document by array index, and WriteAsync records the result in the entry it is
 * handed. WriteAsync and AdoptClaimsAsync share one RunState, which counts failures, notes a 401
 * and holds the reason to stop. DocumentElement comes last, because it serialises the finished
 * document and puts the claim results into it.
 */
#include "core/resume/takeover_calls.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/canonical/work_context_client.h"
#include "core/http/url.h"
#include "core/json/codec.h"
#include "core/json/element_access.h"
#include "core/recording/session_ids.h"
#include "core/resume/declared_plan_state.h"

namespace drav::takeover {
namespace {

namespace bj = boost::json;
using Kind = json::JsonElement::Kind;

// The server's replies as far as the takeover reads them. Members are kept
// raw and read with the element accessors: a member of an unexpected kind
// counts as absent, as it always has, instead of failing the whole reply.

// An element of a work-item list.
struct WorkItemReply {
  // An element whose id is missing, blank or not a string is passed over by both readers of this
  // record.
  json::JsonElement work_item_id;
  json::JsonElement label;
  // Affects only the order of the declarations; it is not copied into the outcome document.
  json::JsonElement is_primary;
  static constexpr auto kJson = json::ValueRecord("WorkItemReply",
                                                  json::Member("work_item_id", &WorkItemReply::work_item_id),
                                                  json::Member("label", &WorkItemReply::label),
                                                  json::Member("is_primary", &WorkItemReply::is_primary));
};

// One task inside a plan's "tasks" array, as OpenTasks reads it.
struct PlanTaskReply {
  json::JsonElement task_id;
  json::JsonElement status;
  // Sorts the open tasks; a missing or out-of-range number sorts last.
  json::JsonElement ordinal;
  // The value "user" keeps the task from being taken over, as a true status_partial does.
  json::JsonElement source;
  json::JsonElement status_partial;
  json::JsonElement title;
  json::JsonElement note;
  static constexpr auto kJson = json::ValueRecord("PlanTaskReply", json::Member("task_id", &PlanTaskReply::task_id),
                                                  json::Member("status", &PlanTaskReply::status),
                                                  json::Member("ordinal", &PlanTaskReply::ordinal),
                                                  json::Member("source", &PlanTaskReply::source),
                                                  json::Member("status_partial", &PlanTaskReply::status_partial),
                                                  json::Member("title", &PlanTaskReply::title),
                                                  json::Member("note", &PlanTaskReply::note));
};

// An element of a session's plan list.
struct PlanReply {
  json::JsonElement plan_id;
  json::JsonElement is_current;
  json::JsonElement declared_at;
  json::JsonElement progress;
  json::JsonElement is_complete;
  json::JsonElement tasks;
  // Session ids as text, read by Joined to see whether the successor is already in the plan.
  json::JsonElement sessions;
  static constexpr auto kJson = json::ValueRecord("PlanReply", json::Member("plan_id", &PlanReply::plan_id),
                                                  json::Member("is_current", &PlanReply::is_current),
                                                  json::Member("declared_at", &PlanReply::declared_at),
                                                  json::Member("progress", &PlanReply::progress),
                                                  json::Member("is_complete", &PlanReply::is_complete),
                                                  json::Member("tasks", &PlanReply::tasks),
                                                  json::Member("sessions", &PlanReply::sessions));
};

// The answer to a write or to the claim adoption: its refusal code, and the
// adoption's per-claim results, passed on as they came.
struct ServerAnswer {
  // Decides between outcomes that share a status, such as a 409 that ends the run and one that is
  // an ordinary failure.
  json::JsonElement code;
  json::JsonElement results;
  static constexpr auto kJson = json::ValueRecord("ServerAnswer", json::Member("code", &ServerAnswer::code),
                                                  json::Member("results", &ServerAnswer::results));
};

// One claim's result of the adoption.
struct ClaimResultReply {
  json::JsonElement outcome;
  json::JsonElement attempted_claim_id;
  json::JsonElement claim;
  static constexpr auto kJson = json::ValueRecord(
      "ClaimResultReply", json::Member("outcome", &ClaimResultReply::outcome),
      json::Member("attempted_claim_id", &ClaimResultReply::attempted_claim_id),
      json::Member("claim", &ClaimResultReply::claim));
};

// The claim nested in an adoption result; its session_id must name the successor for the claim to
// count as adopted.
struct ClaimReply {
  json::JsonElement claim_id;
  json::JsonElement session_id;
  static constexpr auto kJson = json::ValueRecord("ClaimReply", json::Member("claim_id", &ClaimReply::claim_id),
                                                  json::Member("session_id", &ClaimReply::session_id));
};

}  // namespace
}  // namespace drav::takeover

// The namespaces are closed so that these lines stand at global scope with qualified names, after
// the record definitions and ahead of the functions that read them. A new record read with
// json::Read belongs in this list as well.
DRAV_JSON_INSTANTIATE(drav::takeover::SessionSummaryReply)
DRAV_JSON_INSTANTIATE(drav::takeover::WorkItemReply)
DRAV_JSON_INSTANTIATE(drav::takeover::PlanTaskReply)
DRAV_JSON_INSTANTIATE(drav::takeover::PlanReply)
DRAV_JSON_INSTANTIATE(drav::takeover::ServerAnswer)
DRAV_JSON_INSTANTIATE(drav::takeover::ClaimResultReply)
DRAV_JSON_INSTANTIATE(drav::takeover::ClaimReply)

namespace drav::takeover {
namespace {

std::string HttpStatusText(int status) { return "HTTP " + std::to_string(status); }

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// Brings a session id from a reply into canonical, validated form, or gives none. Callers compare
// the result with `successor` as it stands, so the successor must be passed in that same form or
// nothing will match.
std::optional<std::string> ComparableSession(std::string_view text) {
  const std::optional<std::string> canonical = SessionIds::Canonical(text);
  return canonical ? WorkContextIds::Validate(*canonical) : std::nullopt;
}

// A record read from an element that is a JSON object; none otherwise.
template <class T>
std::optional<T> RecordOf(const json::JsonElement& element) {
  if (element.kind() != Kind::kObject) return std::nullopt;
  Result<T> read = json::Read<T>(element.text());
  // A failed read becomes "none" here and its error is dropped; the caller decides whether that
  // means skipping the element or failing the reply.
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A reply body that must be a JSON object.
template <class T>
std::optional<T> ReadBody(std::string_view text) {
  Result<T> read = json::Read<T>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Text that is not JSON and JSON that is not an array both give none, which ReadWorkItems and
// ReadPlans report as "malformed response".
std::optional<std::vector<json::JsonElement>> ParseArray(std::string_view text) {
  Result<json::JsonElement> element = json::ParseElement(text);
  return element ? json::ArrayOf(*element) : std::nullopt;
}

// The comparison is exact, with no trimming or case folding; a node that is not a string does not
// match.
bool IsString(const json::JsonElement& node, std::string_view text) {
  const std::optional<std::string> value = json::StringOf(node);
  return value && *value == text;
}

// The server's "work_items_not_in_plan" refusal of a work-item read.
bool IsPlanGate(const HttpResponse& reply) {
  // The status alone is not enough: a 403 without this error code stays an ordinary failure.
  if (reply.status != 403) return false;
  const Result<json::JsonObject> body = json::ParseObject(reply.body);
  if (!body) return false;
  const json::JsonElement* error = body->Find("error");
  return error && IsString(*error, "work_items_not_in_plan");
}

// Keeps tasks that have an id and are "in_progress" or "pending", in ascending ordinal order. An
// unreadable "tasks" member gives an empty list, the same as a plan with nothing open.
std::vector<PlanTaskReply> OpenTasks(const PlanReply& plan) {
  std::vector<PlanTaskReply> open;
  const std::optional<std::vector<json::JsonElement>> tasks = json::ArrayOf(plan.tasks);
  if (!tasks) return open;
  for (const json::JsonElement& element : *tasks) {
    std::optional<PlanTaskReply> task = RecordOf<PlanTaskReply>(element);
    if (!task || !Str(task->task_id)) continue;
    if (!IsString(task->status, "in_progress") && !IsString(task->status, "pending")) continue;
    open.push_back(std::move(*task));
  }
  // Values that are missing or do not fit 32 bits become INT32_MAX. Ordinals 3, missing, 1
  // therefore sort as 1, 3, missing.
  const auto ordinal = [](const PlanTaskReply& task) {
    const std::optional<int64_t> value = json::Int64Of(task.ordinal);
    return value && *value >= INT32_MIN && *value <= INT32_MAX ? *value : int64_t{INT32_MAX};
  };
  // The sort is stable, so tasks with equal ordinals keep the server's order and the choice in
  // Adoptable is repeatable.
  std::stable_sort(open.begin(), open.end(),
                   [&](const PlanTaskReply& a, const PlanTaskReply& b) { return ordinal(a) < ordinal(b); });
  return open;
}

// Picks the task to take over: the first one in progress, else the first pending one. With a
// pending task at ordinal 1 and one in progress at ordinal 2, the second wins. The result points
// into `open`, which must outlive it and stay unchanged.
const PlanTaskReply* Adoptable(const std::vector<PlanTaskReply>& open) {
  std::vector<const PlanTaskReply*> left;
  for (const PlanTaskReply& task : open) {
    if (IsString(task.source, "user")) continue;
    if (DeclaredPlanState::IsTrue(task.status_partial)) continue;
    left.push_back(&task);
  }
  for (const PlanTaskReply* task : left) {
    if (IsString(task->status, "in_progress")) return task;
  }
  // Only pending tasks can be left here, since OpenTasks admits two statuses and the loop above
  // has returned for the other. Null means that open tasks exist but none may be taken, which
  // ReadPlans reports as "not_adoptable".
  return left.empty() ? nullptr : left.front();
}

// An unreadable session list counts as not joined, and entries that are no valid session id are
// ignored.
bool Joined(const PlanReply& plan, const std::string& successor) {
  const std::optional<std::vector<json::JsonElement>> sessions = json::ArrayOf(plan.sessions);
  if (!sessions) return false;
  for (const json::JsonElement& session : *sessions) {
    const std::optional<std::string> text = json::StringOf(session);
    if (!text) continue;
    const std::optional<std::string> comparable = ComparableSession(*text);
    if (comparable && *comparable == successor) return true;
  }
  return false;
}

bj::object Skip(const std::string& plan_id, std::string_view reason) {
  bj::object skipped;
  skipped["plan_id"] = plan_id;
  skipped["reason"] = reason;
  return skipped;
}

bj::object FailedSection(std::string error) {
  bj::object section;
  section["status"] = "failed";
  section["error"] = std::move(error);
  // The empty array gives a failed section the same "items" member as a successful one.
  section["items"] = bj::array();
  return section;
}

// A claim result that shows the claim is the successor's now.
bool ClaimAdopted(const json::JsonElement& element, const std::string& successor) {
  const std::optional<ClaimResultReply> result = RecordOf<ClaimResultReply>(element);
  if (!result) return false;
  const std::optional<std::string> outcome = json::StringOf(result->outcome);
  if (!outcome) return false;
  // The outcome word is necessary but not sufficient: the attempted claim id, the claim's own id
  // and its session are checked as well, so a result that names another session counts as not
  // adopted.
  if (*outcome != "acquired" && *outcome != "already_owned" && *outcome != "transferred" &&
      *outcome != "recorded_catching_up") {
    return false;
  }
  if (!Str(result->attempted_claim_id)) return false;
  const std::optional<ClaimReply> claim = RecordOf<ClaimReply>(result->claim);
  if (!claim || !Str(claim->claim_id)) return false;
  const std::optional<std::string> session = json::StringOf(claim->session_id);
  if (!session) return false;
  const std::optional<std::string> comparable = ComparableSession(*session);
  return comparable && *comparable == successor;
}

// The strings and the token are taken by value so that they live in the coroutine frame across the
// suspension; `client` is only referenced and must outlive the call.
boost::asio::awaitable<Result<HttpResponse>> PostAsync(const HttpClient& client, std::string url, std::string body,
                                                       CancelToken cancel) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.Set("Content-Type", "application/json; charset=utf-8");
  request.body = std::move(body);
  co_return co_await client.SendAsync(std::move(request), std::move(cancel));
}

}  // namespace

bool RunState::Stopped(const CancelToken& cancel) {
  // The first reason is kept: a lost reservation is not overwritten by a later cancellation, and
  // once a reason is set the token is no longer consulted.
  if (!stop_reason && cancel.IsCancelled()) stop_reason = "cancelled";
  return stop_reason.has_value();
}

std::optional<std::string> Str(const bj::value* node) {
  if (node == nullptr || !node->is_string()) return std::nullopt;
  const std::string_view text(node->as_string());
  // Trimming serves the blank test only; the text is returned with its surrounding spaces, so " a
  // " stays " a ".
  if (TrimAscii(text).empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> Str(const json::JsonElement& node) {
  std::optional<std::string> text = json::StringOf(node);
  if (!text || TrimAscii(*text).empty()) return std::nullopt;
  return text;
}

std::optional<json::DateTimeOffset> Time(const json::JsonElement& node) {
  const std::optional<std::string> text = Str(node);
  return text ? json::DateTimeOffset::Parse(*text) : std::nullopt;
}

std::optional<SessionSummaryReply> ReadSummary(std::string_view text) { return ReadBody<SessionSummaryReply>(text); }

const bj::value* Member(const bj::value& node, std::string_view name) {
  return node.is_object() ? Member(node.as_object(), name) : nullptr;
}

const bj::value* Member(const bj::object& node, std::string_view name) { return node.if_contains(name); }

// The id must stay one path segment; a raw "/" or "?" in it would change which resource the URL
// names.
std::string IdInPath(std::string_view id) { return PercentEncode(id); }

// The section for work whose result cannot be told, as when cancellation cut off the answer;
// "failed" would claim more than is known.
bj::object Unknown() {
  bj::object unknown;
  unknown["status"] = "unknown";
  return unknown;
}

bool IsPlainCode(std::string_view code) {
  // A code of 64 characters still passes and one of 65 does not. "next_work_unavailable" is plain,
  // while "Not-Found" fails on its capitals and hyphen.
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

boost::asio::awaitable<ReadReply> ReadAsync(const HttpClient& client, std::string url, CancelToken cancel) {
  Result<HttpResponse> reply = co_await client.GetAsync(std::move(url), cancel);
  ReadReply read;
  if (reply) {
    // A reply of any status lands here, a 404 or 500 included; judging the status is left to the
    // functions that read the reply.
    read.reply = std::move(*reply);
  } else if (reply.error().IsCancelled() && cancel.IsCancelled()) {
    // Both the error and the caller's own token must say cancelled; otherwise the error is kept as
    // a failed read. `error` stays unset here, so a caller should look at `cancelled` first, or
    // ReadWorkItems and ReadPlans would record a failure with an empty message.
    read.cancelled = true;
  } else {
    read.error = reply.error().message;
  }
  co_return read;
}

// None and an empty set differ: none means the holdings are unknown, an empty set means the
// successor holds nothing.
std::optional<std::set<std::string>> HeldWorkItems(const ReadReply& read) {
  if (!read.reply) return std::nullopt;
  if (IsPlanGate(*read.reply)) return std::set<std::string>();
  if (!IsSuccess(read.reply->status)) return std::nullopt;
  const std::optional<std::vector<json::JsonElement>> items = ParseArray(read.reply->body);
  if (!items) return std::nullopt;
  std::set<std::string> held;
  for (const json::JsonElement& element : *items) {
    const std::optional<WorkItemReply> item = RecordOf<WorkItemReply>(element);
    // An odd element is skipped here, whereas ReadWorkItems turns the same element into an error.
    if (!item) continue;
    if (std::optional<std::string> id = Str(item->work_item_id)) held.insert(std::move(*id));
  }
  return held;
}

Result<WorkItems> ReadWorkItems(const ReadReply& read, const std::string& successor) {
  WorkItems result;
  if (!read.reply) {
    result.section = FailedSection(read.error.value_or(""));
    return result;
  }
  // This test must come before the general status check, because the gate is itself a 403 and
  // would otherwise be reported as a failed read.
  if (IsPlanGate(*read.reply)) {
    result.section["status"] = "not_in_plan";
    result.section["items"] = bj::array();
    return result;
  }
  if (!IsSuccess(read.reply->status)) {
    result.section = FailedSection(HttpStatusText(read.reply->status));
    return result;
  }
  const std::optional<std::vector<json::JsonElement>> elements = ParseArray(read.reply->body);
  if (!elements) {
    result.section = FailedSection("malformed response");
    return result;
  }
  // A null element reads as a work item without an id.
  std::vector<WorkItemReply> ordered;
  for (const json::JsonElement& element : *elements) {
    if (element.kind() == Kind::kNull) {
      // The empty record has no id, so the loop that builds the items drops it again; a null
      // neither fails the run nor appears in the document.
      ordered.emplace_back();
      continue;
    }
    std::optional<WorkItemReply> item = RecordOf<WorkItemReply>(element);
    if (!item) {
      return Error::Make(ErrorReason::kInvalid, "A work item of the server's reply is neither null nor an object.");
    }
    ordered.push_back(std::move(*item));
  }
  // The primary work item is declared last.
  std::stable_sort(ordered.begin(), ordered.end(), [](const WorkItemReply& a, const WorkItemReply& b) {
    // With the stable sort, the others keep the server's order: A (primary), B, C become B, C, A.
    return !DeclaredPlanState::IsTrue(a.is_primary) && DeclaredPlanState::IsTrue(b.is_primary);
  });
  bj::array items;
  for (const WorkItemReply& element : ordered) {
    const std::optional<std::string> id = Str(element.work_item_id);
    if (!id) continue;
    bj::object item;
    item["work_item_id"] = *id;
    item["label"] = Str(element.label).value_or(*id);
    // Null stands for "no answer yet"; WriteAsync replaces it with true or false.
    item["attached"] = nullptr;
    bj::object body;
    body["session_id"] = successor;
    body["work_item_id"] = *id;
    // The index is taken before the item is appended, so it equals the item's position; swapping
    // these two pushes would shift it by one. Skipped elements use up no index: ids "a", blank,
    // "b" give indexes 0 and 1. Repeated ids are not merged and yield a write each.
    result.writes.push_back({items.size(), std::move(body)});
    items.push_back(std::move(item));
  }
  result.section["status"] = "ok";
  result.section["items"] = std::move(items);
  return result;
}

std::vector<PlanTaskWrite> ReadPlans(const std::string& server_url, const ReadReply& read,
                                     const std::string& successor, bool reconcile, bj::object& document) {
  // Both arrays are created before any return, so the document has them even when the read failed
  // and "plans_error" is set.
  document["plans"] = bj::array();
  document["skipped_plans"] = bj::array();
  std::vector<PlanTaskWrite> writes;
  if (!read.reply) {
    document["plans_error"] = read.error.value_or("");
    return writes;
  }
  if (!IsSuccess(read.reply->status)) {
    document["plans_error"] = HttpStatusText(read.reply->status);
    return writes;
  }
  const std::optional<std::vector<json::JsonElement>> plans = ParseArray(read.reply->body);
  if (!plans) {
    document["plans_error"] = "malformed response";
    return writes;
  }
  // A full page may hide further plans, so exactly 20 entries already set the mark, while 19 do
  // not. The raw element count is used, before unusable entries are dropped.
  if (plans->size() >= kPlanPageLimit) document["plans_truncated"] = true;
  struct Candidate {
    PlanReply plan;
    std::string plan_id;
    bool current = false;
    std::optional<json::DateTimeOffset> declared;
  };
  std::vector<Candidate> candidates;
  for (const json::JsonElement& element : *plans) {
    std::optional<PlanReply> plan = RecordOf<PlanReply>(element);
    if (!plan) continue;
    std::optional<std::string> plan_id = Str(plan->plan_id);
    if (!plan_id) continue;
    const bool current = DeclaredPlanState::IsTrue(plan->is_current);
    std::optional<json::DateTimeOffset> declared = Time(plan->declared_at);
    // `plan` is moved from here, which is why `current` and `declared` are worked out beforehand.
    candidates.push_back({std::move(*plan), std::move(*plan_id), current, declared});
  }
  // Older plans first, the source's current plan last.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Within the same current flag, dated plans precede undated ones, earlier instants come first
    // and the plan id settles ties. Plans dated 2 May and 1 May, one undated and the current one
    // end up as 1 May, 2 May, undated, current.
    if (a.current != b.current) return !a.current;
    if (a.declared.has_value() != b.declared.has_value()) return a.declared.has_value();
    if (a.declared && a.declared->utc_ticks != b.declared->utc_ticks) {
      return a.declared->utc_ticks < b.declared->utc_ticks;
    }
    return a.plan_id < b.plan_id;
  });
  // These references point into `document`, so no key may be added to it while they are in use: a
  // growing object can relocate its values.
  bj::array& items = document["plans"].as_array();
  bj::array& skipped = document["skipped_plans"].as_array();
  for (const Candidate& candidate : candidates) {
    const PlanReply& plan = candidate.plan;
    const std::string& plan_id = candidate.plan_id;
    // Checked before the tasks, so a finished plan that still lists open tasks is skipped as
    // "finished".
    if (DeclaredPlanState::IsFinished(plan.progress, plan.is_complete)) {
      skipped.push_back(Skip(plan_id, "finished"));
      continue;
    }
    const std::vector<PlanTaskReply> open = OpenTasks(plan);
    if (open.empty()) {
      skipped.push_back(Skip(plan_id, "no_open_task"));
      continue;
    }
    const PlanTaskReply* task = Adoptable(open);
    if (task == nullptr) {
      skipped.push_back(Skip(plan_id, "not_adoptable"));
      continue;
    }
    // The dereference relies on OpenTasks having kept only tasks whose id Str accepts.
    const std::string task_id = *Str(task->task_id);
    const std::optional<std::string> status = Str(task->status);
    const std::optional<std::string> title = Str(task->title);
    bj::object item;
    item["plan_id"] = plan_id;
    item["task_id"] = task_id;
    item["title"] = title ? bj::value(*title) : bj::value(nullptr);
    item["status"] = status ? bj::value(*status) : bj::value(nullptr);
    item["attached"] = nullptr;
    bj::object body;
    body["session_id"] = successor;
    // The successor joins with the status the source left, so a task in progress is not set back
    // to pending.
    body["status"] = status ? bj::value(*status) : bj::value(nullptr);
    // Read with StringOf rather than Str, so a blank note is passed on too; without a string note
    // the key is left out of the body.
    if (std::optional<std::string> note = json::StringOf(task->note)) body["note"] = *note;
    // Uses the item's index before the push below, as with work items. `joined` can be true only
    // in a reconciling run; otherwise the session list is not examined.
    writes.push_back({plan_id, server_url + "/api/plans/" + IdInPath(plan_id) + "/tasks/" + IdInPath(task_id),
                      std::move(body), items.size(), reconcile && Joined(plan, successor)});
    items.push_back(std::move(item));
  }
  return writes;
}

// Answers true only for a 2xx reply. `item` and `state` are written after the suspension, so both
// must stay valid until the call completes, and the array that holds `item` must not grow
// meanwhile.
boost::asio::awaitable<bool> WriteAsync(const HttpClient& client, std::string url, const bj::object& body,
                                        bj::object& item, RunState& state, CancelToken cancel) {
  Result<HttpResponse> reply = co_await PostAsync(client, std::move(url), bj::serialize(body), cancel);
  if (!reply && reply.error().IsCancelled() && cancel.IsCancelled()) {
    // The server may or may not have applied the write, so the entry stays null and no failure is
    // counted.
    item["attached"] = nullptr;
    state.stop_reason = "cancelled";
    co_return false;
  }
  if (reply && IsSuccess(reply->status)) {
    item["attached"] = true;
    co_return true;
  }
  if (reply) {
    item["error"] = HttpStatusText(reply->status);
    // A 401 is noted but does not set a stop reason here; the caller sees it through the state.
    if (reply->status == 401) state.credential_rejected = true;
    if (reply->status == 409) {
      const std::optional<ServerAnswer> answer = ReadBody<ServerAnswer>(reply->body);
      // Only this code ends the run; a 409 with another code or an unreadable body is an ordinary
      // failure of this one item.
      if (answer && IsString(answer->code, "source_reservation_lost")) {
        item["error"] = "HTTP 409 \u2014 source_reservation_lost";
        state.stop_reason = "source_reservation_lost";
      }
    }
  } else {
    item["error"] = reply.error().message;
  }
  // Reached after an error status and after a transport error alike; a lost reservation therefore
  // counts as a failure as well as a stop.
  item["attached"] = false;
  ++state.failures;
  co_return false;
}

// Moves the claims with a single request and sorts the answer into "ok", "partial", "unsupported",
// "unavailable", "failed" or, when cancelled, "unknown". Apart from "ok" and "unknown", each
// outcome adds exactly one to the failures.
boost::asio::awaitable<ClaimsSection> AdoptClaimsAsync(const HttpClient& client, std::string server_url,
                                                       std::string source, std::string successor, RunState& state,
                                                       CancelToken cancel) {
  ClaimsSection claims;
  bj::object& section = claims.section;
  // The section starts as failed with no results, so the early returns below need to set only what
  // differs.
  section["status"] = "failed";
  section["results"] = bj::array();
  bj::object request;
  request["previous_session_id"] = source;
  request["session_id"] = successor;
  Result<HttpResponse> reply =
      co_await PostAsync(client, server_url + "/api/loose-ends/adopt", bj::serialize(request), cancel);
  if (!reply) {
    if (reply.error().IsCancelled() && cancel.IsCancelled()) {
      state.stop_reason = "cancelled";
      co_return ClaimsSection{Unknown(), std::nullopt};
    }
    // No reply does not prove that nothing moved, since the request may have reached the server;
    // the text therefore asks for a look at the ledger first.
    section["error"] = "Claim adoption could not be confirmed. Inspect the ledger before retrying.";
    ++state.failures;
    co_return claims;
  }
  // The body is read before the status is judged, because error replies carry the code that the
  // branches below need.
  const std::optional<ServerAnswer> answer = ReadBody<ServerAnswer>(reply->body);
  const std::optional<std::string> code = answer ? Str(answer->code) : std::nullopt;
  if (reply->status == 409 && code == "source_reservation_lost") state.stop_reason = "source_reservation_lost";
  if (IsSuccess(reply->status)) {
    const std::optional<std::vector<json::JsonElement>> results =
        answer ? json::ArrayOf(answer->results) : std::nullopt;
    if (!results) {
      section["error"] = "malformed response";
      ++state.failures;
      co_return claims;
    }
    // An empty result list leaves this false and reads as "ok". Three results with one not adopted
    // give "partial" and one failure, not one per claim.
    bool partial = false;
    for (const json::JsonElement& result : *results) partial |= !ClaimAdopted(result, successor);
    section["status"] = partial ? "partial" : "ok";
    // Kept apart as the raw element instead of being copied into the section; DocumentElement puts
    // it in place.
    claims.results = answer->results;
    if (partial) ++state.failures;
    co_return claims;
  }
  // A 404 or 405 without a code is taken as a server that lacks this route; with a code it is a
  // refusal and gets the error text below.
  if ((reply->status == 404 || reply->status == 405) && !code) {
    section["status"] = "unsupported";
    ++state.failures;
    co_return claims;
  }
  if (code == "next_work_unavailable") section["status"] = "unavailable";
  std::string error = HttpStatusText(reply->status);
  // The code comes from the server, so it joins the message only when it is plain; otherwise the
  // status stands alone.
  if (code && IsPlainCode(*code)) error += " \u2014 " + *code;
  section["error"] = std::move(error);
  if (reply->status == 401) state.credential_rejected = true;
  ++state.failures;
  co_return claims;
}

// Converts the Boost.JSON document to an element by way of its text. Claim results are inserted
// only after that, as the element the server's reply gave, so they do not pass through Boost.JSON.
// A failed conversion gives a default element rather than an error.
json::JsonElement DocumentElement(const bj::object& document, const std::optional<json::JsonElement>& claim_results) {
  const std::string text = bj::serialize(document);
  if (!claim_results) {
    Result<json::JsonElement> element = json::ParseElement(text);
    return element ? std::move(*element) : json::JsonElement();
  }
  Result<json::JsonObject> object = json::ParseObject(text);
  if (!object) return json::JsonElement();
  const json::JsonElement* claims = object->Find("loose_end_claims");
  std::optional<json::JsonObject> section = claims ? json::ObjectOf(*claims) : std::nullopt;
  // Without a "loose_end_claims" object the results are left out and the rest of the document is
  // still returned.
  if (section) {
    section->Set("results", *claim_results);
    if (std::optional<json::JsonElement> element = json::ElementOf(*section)) {
      // `section` is a separate object, so the change to it reaches the document only by being set
      // back under its key.
      object->Set("loose_end_claims", std::move(*element));
    }
  }
  return json::ElementOf(*object).value_or(json::JsonElement());
}

}  // namespace drav::takeover
