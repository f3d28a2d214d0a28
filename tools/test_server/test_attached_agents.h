#pragma once

// The hub methods of terminal sessions attached for steering, as the
// loopback server answers them: each method answers a scripted list in turn
// (an empty entry is silence: the invocation is never answered), then its
// usual answer. Usual answers: "AgentRegisteredAcked" registers the agent,
// "ConfirmInputHandover" answers the steering probe (the empty dispatch)
// "drop" and a real dispatch "handed_over", "ReportInputLink" and
// "ReportInputUnconfirmed" take the report, "SendInputRejected" holds the
// dispatch (true). Every member may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/test_server/test_hub_server.h"

namespace drav::test_server {

class TestAttachedAgents {
 public:
  using Answers = std::vector<std::optional<InvocationAnswer>>;

  // Installs the answers on `server`, which must outlive this object's use.
  explicit TestAttachedAgents(TestHubServer& server);

  // The next invocations of `method` (one of the five above) get `answers`,
  // one each, after those scripted before.
  void Script(const std::string& method, Answers answers);
  // A result answer, and a hub error answer (a refusal).
  static std::optional<InvocationAnswer> Result(std::string json) { return InvocationAnswer{.result = std::move(json)}; }
  static std::optional<InvocationAnswer> Refusal(std::string text) { return InvocationAnswer{.error = std::move(text)}; }
  // "ConfirmInputHandover"'s answer with `outcome`, and a blocking dispatch.
  static std::optional<InvocationAnswer> Handover(const std::string& outcome,
                                                  const std::optional<std::string>& blocking = std::nullopt);

  // Sends "SendInput" for `agent_id`, with the dispatch id when given.
  void SendInput(const std::string& agent_id, const std::string& text, const std::optional<std::string>& dispatch_id);

 private:
  struct Scripts {
    std::mutex mutex;
    std::map<std::string, Answers> pending;
  };

  TestHubServer& server_;
  std::shared_ptr<Scripts> scripts_ = std::make_shared<Scripts>();
};

}  // namespace drav::test_server
