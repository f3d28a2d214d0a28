#include "core/resume/session_takeover.h"

#include <time.h>

#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/await_all.h"
#include "core/base/ascii_text.h"
#include "core/canonical/work_context_client.h"
#include "core/json/json.h"
#include "core/resume/takeover_calls.h"

namespace drav {
namespace {

namespace bj = boost::json;
using takeover::Member;
using takeover::Str;

constexpr int64_t kStaleAfterTicks = int64_t{3600} * json::DateTimeOffset::kTicksPerSecond;

std::optional<std::string> CanonicalId(std::string_view passed) {
  const std::optional<std::string> canonical = SessionIds::Canonical(passed);
  return canonical ? WorkContextIds::Validate(*canonical) : std::nullopt;
}

TakeoverRefused InvalidId(std::string_view passed) {
  return {"'" + std::string(passed) + "' is not a session id.", "invalid_session_id"};
}

// "yyyy-MM-dd HH:mm:ssZ" in UTC.
std::string UniversalSortable(const json::DateTimeOffset& time) {
  const int64_t ticks = time.utc_ticks - json::DateTimeOffset::kUnixEpochTicks;
  const int64_t per_second = json::DateTimeOffset::kTicksPerSecond;
  const time_t seconds = static_cast<time_t>(ticks / per_second - (ticks % per_second < 0 ? 1 : 0));
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &utc);
  return text;
}

TakeoverInterrupted Interrupted(const bj::object& document, std::string code,
                                const std::optional<json::JsonElement>& claim_results = std::nullopt) {
  return {takeover::DocumentElement(document, claim_results), std::move(code)};
}

struct TakeoverIds {
  std::string source;
  SessionId source_id;
  std::string successor;
};

// 1. Identities: both canonical, and not the same session.
std::variant<TakeoverRefused, TakeoverIds> ResolveIdentities(const std::string& source,
                                                             const std::string& successor_passed) {
  const std::optional<std::string> canonical_source = CanonicalId(source);
  if (!canonical_source) return InvalidId(source);
  const std::optional<SessionId> source_id = SessionId::Parse(*canonical_source);
  if (!source_id) return InvalidId(source);
  const std::optional<std::string> canonical_successor = CanonicalId(successor_passed);
  if (!canonical_successor) return InvalidId(successor_passed);
  if (*canonical_source == *canonical_successor) {
    return TakeoverRefused{"A session cannot continue itself: name the session whose work this one takes over.",
                           "self_continuation"};
  }
  return TakeoverIds{*canonical_source, *source_id, *canonical_successor};
}

// 2. The summary read's end of the run, if it ends it.
std::optional<TakeoverResult> SummaryStop(const takeover::ReadReply& summary, const std::string& source,
                                          const bj::object& document) {
  if (summary.cancelled) return TakeoverResult(Interrupted(document, "cancelled"));
  if (!summary.reply) {
    return TakeoverResult(
        TakeoverFailed{"Reading session " + source + " failed: " + summary.error.value_or(""), "source_unreadable"});
  }
  const int summary_status = summary.reply->status;
  if (summary_status == 401) return TakeoverResult(TakeoverUnauthorized{});
  if (summary_status == 404) {
    return TakeoverResult(
        TakeoverRefused{"Session " + source + " was not found or is not visible to you.", "source_not_found"});
  }
  if (summary_status < 200 || summary_status > 299) {
    return TakeoverResult(TakeoverFailed{
        "Reading session " + source + " failed: HTTP " + std::to_string(summary_status) + ".", "source_unreadable"});
  }
  return std::nullopt;
}

// 5. The three reads start together and are awaited in this order.
boost::asio::awaitable<std::vector<takeover::ReadReply>> ReadTogetherAsync(const HttpClient& client,
                                                                           const std::string& server_url,
                                                                           const std::string& source_path,
                                                                           const std::string& successor, bool reconcile,
                                                                           CancelToken cancel) {
  std::vector<boost::asio::awaitable<takeover::ReadReply>> reads;
  reads.push_back(takeover::ReadAsync(client, server_url + "/api/work-items/session/" + source_path, cancel));
  reads.push_back(takeover::ReadAsync(client, server_url + "/api/sessions/" + source_path + "/plans", cancel));
  if (reconcile) {
    reads.push_back(
        takeover::ReadAsync(client, server_url + "/api/work-items/session/" + takeover::IdInPath(successor), cancel));
  }
  co_return co_await AwaitAll(std::move(reads));
}

// 5-6. A cancelled read or a rejected credential ends the run.
std::optional<TakeoverResult> ReadsStop(const std::vector<takeover::ReadReply>& replies, const bj::object& document) {
  for (const takeover::ReadReply& read : replies) {
    if (read.cancelled) return TakeoverResult(Interrupted(document, "cancelled"));
  }
  const takeover::ReadReply& work_read = replies[0];
  const takeover::ReadReply& plan_read = replies[1];
  if ((work_read.reply && work_read.reply->status == 401) || (plan_read.reply && plan_read.reply->status == 401)) {
    return TakeoverResult(TakeoverUnauthorized{});
  }
  return std::nullopt;
}

void SettleAttempted(bj::object& item, bool attached, takeover::RunState& state) {
  item["attached"] = attached;
  if (!attached) {
    item["error"] = "not_retried";
    ++state.failures;
  }
}

bj::object& WorkItemEntry(bj::object& document, size_t index) {
  return document["work_items"].as_object()["items"].as_array()[index].as_object();
}

bj::object& PlanEntry(bj::object& document, size_t index) { return document["plans"].as_array()[index].as_object(); }

// 9. Work items: the prefix an earlier run attempted is settled, not sent.
boost::asio::awaitable<void> DeclareWorkItemsAsync(const HttpClient& client, const std::string& server_url,
                                                   std::vector<takeover::WorkItemWrite>& writes,
                                                   const std::set<std::string>& held, bj::object& document,
                                                   takeover::RunState& state, CancelToken cancel) {
  int boundary = -1;
  for (size_t i = 0; i < writes.size(); ++i) {
    const std::optional<std::string> id = Str(Member(writes[i].body, "work_item_id"));
    if (id && held.contains(*id)) boundary = static_cast<int>(i);
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    if (state.Stopped(cancel)) break;
    takeover::WorkItemWrite& write = writes[i];
    if (static_cast<int>(i) > boundary) {
      co_await takeover::WriteAsync(client, server_url + "/api/work-items/declare", write.body,
                                    WorkItemEntry(document, write.item_index), state, cancel);
    } else {
      const std::optional<std::string> id = Str(Member(write.body, "work_item_id"));
      SettleAttempted(WorkItemEntry(document, write.item_index), held.contains(id.value_or("")), state);
    }
  }
}

// 10-11. Plans, the source's current plan last; answers the plan the last
// write that went through belongs to.
boost::asio::awaitable<std::optional<std::string>> WritePlanTasksAsync(const HttpClient& client,
                                                                       std::vector<takeover::PlanTaskWrite>& writes,
                                                                       bj::object& document, takeover::RunState& state,
                                                                       CancelToken cancel) {
  int boundary = -1;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].joined) boundary = static_cast<int>(i);
  }
  std::optional<std::string> current_plan;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (state.Stopped(cancel)) break;
    takeover::PlanTaskWrite& write = writes[i];
    if (static_cast<int>(i) > boundary) {
      if (co_await takeover::WriteAsync(client, write.url, write.body, PlanEntry(document, write.item_index), state,
                                        cancel)) {
        current_plan = write.plan_id;
      }
    } else {
      SettleAttempted(PlanEntry(document, write.item_index), write.joined, state);
    }
  }
  co_return current_plan;
}

