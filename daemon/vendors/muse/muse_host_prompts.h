#pragma once

// The host's approvals and questions, on the runtime's side: each
// approval's latest view (updates merged over it), the requirement last
// decided for it (so that a view naming it again does not ask again), and
// at most one live prompt per approval or question. A prompt asks the
// person through the interaction route, or decides by rule for an unattended
// reviewer (which cancels every question: nobody is there to answer), and
// sends the answer back as "approval/decide", "userInput/answer" or
// "userInput/cancel". Nothing here fails its caller: every outcome is logged.
//
// Loop-only. Prompts run as tracked background tasks, never inside the read
// loop that starts them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "daemon/vendors/muse/muse_interaction_bridges.h"
#include "daemon/vendors/muse/muse_session_handshake.h"

namespace drav {

class IAcpInteractionRoute;
class MuseBackgroundWork;
class MuseMspRequests;

// Ends an unattended reviewer that cannot go on, with the reason.
class IMuseReviewerReap {
 public:
  virtual ~IMuseReviewerReap() = default;
  virtual void StartReap(std::string reason) = 0;
};

class MuseHostPrompts {
 public:
  using Body = std::function<boost::asio::awaitable<Result<void>>(CancelToken)>;

  static constexpr LogMessage kLogUndecided{
      1498789940, LogLevel::kWarning, "ApprovalUndecided",
      "Muse: approval {ApprovalId} could not be decided; declining it (agentId={AgentId}). {Error}"};
  static constexpr LogMessage kLogNoRequirement{
      1498789941, LogLevel::kWarning, "ApprovalWithoutRequirement",
      "Muse: approval {ApprovalId} carried no requirement id (agentId={AgentId})."};
  static constexpr LogMessage kLogAlreadyResolved{
      1498789942, LogLevel::kDebug, "ApprovalAlreadyResolved",
      "Muse: approval {ApprovalId} was already resolved by the host (agentId={AgentId})."};
  static constexpr LogMessage kLogDecisionRefused{
      1498789943, LogLevel::kWarning, "DecisionRefused",
      "Muse: the {Choice} decision on approval {ApprovalId} was refused: {Error} (agentId={AgentId})."};
  static constexpr LogMessage kLogDecisionNotDelivered{
      1498789944, LogLevel::kDebug, "DecisionNotDelivered",
      "Muse: the decision on approval {ApprovalId} was not delivered (agentId={AgentId}). {Error}"};
  static constexpr LogMessage kLogDecisionNotTaken{
      1498789945, LogLevel::kWarning, "DecisionNotTaken",
      "Muse: the {Choice} decision on approval {ApprovalId} was not taken (agentId={AgentId}). {Error}"};
  static constexpr LogMessage kLogCancellingQuestion{
      1498789946, LogLevel::kInformation, "ReviewerQuestionCancelled",
      "Muse: cancelling question {UserInputId}: the unattended reviewer has nobody to ask (agentId={AgentId})."};
  static constexpr LogMessage kLogQuestionNotAsked{
      1498789947, LogLevel::kWarning, "QuestionNotAsked",
      "Muse: question {UserInputId} could not be asked; cancelling it (agentId={AgentId}). {Error}"};
  static constexpr LogMessage kLogAnswerRefused{
      1498789948, LogLevel::kWarning, "AnswerRefused",
      "Muse: the answer to question {UserInputId} was refused: {Error}; cancelling it (agentId={AgentId})."};
  static constexpr LogMessage kLogCancelRefused{
      1498789949, LogLevel::kWarning, "QuestionCancelRefused",
      "Muse: the cancel of question {UserInputId} was refused: {Error} (agentId={AgentId})."};

  MuseHostPrompts(MuseMspRequests& requests, MuseBackgroundWork& work, IAcpInteractionRoute& route,
                  IMuseReviewerReap& reap, const MuseSessionHandshake& session, const MuseSessionSettings& settings,
                  const Clock& clock, Logger logger, CancelToken lifetime);

  // "approval/requested" (a first view) and "approval/updated" (merged over
  // the stored one).
  void OnApprovalView(const json::JsonElement& view, bool update);
  void OnUserInputRequested(const json::JsonElement& view);
  // The host resolved it: its prompt is cancelled, its view and decided
  // requirement forgotten.
  void OnApprovalResolved(const std::optional<json::JsonElement>& params);
  void OnUserInputSettled(const std::optional<json::JsonElement>& params);
  // The runtime ended: every live prompt is cancelled.
  void CancelAll();

  // Replaces any live prompt under `key` (cancelled) and runs `body` in the
  // background with a token of its own.
  void StartPrompt(std::string key, Body body);
  size_t LivePrompts() const { return prompts_.size(); }

  // `update`'s members laid over `stored` (shallow).
  static json::JsonElement Merge(const json::JsonElement& stored, const json::JsonElement& update);

 private:
  struct Prompt {
    CancelSource source;
    uint64_t serial = 0;
  };

  boost::asio::awaitable<Result<void>> HandleApprovalAsync(std::string approval_id, json::JsonElement view,
                                                           CancelToken token);
  boost::asio::awaitable<std::optional<MuseApprovalDecision>> ObtainDecisionAsync(const std::string& approval_id,
                                                                                  const json::JsonElement& view,
                                                                                  const CancelToken& token);
  boost::asio::awaitable<bool> DecideAsync(std::string approval_id, const json::JsonElement& view,
                                           json::JsonElement requirement_id, MuseApprovalDecision decision);
  boost::asio::awaitable<Result<void>> HandleUserInputAsync(std::string user_input_id, json::JsonElement view,
                                                            CancelToken token);
  boost::asio::awaitable<Result<void>> RunPromptAsync(std::string key, uint64_t serial, CancelToken token, Body body);
  void CancelPrompt(const std::string& key);
  std::string SessionIdOf(const json::JsonElement& view) const;

  MuseMspRequests& requests_;
  MuseBackgroundWork& work_;
  IAcpInteractionRoute& route_;
  IMuseReviewerReap& reap_;
  const MuseSessionHandshake& session_;
  const MuseSessionSettings& settings_;
  const Clock& clock_;
  Logger logger_;
  CancelToken lifetime_;
  std::map<std::string, json::JsonElement> views_;
  std::map<std::string, json::JsonElement> decided_;
  std::map<std::string, Prompt> prompts_;
  uint64_t next_serial_ = 0;
};

}  // namespace drav
