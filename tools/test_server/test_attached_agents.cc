#include "tools/test_server/test_attached_agents.h"

#include <utility>

namespace drav::test_server {

namespace {

// A JSON string literal of `text`, which carries no quote or backslash.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

TestAttachedAgents::TestAttachedAgents(TestHubServer& server) : server_(server) {
  const std::pair<std::string, std::optional<InvocationAnswer>> usual[] = {
      {"AgentRegisteredAcked", Result(R"({"registered":true})")},
      {"ConfirmInputHandover", Handover("handed_over")},
      {"ReportInputLink", Result("null")},
      {"ReportInputUnconfirmed", Result("null")},
      {"SendInputRejected", Result("true")},
  };
  for (const auto& [method, answer] : usual) {
    server_.AnswerInvocations(method, [scripts = scripts_, method, answer](const signalr::HubMessage& message) {
      if (IsSteeringProbe(message)) return Handover("drop");
      std::lock_guard lock(scripts->mutex);
      Answers& pending = scripts->pending[method];
      if (pending.empty()) return answer;
      std::optional<InvocationAnswer> next = std::move(pending.front());
      pending.erase(pending.begin());
      return next;
    });
  }
}

void TestAttachedAgents::Script(const std::string& method, Answers answers) {
  std::lock_guard lock(scripts_->mutex);
  Answers& pending = scripts_->pending[method];
  for (auto& answer : answers) pending.push_back(std::move(answer));
}

std::optional<InvocationAnswer> TestAttachedAgents::Handover(const std::string& outcome,
                                                             const std::optional<std::string>& blocking) {
  std::string json = R"({"outcome":)" + Quoted(outcome);
  if (blocking) json += R"(,"blocking_dispatch_id":)" + Quoted(*blocking);
  return Result(json + "}");
}

void TestAttachedAgents::SendInput(const std::string& agent_id, const std::string& text,
                                   const std::optional<std::string>& dispatch_id) {
  std::string json = R"({"agent_id":)" + Quoted(agent_id) + R"(,"text":)" + Quoted(text);
  if (dispatch_id) json += R"(,"dispatch_id":)" + Quoted(*dispatch_id);
  server_.InvokeClient("SendInput", {json + "}"});
}

}  // namespace drav::test_server