// 13-14. The run's outcome from the finished document.
TakeoverResult TakeoverOutcome(bj::object& document, const takeover::RunState& state,
                               const std::optional<json::JsonElement>& claim_results) {
  if (state.credential_rejected) document["unauthorized"] = true;
  if (state.stop_reason) return TakeoverResult(Interrupted(document, *state.stop_reason, claim_results));
  const bj::value* work_status = Member(document, "work_items");
  const bool work_failed = work_status && Str(Member(*work_status, "status")) == std::optional<std::string>("failed");
  const bj::value* plans_error = Member(document, "plans_error");
  const bool unsuccessful = state.failures > 0 || work_failed || (plans_error && !plans_error->is_null());
  return TakeoverResult(
      TakeoverCompleted{takeover::DocumentElement(document, claim_results), unsuccessful, state.credential_rejected});
}

}  // namespace

SessionTakeover::Judgement SessionTakeover::Judge(std::string_view source, SourceLiveness liveness,
                                                  const std::optional<std::string>& summary_text, TakeoverMode mode,
                                                  json::DateTimeOffset now) {
  const std::string passed(source);
  const std::optional<takeover::SessionSummaryReply> summary =
      summary_text ? takeover::ReadSummary(*summary_text) : std::nullopt;
  bool ended = false;
  std::optional<json::DateTimeOffset> last;
  if (summary) {
    const std::optional<std::string> status = Str(summary->status);
    ended = status && EqualsIgnoreAsciiCase(*status, "ended");
    last = takeover::Time(summary->last_event_at);
    if (!last) last = takeover::Time(summary->started_at);
  }
  if (mode == TakeoverMode::kForced) return {std::nullopt, "forced"};
  if (mode == TakeoverMode::kHandoff) {
    if (liveness == SourceLiveness::kRunningHere) {
      return {TakeoverRefused{"Session " + passed + " is still running on this machine.", "source_active"}, ""};
    }
    if (ended) return {std::nullopt, "ended"};
    return {TakeoverRefused{"Session " + passed + " is no longer ended.", "source_not_ended"}, ""};
  }
  if (liveness == SourceLiveness::kRunningHere) {
    return {TakeoverRefused{"Session " + passed +
                                " is still running on this machine. Take it over only if the user confirms, by "
                                "retrying with force.",
                            "source_active"},
            ""};
  }
  if (liveness == SourceLiveness::kProvenExited) return {std::nullopt, "exited"};
  if (ended) return {std::nullopt, "ended"};
  if (last && now.utc_ticks - last->utc_ticks > kStaleAfterTicks) return {std::nullopt, "stale"};
  return {TakeoverRefused{"Session " + passed + " still looks active (last event " +
                              (last ? UniversalSortable(*last) : std::string("unknown")) +
                              ") and did not run on this machine. If its agent is gone, ask the user, then retry "
                              "with force.",
                          "source_active"},
          ""};
}

