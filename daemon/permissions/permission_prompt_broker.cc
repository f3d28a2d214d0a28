/*
 * Holds permission prompts until someone decides them, and streams each new, correlated or
 * resolved prompt to the subscribers. Register hands out a completion, and SettleLocked is the one
 * place that takes a prompt out of pending_, announces the result and fulfils that completion. An
 * allowed call moves on to owed_, so that the hook's later report of the settled call is charged
 * to it and not to a similar prompt still waiting. Calls that cannot be remembered leave a mark in
 * lost_counts_, which stops matching by input for their agent, session and subagent. An agent once
 * withdrawn gets its later registrations denied at once.
 */
#include "daemon/permissions/permission_prompt_broker.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/json/element_access.h"
#include "daemon/permissions/hook_vendor_rules.h"

namespace drav {
namespace {

// Only these vendors' hooks report settled tool calls, so only their calls
// are owed or counted.
bool ReportsCalls(std::string_view vendor) { return HookVendorRules::For(vendor).has_value(); }

// The form of a call's input that two calls are compared by: the vendor's own key where it has
// rules, otherwise the input as it came. No input gives no key.
std::optional<json::JsonElement> BrokerMatchKey(std::string_view vendor, std::string_view tool_name,
                                                const std::optional<json::JsonElement>& input) {
  const std::optional<HookVendorRules> rules = HookVendorRules::For(vendor);
  if (rules && input) return rules->match_key(tool_name, *input);
  return input;
}

bool RunsUpdatedInput(std::string_view vendor) {
  const std::optional<HookVendorRules> rules = HookVendorRules::For(vendor);
  return rules && rules->replies_with_updates;
}

// The prompt's request time in ticks, or none when absent or unreadable.
std::optional<int64_t> RequestedAtTicks(const PermissionPendingDto& prompt) {
  if (prompt.requested_at.empty()) return std::nullopt;
  std::optional<json::DateTimeOffset> at = json::DateTimeOffset::Parse(prompt.requested_at);
  if (!at) return std::nullopt;
  return at->utc_ticks;
}

// Puts the hook's send time in the same UTC ticks as RequestedAtTicks, so the two can be compared
// directly.
std::optional<int64_t> TicksOf(std::optional<std::chrono::system_clock::time_point> at) {
  if (!at) return std::nullopt;
  return json::DateTimeOffset::FromSystemTime(*at).utc_ticks;
}

// A prompt without a readable request time was requested by no time.
bool RequestedBy(const PermissionPendingDto& prompt, int64_t ticks) {
  std::optional<int64_t> requested = RequestedAtTicks(prompt);
  return requested && *requested <= ticks;
}

// Without a time every prompt qualifies. With one, a prompt requested later, or at no readable
// time, does not: for 120, a prompt of 100 or 120 passes and one of 130 fails.
bool RequestedByIfTimed(const PermissionPendingDto& prompt, std::optional<int64_t> ticks) {
  return !ticks || RequestedBy(prompt, *ticks);
}

PermissionSettlement BrokerWithdrawn(std::string source) {
  return PermissionSettlement{"withdrawn", std::move(source), PermissionSettlements::PlainDeny()};
}

}  // namespace

PermissionPromptBroker::PermissionPromptBroker(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

Result<Completion<PermissionSettlement>> PermissionPromptBroker::Register(PermissionPendingDto prompt,
                                                                          std::optional<std::string> subagent_id) {
  // The prompt of a withdrawn agent never becomes pending and is not broadcast; its caller gets a
  // finished denial.
  if (gone_agents_.contains(prompt.agent_id)) {
    return Completion<PermissionSettlement>::Completed(executor_, BrokerWithdrawn("agent_gone"));
  }
  // Checked before anything changes: a refused registration leaves the
  // counter, the lost counts and the stream as they were.
  if (pending_.contains(prompt.request_id)) {
    return Error::Make(ErrorReason::kInvalidOperation, "permission request " + prompt.request_id + " is already pending");
  }
  // The prompt is copied because the broadcast below still needs it. seq records the order of
  // registration, by which TryWithdrawTool picks the oldest of several matching prompts.
  Entry entry{.dto = prompt,
              .done = Completion<PermissionSettlement>(executor_),
              .subagent_id = subagent_id,
              .seq = ++counter_,
              .match_input = BrokerMatchKey(prompt.vendor, prompt.tool_name, prompt.tool_input)};
  // Such a prompt can never be matched to its settled call.
  if (ReportsCalls(prompt.vendor) && !prompt.tool_use_id && !prompt.tool_input) LoseCountLocked(prompt, subagent_id);
  // Taken before the entry is moved into pending_; SettleLocked later completes it through the
  // entry's own handle.
  Completion<PermissionSettlement> done = entry.done;
  pending_.emplace(prompt.request_id, std::move(entry));
  Broadcast(std::move(prompt));
  return done;
}

bool PermissionPromptBroker::TrySettle(std::string_view request_id, PermissionDecision decision, std::string outcome,
                                       std::string source) {
  return SettleLocked(request_id, decision, std::move(outcome), std::move(source), true);
}

// False has two meanings here: a subscriber is there to decide, or the request is not pending.
bool PermissionPromptBroker::TrySettleIfNoSubscriber(std::string_view request_id, PermissionDecision decision,
                                                     std::string outcome, std::string source) {
  if (!subscribers_.empty()) return false;
  return SettleLocked(request_id, decision, std::move(outcome), std::move(source), true);
}

bool PermissionPromptBroker::SettleLocked(std::string_view request_id, const PermissionDecision& decision,
                                          std::string outcome, std::string source, bool owe) {
  auto found = pending_.find(request_id);
  if (found == pending_.end()) return false;
  // Removing the entry first makes the first settlement the only one: a second call for the same
  // id finds nothing and returns false.
  Entry entry = std::move(found->second);
  pending_.erase(found);
  if (owe && decision.behavior == "allow") {
    // A Claude call allowed with an updated input runs with that input.
    std::optional<json::JsonElement> key =
        RunsUpdatedInput(entry.dto.vendor) && decision.updated_input ? decision.updated_input : entry.match_input;
    OweLocked(entry.dto, entry.subagent_id, std::move(key));
  }
  // Must come before the next line, which moves outcome and source away; here they are copied into
  // the stream item.
  Broadcast(PermissionResolvedDto{entry.dto.request_id, outcome, source});
  entry.done.TrySet(PermissionSettlement{std::move(outcome), std::move(source), decision});
  return true;
}

// Subscribers receive the whole prompt again, now with the server's id, under an unchanged
// request_id; they have to take it as an update and not as a new prompt.
bool PermissionPromptBroker::TryCorrelate(std::string_view request_id, std::string server_request_id) {
  auto found = pending_.find(request_id);
  if (found == pending_.end()) return false;
  found->second.dto.server_request_id = std::move(server_request_id);
  Broadcast(found->second.dto);
  return true;
}

PermissionSubscriber PermissionPromptBroker::Subscribe(boost::asio::any_io_executor executor) {
  PermissionSubscriber subscriber{++last_subscriber_, PermissionSubscriber::NewQueue(std::move(executor))};
  // A new subscriber first gets every prompt still pending, then joins the broadcasts, so it
  // misses none and gets none twice.
  for (const auto& [id, entry] : pending_) subscriber.items->TryWrite(entry.dto);
  subscribers_.emplace(subscriber.id, subscriber.items);
  return subscriber;
}

void PermissionPromptBroker::Unsubscribe(uint64_t id) {
  auto found = subscribers_.find(id);
  if (found == subscribers_.end()) return;
  // The queue is kept alive past the erase so that it can be completed once no broadcast reaches
  // it any more.
  std::shared_ptr<PermissionStreamQueue> queue = std::move(found->second);
  subscribers_.erase(found);
  queue->Complete();
}

void PermissionPromptBroker::Broadcast(const PermissionStreamItem& item) {
  for (const auto& [id, queue] : subscribers_) queue->TryWrite(item);
}

// Remembers an allowed call until its report comes. Say prompts A (time 100) and B (time 110) have
// the same input and no tool_use_id, and A is allowed. The report sent at 120 then uses up A's
// record; without it, B would be withdrawn although nobody answered it.
void PermissionPromptBroker::OweLocked(const PermissionPendingDto& prompt,
                                       const std::optional<std::string>& subagent_id,
                                       std::optional<json::JsonElement> key) {
  if (!ReportsCalls(prompt.vendor) || gone_agents_.contains(prompt.agent_id)) return;
  if (prompt.tool_use_id || key) {
    const size_t owed = std::count_if(owed_.begin(), owed_.end(), [&](const AllowedCall& call) {
      return call.dto.agent_id == prompt.agent_id && call.dto.session_id == prompt.session_id &&
             call.subagent_id == subagent_id;
    });
    // The limit counts per agent, session and subagent. At the limit the older records stay and
    // the new call is only marked as lost.
    if (owed < kMaxOwedCalls) {
      owed_.push_back(AllowedCall{prompt, subagent_id, std::move(key)});
      return;
    }
  }
  LoseCountLocked(prompt, subagent_id);
}

void PermissionPromptBroker::OweCall(const PermissionPendingDto& prompt,
                                     const std::optional<std::string>& subagent_id) {
  OweLocked(prompt, subagent_id, BrokerMatchKey(prompt.vendor, prompt.tool_name, prompt.tool_input));
}

// Keeps one mark per agent, session and subagent, with the latest request time lost. Times 100, 80
// and 150 in turn leave 100, 100 and 150; a prompt without a readable time then turns the mark
// into one without time, which later times do not change.
void PermissionPromptBroker::LoseCountLocked(const PermissionPendingDto& prompt,
                                             const std::optional<std::string>& subagent_id) {
  const CallKey key{prompt.agent_id, prompt.session_id, subagent_id};
  const std::optional<int64_t> time = RequestedAtTicks(prompt);
  auto found = lost_counts_.find(key);
  if (found != lost_counts_.end()) {
    if (!found->second) return;  // the no-time marker stays
    if (time && *found->second >= *time) return;
    found->second = time;
    return;
  }
  lost_counts_.emplace(key, time);
}

void PermissionPromptBroker::WithdrawForAgent(const std::string& agent_id) {
  // Set before the prompts are settled, so from here on Register and OweLocked take nothing more
  // for this agent.
  gone_agents_.insert(agent_id);
  std::erase_if(owed_, [&](const AllowedCall& call) { return call.dto.agent_id == agent_id; });
  std::erase_if(lost_counts_, [&](const auto& lost) { return std::get<0>(lost.first) == agent_id; });
  // Collected first, because SettleLocked erases from pending_ and would break a loop running over
  // it.
  std::vector<std::string> ids;
  for (const auto& [id, entry] : pending_) {
    if (entry.dto.agent_id == agent_id) ids.push_back(id);
  }
  for (const std::string& id : ids) SettleLocked(id, PermissionSettlements::PlainDeny(), "withdrawn", "agent_gone", false);
}

// Charges one settled call to one record, trying in order: a pending prompt with the same
// tool_use_id, an owed call with that id, an owed call with equal input, and last a pending prompt
// with equal input. True only when a pending prompt was withdrawn; a report used up by an owed
// call returns false.
bool PermissionPromptBroker::TryWithdrawTool(const std::string& agent_id, const std::string& session_id,
                                             const std::string& tool_use_id,
                                             const std::optional<std::string>& subagent_id,
                                             const std::optional<std::string>& tool_name,
                                             const std::optional<json::JsonElement>& tool_input,
                                             std::optional<std::chrono::system_clock::time_point> sent_at) {
  const std::optional<int64_t> sent = TicksOf(sent_at);
  auto same_call = [&](const PermissionPendingDto& dto) {
    return dto.agent_id == agent_id && dto.session_id == session_id && dto.tool_use_id == tool_use_id &&
           RequestedByIfTimed(dto, sent);
  };
  const Entry* found = nullptr;
  for (const auto& [id, entry] : pending_) {
    if (same_call(entry.dto) && (found == nullptr || entry.seq < found->seq)) found = &entry;
  }
  if (found == nullptr) {
    auto owed = std::find_if(owed_.begin(), owed_.end(), [&](const AllowedCall& call) { return same_call(call.dto); });
    if (owed != owed_.end()) {
      owed_.erase(owed);
      return false;
    }
    if (!tool_name || !tool_input) return false;
    // The settled call's key, made once per vendor the prompts are of.
    std::vector<std::pair<std::string, json::JsonElement>> keys;
    // The returned reference lasts only until another vendor's key is added to the vector, so it
    // is used at once in the comparison.
    auto key_for = [&](std::string_view vendor) -> const json::JsonElement& {
      for (const auto& [of, key] : keys) {
        if (of == vendor) return key;
      }
      std::optional<json::JsonElement> key = BrokerMatchKey(vendor, *tool_name, tool_input);
      return keys.emplace_back(std::string(vendor), std::move(*key)).second;
    };
    // Matching by input is only for prompts that carry no tool_use_id. Unlike the match by id, it
    // also requires the same subagent and tool name.
    auto same_input = [&](const PermissionPendingDto& dto, const std::optional<std::string>& subagent,
                          const std::optional<json::JsonElement>& input) {
      return dto.agent_id == agent_id && dto.session_id == session_id && RequestedByIfTimed(dto, sent) &&
             !dto.tool_use_id && subagent == subagent_id && dto.tool_name == *tool_name && input &&
             json::DeepEqual(*input, key_for(dto.vendor));
    };
    owed = std::find_if(owed_.begin(), owed_.end(),
                        [&](const AllowedCall& call) { return same_input(call.dto, call.subagent_id, call.input); });
    if (owed != owed_.end()) {
      owed_.erase(owed);
      return false;
    }
    // A call that could not be remembered may be the one that settled.
    if (lost_counts_.contains(CallKey{agent_id, session_id, subagent_id})) return false;
    for (const auto& [id, entry] : pending_) {
      if (same_input(entry.dto, entry.subagent_id, entry.match_input) && (found == nullptr || entry.seq < found->seq)) {
        found = &entry;
      }
    }
    if (found == nullptr) return false;
  }
  // Copied because found points into pending_, and SettleLocked removes that entry.
  const std::string request_id = found->dto.request_id;
  return SettleLocked(request_id, PermissionSettlements::PlainDeny(), "withdrawn", "tool_settled", false);
}

// Ends whatever one agent, session and subagent still has open up to sent_at, or all of it when no
// time is given. Returns how many pending prompts were withdrawn; dropped owed calls are not
// counted.
int PermissionPromptBroker::WithdrawTurn(const std::string& agent_id, const std::string& session_id,
                                         const std::optional<std::string>& subagent_id,
                                         std::optional<std::chrono::system_clock::time_point> sent_at) {
  const std::optional<int64_t> sent = TicksOf(sent_at);
  // An owed call left over from the turn would use up the report of a later call with the same
  // input.
  std::erase_if(owed_, [&](const AllowedCall& call) {
    return call.dto.agent_id == agent_id && call.dto.session_id == session_id && call.subagent_id == subagent_id &&
           RequestedByIfTimed(call.dto, sent);
  });
  auto lost = lost_counts_.find(CallKey{agent_id, session_id, subagent_id});
  // A mark of time 100 goes with a turn end sent at 120 but stays for one sent at 90, since a
  // later call was lost. A mark without time goes only when the turn end has no time either.
  if (lost != lost_counts_.end() && (!sent || (lost->second && *lost->second <= *sent))) lost_counts_.erase(lost);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : pending_) {
    if (entry.dto.agent_id == agent_id && entry.dto.session_id == session_id && entry.subagent_id == subagent_id &&
        RequestedByIfTimed(entry.dto, sent)) {
      ids.push_back(id);
    }
  }
  int withdrawn = 0;
  for (const std::string& id : ids) {
    if (SettleLocked(id, PermissionSettlements::PlainDeny(), "withdrawn", "tool_settled", false)) ++withdrawn;
  }
  return withdrawn;
}

// Looks at undecided prompts only; an allowed call still owed its report does not count.
bool PermissionPromptBroker::HasPendingFor(std::string_view agent_id) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const auto& pending) { return pending.second.dto.agent_id == agent_id; });
}

}  // namespace drav
