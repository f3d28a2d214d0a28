#include "core/resume/session_takeover.h"

#include <time.h>

#include <utility>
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
  // 1. Identities.
  const std::optional<std::string> canonical_source = CanonicalId(source);
  if (!canonical_source) co_return TakeoverResult(InvalidId(source));
  const std::optional<SessionId> source_id = SessionId::Parse(*canonical_source);
  if (!source_id) co_return TakeoverResult(InvalidId(source));
  const std::optional<std::string> canonical_successor = CanonicalId(successor_passed);
  if (!canonical_successor) co_return TakeoverResult(InvalidId(successor_passed));
  if (*canonical_source == *canonical_successor) {
    co_return TakeoverResult(TakeoverRefused{
        "A session cannot continue itself: name the session whose work this one takes over.", "self_continuation"});
  }
  const std::string& successor = *canonical_successor;
  bj::object document;
  document["continued_from"] = *canonical_source;
  const std::string source_path = takeover::IdInPath(*canonical_source);

  // 2. Summary.
  takeover::ReadReply summary =
      co_await takeover::ReadAsync(client, server_url + "/api/sessions/" + source_path + "/summary", cancel);
  if (summary.cancelled) co_return TakeoverResult(Interrupted(document, "cancelled"));
  if (!summary.reply) {
    co_return TakeoverResult(
        TakeoverFailed{"Reading session " + source + " failed: " + summary.error.value_or(""), "source_unreadable"});
  }
  const int summary_status = summary.reply->status;
  if (summary_status == 401) co_return TakeoverResult(TakeoverUnauthorized{});
  if (summary_status == 404) {
    co_return TakeoverResult(
        TakeoverRefused{"Session " + source + " was not found or is not visible to you.", "source_not_found"});
  }
  if (summary_status < 200 || summary_status > 299) {
    co_return TakeoverResult(TakeoverFailed{
        "Reading session " + source + " failed: HTTP " + std::to_string(summary_status) + ".", "source_unreadable"});
  }
  const SourceLiveness liveness = liveness_.LivenessOf(*source_id);
  // 3-4. The judge.
  Judgement judgement = Judge(source, liveness, summary.reply->body, mode, json::DateTimeOffset::FromSystemTime(clock_.UtcNow()));
  summary = {};
  if (judgement.refusal) co_return TakeoverResult(std::move(*judgement.refusal));
  document["liveness"] = judgement.label;

  // 5. The three reads start together and are awaited in this order.
  std::vector<boost::asio::awaitable<takeover::ReadReply>> reads;
  reads.push_back(takeover::ReadAsync(client, server_url + "/api/work-items/session/" + source_path, cancel));
  reads.push_back(takeover::ReadAsync(client, server_url + "/api/sessions/" + source_path + "/plans", cancel));
  if (reconcile) {
    reads.push_back(
        takeover::ReadAsync(client, server_url + "/api/work-items/session/" + takeover::IdInPath(successor), cancel));
  }
  std::vector<takeover::ReadReply> replies = co_await AwaitAll(std::move(reads));
  for (const takeover::ReadReply& read : replies) {
    if (read.cancelled) co_return TakeoverResult(Interrupted(document, "cancelled"));
  }
  const takeover::ReadReply& work_read = replies[0];
  const takeover::ReadReply& plan_read = replies[1];
  // 6.
  if ((work_read.reply && work_read.reply->status == 401) || (plan_read.reply && plan_read.reply->status == 401)) {
    co_return TakeoverResult(TakeoverUnauthorized{});
  }
  std::set<std::string> held;
  if (reconcile) {
    std::optional<std::set<std::string>> read = takeover::HeldWorkItems(replies[2]);
    if (!read) {
      co_return TakeoverResult(TakeoverFailed{
          "Reading the work items session " + successor + " holds failed.", "successor_unreadable"});
    }
    held = std::move(*read);
  }
  // 7.
  Result<takeover::WorkItems> work = takeover::ReadWorkItems(work_read, successor);
  if (!work) co_return work.error();
  document["work_items"] = std::move(work->section);
  std::vector<takeover::PlanTaskWrite> plan_writes =
      takeover::ReadPlans(server_url, plan_read, successor, reconcile, document);
  replies.clear();
  // 8.
  document["loose_end_claims"] = takeover::Unknown();
  takeover::RunState state;
  const auto settle = [&state](bj::object& item, bool attached) {
    item["attached"] = attached;
    if (!attached) {
      item["error"] = "not_retried";
      ++state.failures;
    }
  };
  const auto work_item = [&document](size_t index) -> bj::object& {
    return document["work_items"].as_object()["items"].as_array()[index].as_object();
  };
  const auto plan_item = [&document](size_t index) -> bj::object& {
    return document["plans"].as_array()[index].as_object();
  };

  // 9. Work items: the prefix an earlier run attempted is settled, not sent.
  int boundary = -1;
  for (size_t i = 0; i < work->writes.size(); ++i) {
    const std::optional<std::string> id = Str(Member(work->writes[i].body, "work_item_id"));
    if (id && held.contains(*id)) boundary = static_cast<int>(i);
  }
  for (size_t i = 0; i < work->writes.size(); ++i) {
    if (state.Stopped(cancel)) break;
    takeover::WorkItemWrite& write = work->writes[i];
    if (static_cast<int>(i) > boundary) {
      co_await takeover::WriteAsync(client, server_url + "/api/work-items/declare", write.body,
                                    work_item(write.item_index), state, cancel);
    } else {
      const std::optional<std::string> id = Str(Member(write.body, "work_item_id"));
      settle(work_item(write.item_index), held.contains(id.value_or("")));
    }
  }
  // 10-11. Plans, the source's current plan last.
  boundary = -1;
  for (size_t i = 0; i < plan_writes.size(); ++i) {
    if (plan_writes[i].joined) boundary = static_cast<int>(i);
  }
  std::optional<std::string> current_plan;
  for (size_t i = 0; i < plan_writes.size(); ++i) {
    if (state.Stopped(cancel)) break;
    takeover::PlanTaskWrite& write = plan_writes[i];
    if (static_cast<int>(i) > boundary) {
      if (co_await takeover::WriteAsync(client, write.url, write.body, plan_item(write.item_index), state, cancel)) {
        current_plan = write.plan_id;
      }
    } else {
      settle(plan_item(write.item_index), write.joined);
    }
  }
  if (current_plan) document["current_plan_id"] = *current_plan;
  // 12. Claims.
  std::optional<json::JsonElement> claim_results;
  if (!state.Stopped(cancel)) {
    takeover::ClaimsSection claims =
        co_await takeover::AdoptClaimsAsync(client, server_url, *canonical_source, successor, state, cancel);
    document["loose_end_claims"] = std::move(claims.section);
    claim_results = std::move(claims.results);
  }
  // 13-14.
  if (state.credential_rejected) document["unauthorized"] = true;
  if (state.stop_reason) co_return TakeoverResult(Interrupted(document, *state.stop_reason, claim_results));
  const bj::value* work_status = Member(document, "work_items");
  const bool work_failed = work_status && Str(Member(*work_status, "status")) == std::optional<std::string>("failed");
  const bj::value* plans_error = Member(document, "plans_error");
  const bool unsuccessful = state.failures > 0 || work_failed || (plans_error && !plans_error->is_null());
  co_return TakeoverResult(
      TakeoverCompleted{takeover::DocumentElement(document, claim_results), unsuccessful, state.credential_rejected});
}

}  // namespace drav
