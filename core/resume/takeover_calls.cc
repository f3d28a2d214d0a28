#include "core/resume/takeover_calls.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/canonical/work_context_client.h"
#include "core/http/url.h"
#include "core/recording/session_ids.h"

namespace drav::takeover {
namespace {

namespace bj = boost::json;

std::string HttpStatusText(int status) { return "HTTP " + std::to_string(status); }

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

std::optional<std::string> ComparableSession(std::string_view text) {
  const std::optional<std::string> canonical = SessionIds::Canonical(text);
  return canonical ? WorkContextIds::Validate(*canonical) : std::nullopt;
}

// The server's "work_items_not_in_plan" refusal of a work-item read.
bool IsPlanGate(const HttpResponse& reply) {
  if (reply.status != 403) return false;
  const std::optional<bj::object> body = ParseObject(reply.body);
  if (!body) return false;
  const bj::value* error = Member(*body, "error");
  return error && error->is_string() && error->as_string() == "work_items_not_in_plan";
}

std::optional<bj::array> ParseArray(std::string_view text) {
  bj::error_code error;
  bj::value value = bj::parse(text, error);
  if (error || !value.is_array()) return std::nullopt;
  return std::move(value.as_array());
}

std::optional<int64_t> IntegerOf(const bj::value* node) {
  if (node == nullptr) return std::nullopt;
  if (node->is_int64()) return node->as_int64();
  if (node->is_uint64() && node->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(node->as_uint64());
  }
  return std::nullopt;
}

// The plan-state test: the progress's "finished" when it says, else a
// completed count equal to a known total on a plan marked complete.
bool IsFinished(const bj::object& plan) {
  const bj::value* progress = Member(plan, "progress");
  const bj::value* finished = progress ? Member(*progress, "finished") : nullptr;
  if (finished && finished->is_bool()) return finished->as_bool();
  if (!progress || !IsTrue(Member(*progress, "total_known"))) return false;
  const int64_t completed = IntegerOf(Member(*progress, "completed")).value_or(0);
  const int64_t total = IntegerOf(Member(*progress, "total")).value_or(0);
  return completed == total && IsTrue(Member(plan, "is_complete"));
}

std::vector<const bj::object*> OpenTasks(const bj::object& plan) {
  std::vector<const bj::object*> open;
  const bj::value* tasks = Member(plan, "tasks");
  if (!tasks || !tasks->is_array()) return open;
  for (const bj::value& task : tasks->as_array()) {
    if (!task.is_object() || !Str(Member(task, "task_id"))) continue;
    const bj::value* status = Member(task, "status");
    if (!status || !status->is_string()) continue;
    if (status->as_string() != "in_progress" && status->as_string() != "pending") continue;
    open.push_back(&task.as_object());
  }
  const auto ordinal = [](const bj::object* task) {
    const std::optional<int64_t> value = IntegerOf(Member(*task, "ordinal"));
    return value && *value >= INT32_MIN && *value <= INT32_MAX ? *value : int64_t{INT32_MAX};
  };
  std::stable_sort(open.begin(), open.end(),
                   [&](const bj::object* a, const bj::object* b) { return ordinal(a) < ordinal(b); });
  return open;
}

const bj::object* Adoptable(const std::vector<const bj::object*>& open) {
  std::vector<const bj::object*> left;
  for (const bj::object* task : open) {
    const bj::value* source = Member(*task, "source");
    if (source && source->is_string() && source->as_string() == "user") continue;
    if (IsTrue(Member(*task, "status_partial"))) continue;
    left.push_back(task);
  }
  for (const bj::object* task : left) {
    const bj::value* status = Member(*task, "status");
    if (status && status->is_string() && status->as_string() == "in_progress") return task;
  }
  return left.empty() ? nullptr : left.front();
}

bool Joined(const bj::object& plan, const std::string& successor) {
  const bj::value* sessions = Member(plan, "sessions");
  if (!sessions || !sessions->is_array()) return false;
  for (const bj::value& session : sessions->as_array()) {
    if (!session.is_string()) continue;
    const std::optional<std::string> comparable = ComparableSession(std::string_view(session.as_string()));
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
  section["items"] = bj::array();
  return section;
}

// A claim result that shows the claim is the successor's now.
bool ClaimAdopted(const bj::value& result, const std::string& successor) {
  if (!result.is_object()) return false;
  const bj::value* outcome = Member(result, "outcome");
  if (!outcome || !outcome->is_string()) return false;
  const bj::string& text = outcome->as_string();
  if (text != "acquired" && text != "already_owned" && text != "transferred" && text != "recorded_catching_up") {
    return false;
  }
  if (!Str(Member(result, "attempted_claim_id"))) return false;
  const bj::value* claim = Member(result, "claim");
  if (!claim || !claim->is_object() || !Str(Member(*claim, "claim_id"))) return false;
  const bj::value* session = Member(*claim, "session_id");
  if (!session || !session->is_string()) return false;
  const std::optional<std::string> comparable = ComparableSession(std::string_view(session->as_string()));
  return comparable && *comparable == successor;
}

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
  if (!stop_reason && cancel.IsCancelled()) stop_reason = "cancelled";
  return stop_reason.has_value();
}

std::optional<std::string> Str(const bj::value* node) {
  if (node == nullptr || !node->is_string()) return std::nullopt;
  const std::string_view text(node->as_string());
  if (TrimAscii(text).empty()) return std::nullopt;
  return std::string(text);
}

bool IsTrue(const bj::value* node) { return node != nullptr && node->is_bool() && node->as_bool(); }

std::optional<json::DateTimeOffset> Time(const bj::value* node) {
  const std::optional<std::string> text = Str(node);
  return text ? json::DateTimeOffset::Parse(*text) : std::nullopt;
}

std::optional<bj::object> ParseObject(std::string_view text) {
  bj::error_code error;
  bj::value value = bj::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

const bj::value* Member(const bj::value& node, std::string_view name) {
  return node.is_object() ? Member(node.as_object(), name) : nullptr;
}

const bj::value* Member(const bj::object& node, std::string_view name) { return node.if_contains(name); }

std::string IdInPath(std::string_view id) { return PercentEncode(id); }

bj::object Unknown() {
  bj::object unknown;
  unknown["status"] = "unknown";
  return unknown;
}

bool IsPlainCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

boost::asio::awaitable<ReadReply> ReadAsync(const HttpClient& client, std::string url, CancelToken cancel) {
  Result<HttpResponse> reply = co_await client.GetAsync(std::move(url), cancel);
  ReadReply read;
  if (reply) {
    read.reply = std::move(*reply);
  } else if (reply.error().IsCancelled() && cancel.IsCancelled()) {
    read.cancelled = true;
  } else {
    read.error = reply.error().message;
  }
  co_return read;
}

std::optional<std::set<std::string>> HeldWorkItems(const ReadReply& read) {
  if (!read.reply) return std::nullopt;
  if (IsPlanGate(*read.reply)) return std::set<std::string>();
  if (!IsSuccess(read.reply->status)) return std::nullopt;
  const std::optional<bj::array> items = ParseArray(read.reply->body);
  if (!items) return std::nullopt;
  std::set<std::string> held;
  for (const bj::value& item : *items) {
    if (std::optional<std::string> id = Str(Member(item, "work_item_id"))) held.insert(std::move(*id));
  }
  return held;
}

Result<WorkItems> ReadWorkItems(const ReadReply& read, const std::string& successor) {
  WorkItems result;
  if (!read.reply) {
    result.section = FailedSection(read.error.value_or(""));
    return result;
  }
  if (IsPlanGate(*read.reply)) {
    result.section["status"] = "not_in_plan";
    result.section["items"] = bj::array();
    return result;
  }
  if (!IsSuccess(read.reply->status)) {
    result.section = FailedSection(HttpStatusText(read.reply->status));
    return result;
  }
  std::optional<bj::array> elements = ParseArray(read.reply->body);
  if (!elements) {
    result.section = FailedSection("malformed response");
    return result;
  }
  std::vector<const bj::value*> ordered;
  for (const bj::value& element : *elements) {
    if (!element.is_null() && !element.is_object()) {
      return Error::Make(reason::kInvalid, "A work item of the server's reply is neither null nor an object.");
    }
    ordered.push_back(&element);
  }
  // The primary work item is declared last.
  std::stable_sort(ordered.begin(), ordered.end(), [](const bj::value* a, const bj::value* b) {
    return !IsTrue(Member(*a, "is_primary")) && IsTrue(Member(*b, "is_primary"));
  });
  bj::array items;
  for (const bj::value* element : ordered) {
    const std::optional<std::string> id = Str(Member(*element, "work_item_id"));
    if (!id) continue;
    bj::object item;
    item["work_item_id"] = *id;
    item["label"] = Str(Member(*element, "label")).value_or(*id);
    item["attached"] = nullptr;
    bj::object body;
    body["session_id"] = successor;
    body["work_item_id"] = *id;
    result.writes.push_back({items.size(), std::move(body)});
    items.push_back(std::move(item));
  }
  result.section["status"] = "ok";
  result.section["items"] = std::move(items);
  return result;
}

std::vector<PlanTaskWrite> ReadPlans(const std::string& server_url, const ReadReply& read,
                                     const std::string& successor, bool reconcile, bj::object& document) {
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
  const std::optional<bj::array> plans = ParseArray(read.reply->body);
  if (!plans) {
    document["plans_error"] = "malformed response";
    return writes;
  }
  if (plans->size() >= kPlanPageLimit) document["plans_truncated"] = true;
  std::vector<const bj::object*> candidates;
  for (const bj::value& plan : *plans) {
    if (plan.is_object() && Str(Member(plan, "plan_id"))) candidates.push_back(&plan.as_object());
  }
  // Older plans first, the source's current plan last.
  std::stable_sort(candidates.begin(), candidates.end(), [](const bj::object* a, const bj::object* b) {
    const bool current_a = IsTrue(Member(*a, "is_current"));
    const bool current_b = IsTrue(Member(*b, "is_current"));
    if (current_a != current_b) return !current_a;
    const std::optional<json::DateTimeOffset> declared_a = Time(Member(*a, "declared_at"));
    const std::optional<json::DateTimeOffset> declared_b = Time(Member(*b, "declared_at"));
    if (declared_a.has_value() != declared_b.has_value()) return declared_a.has_value();
    if (declared_a && declared_a->utc_ticks != declared_b->utc_ticks) return declared_a->utc_ticks < declared_b->utc_ticks;
    return *Str(Member(*a, "plan_id")) < *Str(Member(*b, "plan_id"));
  });
  bj::array& items = document["plans"].as_array();
  bj::array& skipped = document["skipped_plans"].as_array();
  for (const bj::object* plan : candidates) {
    const std::string plan_id = *Str(Member(*plan, "plan_id"));
    if (IsFinished(*plan)) {
      skipped.push_back(Skip(plan_id, "finished"));
      continue;
    }
    const std::vector<const bj::object*> open = OpenTasks(*plan);
    if (open.empty()) {
      skipped.push_back(Skip(plan_id, "no_open_task"));
      continue;
    }
    const bj::object* task = Adoptable(open);
    if (task == nullptr) {
      skipped.push_back(Skip(plan_id, "not_adoptable"));
      continue;
    }
    const std::string task_id = *Str(Member(*task, "task_id"));
    const std::optional<std::string> status = Str(Member(*task, "status"));
    const std::optional<std::string> title = Str(Member(*task, "title"));
    bj::object item;
    item["plan_id"] = plan_id;
    item["task_id"] = task_id;
    item["title"] = title ? bj::value(*title) : bj::value(nullptr);
    item["status"] = status ? bj::value(*status) : bj::value(nullptr);
    item["attached"] = nullptr;
    bj::object body;
    body["session_id"] = successor;
    body["status"] = status ? bj::value(*status) : bj::value(nullptr);
    if (const bj::value* note = Member(*task, "note"); note && note->is_string()) body["note"] = note->as_string();
    writes.push_back({plan_id, server_url + "/api/plans/" + IdInPath(plan_id) + "/tasks/" + IdInPath(task_id),
                      std::move(body), items.size(), reconcile && Joined(*plan, successor)});
    items.push_back(std::move(item));
  }
  return writes;
}

boost::asio::awaitable<bool> WriteAsync(const HttpClient& client, std::string url, const bj::object& body,
                                        bj::object& item, RunState& state, CancelToken cancel) {
  Result<HttpResponse> reply = co_await PostAsync(client, std::move(url), bj::serialize(body), cancel);
  if (!reply && reply.error().IsCancelled() && cancel.IsCancelled()) {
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
    if (reply->status == 401) state.credential_rejected = true;
    if (reply->status == 409) {
      const std::optional<bj::object> answer = ParseObject(reply->body);
      const bj::value* code = answer ? Member(*answer, "code") : nullptr;
      if (code && code->is_string() && code->as_string() == "source_reservation_lost") {
        item["error"] = "HTTP 409 \u2014 source_reservation_lost";
        state.stop_reason = "source_reservation_lost";
      }
    }
  } else {
    item["error"] = reply.error().message;
  }
  item["attached"] = false;
  ++state.failures;
  co_return false;
}

boost::asio::awaitable<bj::object> AdoptClaimsAsync(const HttpClient& client, std::string server_url,
                                                    std::string source, std::string successor, RunState& state,
                                                    CancelToken cancel) {
  bj::object section;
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
      co_return Unknown();
    }
    section["error"] = "Claim adoption could not be confirmed. Inspect the ledger before retrying.";
    ++state.failures;
    co_return section;
  }
  const std::optional<bj::object> answer = ParseObject(reply->body);
  const std::optional<std::string> code = answer ? Str(Member(*answer, "code")) : std::nullopt;
  if (reply->status == 409 && code == "source_reservation_lost") state.stop_reason = "source_reservation_lost";
  if (IsSuccess(reply->status)) {
    const bj::value* results = answer ? Member(*answer, "results") : nullptr;
    if (!results || !results->is_array()) {
      section["error"] = "malformed response";
      ++state.failures;
      co_return section;
    }
    bool partial = false;
    for (const bj::value& result : results->as_array()) partial |= !ClaimAdopted(result, successor);
    section["status"] = partial ? "partial" : "ok";
    section["results"] = *results;
    if (partial) ++state.failures;
    co_return section;
  }
  if ((reply->status == 404 || reply->status == 405) && !code) {
    section["status"] = "unsupported";
    ++state.failures;
    co_return section;
  }
  if (code == "next_work_unavailable") section["status"] = "unavailable";
  std::string error = HttpStatusText(reply->status);
  if (code && IsPlainCode(*code)) error += " \u2014 " + *code;
  section["error"] = std::move(error);
  if (reply->status == 401) state.credential_rejected = true;
  ++state.failures;
  co_return section;
}

}  // namespace drav::takeover
