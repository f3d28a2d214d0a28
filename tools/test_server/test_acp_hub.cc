#include "tools/test_server/test_acp_hub.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <boost/json.hpp>

namespace drav::test_server {

namespace {

using signalr::HubMessage;

std::optional<boost::json::value> ParseArgument(const HubMessage& message, size_t index) {
  if (index >= message.arguments.size()) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(message.arguments[index], ec);
  if (ec) return std::nullopt;
  return value;
}

std::string TextArgument(const HubMessage& message, size_t index) {
  std::optional<boost::json::value> value = ParseArgument(message, index);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::optional<InvocationAnswer> Result(std::string json) {
  return InvocationAnswer{.result = std::move(json), .error = std::nullopt};
}

// A permission is allowed with its first allowing option (the daemon reads
// the server's outcome words: allow, deny, answered); anything else is
// cancelled.
std::string DefaultDecision(const std::string& request) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(request, ec);
  if (!ec && value.is_object()) {
    const boost::json::object& object = value.get_object();
    const boost::json::value* options = object.if_contains("options");
    if (options != nullptr && options->is_array()) {
      for (const boost::json::value& option : options->get_array()) {
        if (!option.is_object()) continue;
        const boost::json::value* kind = option.get_object().if_contains("kind");
        const boost::json::value* id = option.get_object().if_contains("option_id");
        if (kind != nullptr && kind->is_string() && kind->get_string().starts_with("allow") && id != nullptr &&
            id->is_string()) {
          return boost::json::serialize(
              boost::json::object{{"outcome", "allow"}, {"selected_option_id", id->get_string()}});
        }
      }
    }
  }
  return R"({"outcome":"cancelled"})";
}

}  // namespace

struct TestAcpHub::State {
  TestHubServer* server = nullptr;
  mutable std::mutex mutex;
  std::deque<AcpEventsAck> acks;
  bool reject_binds = false;
  std::function<std::string(const std::string&)> decide = DefaultDecision;
  std::ostream* out = nullptr;
  // The highest contiguous number accepted per agent and session; -1 before
  // the first.
  std::map<std::pair<std::string, std::string>, int64_t> accepted;
  // The envelopes kept per agent and session, by number.
  std::map<std::pair<std::string, std::string>, std::map<int64_t, std::string>> kept;
  std::vector<AcpEventsBatch> batches;
  int64_t next_interaction = 0;
  std::deque<std::string> interaction_ids;
  bool silent_interactions = false;
  int64_t next_token = 0;

  std::optional<InvocationAnswer> Bind() {
    std::lock_guard lock(mutex);
    return Result(reject_binds ? R"("Rejected")" : R"("Bound")");
  }

  std::optional<InvocationAnswer> Claim(const HubMessage& message) {
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(TextArgument(message, 0), TextArgument(message, 1));
    auto found = accepted.try_emplace(key, -1).first;
    boost::json::object outcome{{"outcome", reject_binds ? "Rejected" : "Bound"},
                                {"ownership_token", ++next_token},
                                {"accepted_seq", found->second}};
    return Result(boost::json::serialize(outcome));
  }

  std::optional<InvocationAnswer> Events(const HubMessage& message) {
    std::optional<AcpEventsBatch> batch = ParseEventsBatch(message);
    if (!batch) return InvocationAnswer{.result = std::nullopt, .error = "unreadable AcpSessionEvents"};
    std::lock_guard lock(mutex);
    batches.push_back(*batch);
    if (out != nullptr) *out << DescribeEventsBatch(*batch) << std::endl;
    AcpEventsAck ack = AcpEventsAck::kAccept;
    if (!acks.empty()) {
      ack = acks.front();
      acks.pop_front();
    }
    if (ack == AcpEventsAck::kFail) {
      return InvocationAnswer{.result = std::nullopt, .error = "An unexpected error occurred invoking 'AcpSessionEvents'"};
    }
    int64_t& last = accepted.try_emplace(std::make_pair(batch->agent_id, batch->acp_session_id), -1).first->second;
    bool rejected = ack == AcpEventsAck::kReject;
    const bool contiguous = batch->seqs.empty() || batch->seqs.front() <= last + 1;
    if (ack == AcpEventsAck::kAccept && contiguous) {
      std::map<int64_t, std::string>& held = kept[std::make_pair(batch->agent_id, batch->acp_session_id)];
      for (size_t i = 0; i < batch->seqs.size(); ++i) {
        last = std::max(last, batch->seqs[i]);
        held.try_emplace(batch->seqs[i], batch->envelopes[i]);
      }
    }
    boost::json::object answer{{"accepted_seq", last}, {"persisted_seq", last}, {"rejected", rejected}};
    // As the server does: the number it expects next only when it disagrees
    // with the daemon (a gap); an answer that names it keeps the daemon's
    // batch in flight for a resend.
    if (!rejected && !(ack == AcpEventsAck::kAccept && contiguous)) answer["expected_next_seq"] = last + 1;
    return Result(boost::json::serialize(answer));
  }