boost::asio::awaitable<Result<TakeoverResult>> SessionTakeover::RunAsync(const HttpClient& client,
                                                                         std::string server_url, std::string source,
                                                                         std::string successor_passed,
                                                                         TakeoverMode mode, bool reconcile,
                                                                         CancelToken cancel) {
  if (mode != TakeoverMode::kForced && mode != TakeoverMode::kHandoff) mode = TakeoverMode::kOrdinary;
  std::variant<TakeoverRefused, TakeoverIds> identities = ResolveIdentities(source, successor_passed);
  if (TakeoverRefused* refused = std::get_if<TakeoverRefused>(&identities)) {
    co_return TakeoverResult(std::move(*refused));
  }
  const TakeoverIds& ids = std::get<TakeoverIds>(identities);
  const std::string& successor = ids.successor;
  bj::object document;
  document["continued_from"] = ids.source;
  const std::string source_path = takeover::IdInPath(ids.source);

  takeover::ReadReply summary =
      co_await takeover::ReadAsync(client, server_url + "/api/sessions/" + source_path + "/summary", cancel);
  if (std::optional<TakeoverResult> stop = SummaryStop(summary, source, document)) co_return std::move(*stop);
  const SourceLiveness liveness = liveness_.LivenessOf(ids.source_id);
  // 3-4. The judge.
  Judgement judgement =
      Judge(source, liveness, summary.reply->body, mode, json::DateTimeOffset::FromSystemTime(clock_.UtcNow()));
  summary = {};
  if (judgement.refusal) co_return TakeoverResult(std::move(*judgement.refusal));
  document["liveness"] = judgement.label;

  std::vector<takeover::ReadReply> replies =
      co_await ReadTogetherAsync(client, server_url, source_path, successor, reconcile, cancel);
  if (std::optional<TakeoverResult> stop = ReadsStop(replies, document)) co_return std::move(*stop);
  // Without reconciling, the successor is taken to hold none.
  const std::optional<std::set<std::string>> held =
      reconcile ? takeover::HeldWorkItems(replies[2]) : std::set<std::string>();
  if (!held) {
    co_return TakeoverResult(
        TakeoverFailed{"Reading the work items session " + successor + " holds failed.", "successor_unreadable"});
  }
  // 7.
  Result<takeover::WorkItems> work = takeover::ReadWorkItems(replies[0], successor);
  if (!work) co_return work.error();
  document["work_items"] = std::move(work->section);
  std::vector<takeover::PlanTaskWrite> plan_writes =
      takeover::ReadPlans(server_url, replies[1], successor, reconcile, document);
  replies.clear();
  // 8.
  document["loose_end_claims"] = takeover::Unknown();
  takeover::RunState state;
  co_await DeclareWorkItemsAsync(client, server_url, work->writes, *held, document, state, cancel);
  std::optional<std::string> current_plan = co_await WritePlanTasksAsync(client, plan_writes, document, state, cancel);
  if (current_plan) document["current_plan_id"] = *current_plan;
  // 12. Claims.
  std::optional<json::JsonElement> claim_results;
  if (!state.Stopped(cancel)) {
    takeover::ClaimsSection claims =
        co_await takeover::AdoptClaimsAsync(client, server_url, ids.source, successor, state, cancel);
    document["loose_end_claims"] = std::move(claims.section);
    claim_results = std::move(claims.results);
  }
  co_return TakeoverOutcome(document, state, claim_results);
}

}  // namespace drav