  std::optional<InvocationAnswer> Interaction(const HubMessage& message) {
    std::string request = message.arguments.empty() ? std::string("null") : message.arguments.front();
    std::string request_id;
    std::string decision;
    {
      std::lock_guard lock(mutex);
      ++next_interaction;
      if (!interaction_ids.empty()) {
        request_id = std::move(interaction_ids.front());
        interaction_ids.pop_front();
      } else {
        request_id = "interaction-" + std::to_string(next_interaction);
      }
      if (silent_interactions) {
        if (out != nullptr) *out << "ACP interaction " << request_id << " left unanswered" << std::endl;
        return Result(boost::json::serialize(boost::json::value(request_id)));
      }
      decision = decide(request);
      if (out != nullptr) *out << "ACP interaction " << request_id << " answered " << decision << std::endl;
    }
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(decision, ec);
    boost::json::object resolution{{"request_id", request_id}, {"decision", ec ? boost::json::value() : parsed}};
    // Posted to the server's loop: it reaches the daemon after this answer.
    server->InvokeClient("AcpInteractionResolved", {boost::json::serialize(resolution)});
    return Result(boost::json::serialize(boost::json::value(request_id)));
  }
};

TestAcpHub::TestAcpHub(TestHubServer& server) : state_(std::make_shared<State>()) {
  state_->server = &server;
  std::weak_ptr<State> weak = state_;
  auto answer = [weak](auto method) {
    return [weak, method](const HubMessage& message) -> std::optional<InvocationAnswer> {
      std::shared_ptr<State> state = weak.lock();
      if (!state) return InvocationAnswer{.result = "null", .error = std::nullopt};
      return method(*state, message);
    };
  };
  server.AnswerInvocations("AcpSessionStarted", answer([](State& state, const HubMessage&) { return state.Bind(); }));
  server.AnswerInvocations("AcpSessionSourceClaim",
                           answer([](State& state, const HubMessage& message) { return state.Claim(message); }));
  server.AnswerInvocations("ConfirmSessionLaunch",
                           answer([](State&, const HubMessage&) { return Result(R"("Confirmed")"); }));
  server.AnswerInvocations("AcpSessionEvents",
                           answer([](State& state, const HubMessage& message) { return state.Events(message); }));
  server.AnswerInvocations("AcpRequestInteraction",
                           answer([](State& state, const HubMessage& message) { return state.Interaction(message); }));
}

void TestAcpHub::ScriptEventAcks(std::vector<AcpEventsAck> acks) {
  std::lock_guard lock(state_->mutex);
  state_->acks.assign(acks.begin(), acks.end());
}

void TestAcpHub::RejectBinds(bool reject) {
  std::lock_guard lock(state_->mutex);
  state_->reject_binds = reject;
}

void TestAcpHub::DecideInteractions(std::function<std::string(const std::string& request)> decide) {
  std::lock_guard lock(state_->mutex);
  state_->decide = decide ? std::move(decide) : DefaultDecision;
}

void TestAcpHub::ScriptInteractionIds(std::vector<std::string> ids) {
  std::lock_guard lock(state_->mutex);
  state_->interaction_ids.assign(ids.begin(), ids.end());
}

void TestAcpHub::SilenceInteractions(bool silent) {
  std::lock_guard lock(state_->mutex);
  state_->silent_interactions = silent;
}

void TestAcpHub::PrintTo(std::ostream* out) {
  std::lock_guard lock(state_->mutex);
  state_->out = out;
}

std::vector<std::string> TestAcpHub::Kept(const std::string& agent_id, const std::string& acp_session_id) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> envelopes;
  const auto found = state_->kept.find(std::make_pair(agent_id, acp_session_id));
  if (found == state_->kept.end()) return envelopes;
  for (const auto& [seq, envelope] : found->second) envelopes.push_back(envelope);
  return envelopes;
}

std::vector<AcpEventsBatch> TestAcpHub::Batches() const {
  std::lock_guard lock(state_->mutex);
  return state_->batches;
}

std::optional<AcpEventsBatch> ParseEventsBatch(const HubMessage& message) {
  if (message.type != signalr::MessageType::kInvocation || message.target != "AcpSessionEvents") return std::nullopt;
  std::optional<boost::json::value> envelopes = ParseArgument(message, 2);
  if (!envelopes || !envelopes->is_array()) return std::nullopt;
  AcpEventsBatch batch{.agent_id = TextArgument(message, 0), .acp_session_id = TextArgument(message, 1)};
  for (const boost::json::value& envelope : envelopes->get_array()) {
    if (!envelope.is_object()) return std::nullopt;
    const boost::json::value* seq = envelope.get_object().if_contains("seq");
    const boost::json::value* kind = envelope.get_object().if_contains("kind");
    if (seq == nullptr || !seq->is_int64() || kind == nullptr || !kind->is_string()) return std::nullopt;
    batch.envelopes.push_back(boost::json::serialize(envelope));
    batch.seqs.push_back(seq->get_int64());
    batch.kinds.emplace_back(kind->get_string());
  }
  return batch;
}

std::string DescribeEventsBatch(const AcpEventsBatch& batch) {
  std::string text = "ACP batch " + batch.agent_id + "/" + batch.acp_session_id;
  if (batch.seqs.empty()) return text + " (empty)";
  text += " seq " + std::to_string(batch.seqs.front()) + ".." + std::to_string(batch.seqs.back()) + ":";
  for (const std::string& kind : batch.kinds) text += " " + kind;
  return text;
}

}  // namespace drav::test_server
