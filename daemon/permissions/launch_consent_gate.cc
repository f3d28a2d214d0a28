/*
 * Takes a launch from the policy verdict to a recorded outcome. Allow and deny end at once; a
 * prompt verdict first waits for an approval interface and then for the owner's answer, both
 * within one time-out. Each outcome leaves through Done, which writes the decision line, while
 * errors from the prompter are returned directly and leave no line. Whatever is not an explicit
 * approval at the prompt stage is a denial.
 */
#include "daemon/permissions/launch_consent_gate.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/round_trip_time.h"
#include "core/fs/secure_random.h"

namespace drav {
namespace {

constexpr LogMessage kLogAwaitingConsent{576889240, LogLevel::kInformation, "LogAwaitingConsent",
                                         "Launch {AgentId} awaiting owner consent (timeout {Timeout}s)"};

constexpr std::string_view kAllowedByPolicy = "allowed by daemon owner policy";
constexpr std::string_view kDeniedByPolicy = "denied by daemon owner policy";

}  // namespace

LaunchConsentDecisionLog::LaunchConsentDecisionLog(const std::string& state_directory, Logger logger)
    : log_((std::filesystem::path(state_directory) / kFileName).string(), std::move(logger)) {}

void LaunchConsentDecisionLog::Record(const ConsentDecisionRecord& record) {
  auto line = json::Write(record, json::ControlSocketOptions());
  if (line) log_.Append(*line, record.agent_id);
}

LaunchConsentGate::LaunchConsentGate(ILaunchConsentStore& store, LaunchConsentDecisionLog& log,
                                     ILaunchConsentPrompter* prompter, const Clock& clock, Logger logger)
    : store_(store), log_(log), prompter_(prompter), clock_(clock), logger_(std::move(logger)) {}

LaunchConsentOutcome LaunchConsentGate::Done(std::string_view agent_id, const LaunchConsentRequest& request,
                                             bool allowed, std::string source, std::string detail) {
  // The source is copied into the record here, since the return below moves it away.
  log_.Record({FormatRoundTripUtc(clock_.UtcNow()), std::string(agent_id), request.requester,
               request.requester_is_owner, request.kind, request.repo_path, request.vendor,
               allowed ? "allowed" : "denied", source, request.requester_display});
  return {allowed, std::move(source), std::move(detail)};
}

boost::asio::awaitable<Result<LaunchConsentOutcome>> LaunchConsentGate::DecideAsync(std::string agent_id,
                                                                                    LaunchConsentRequest request,
                                                                                    CancelToken token) {
  // A copy, so a policy replaced while the owner is being asked does not change the time-out or
  // verdict of this launch.
  const LaunchConsentPolicy policy = store_.Current();
  const LaunchConsentEvaluation evaluation = LaunchConsentEngine::Evaluate(policy, request);
  if (evaluation.action == LaunchConsentDefault::kAllow) {
    co_return Done(agent_id, request, true, evaluation.source, std::string(kAllowedByPolicy));
  }
  if (evaluation.action == LaunchConsentDefault::kDeny) {
    co_return Done(agent_id, request, false, evaluation.source, std::string(kDeniedByPolicy));
  }
  if (prompter_ == nullptr) {
    co_return Done(agent_id, request, false, "prompt_no_ui",
                   "owner approval required and no approval UI is attached to this daemon");
  }
  // The grace wait counts against the prompt's time-out.
  const std::chrono::seconds timeout(policy.prompt_timeout_seconds);
  const Clock::SteadyTime started = clock_.SteadyNow();
  const std::string requested_at = FormatRoundTripUtc(clock_.UtcNow());
  // Time left of the whole time-out, never below zero. With a time-out of 60 s and an interface
  // that subscribes after 3 s, the owner has 57 s to answer.
  const auto remaining = [&]() -> std::chrono::nanoseconds {
    return std::max<std::chrono::nanoseconds>(timeout - (clock_.SteadyNow() - started),
                                              std::chrono::nanoseconds::zero());
  };
  // The smallest of the three limits wins: a 60 s time-out gives the full 5 s of grace, a time-out
  // shorter than 5 s gives no more than itself.
  const std::chrono::nanoseconds grace =
      std::min<std::chrono::nanoseconds>(std::min<std::chrono::nanoseconds>(kSubscriberGrace, timeout), remaining());
  Result<bool> subscribed = co_await prompter_->WaitForSubscriberAsync(grace, clock_, token);
  // Returned without Done, so a cancelled wait is not recorded as a denial.
  if (!subscribed) co_return subscribed.error();
  if (!*subscribed) {
    co_return Done(agent_id, request, false, "prompt_no_ui",
                   fmt::format("owner approval required and no approval UI attached within {:.1f}s grace",
                               std::chrono::duration<double>(grace).count()));
  }
  // The agent id doubles as the request id, which is why the broker holds one prompt per agent.
  // The random id at the end tells this prompt from an earlier one of the same agent, so an answer
  // naming the old one is refused.
  LaunchConsentPromptRequest prompt{agent_id,          request.requester,
                                    request.kind,      request.repo_path,
                                    request.vendor,    requested_at,
                                    policy.prompt_timeout_seconds, request.requester_display,
                                    RandomHex(32)};
  logger_.Log(kLogAwaitingConsent, agent_id, policy.prompt_timeout_seconds);
  Result<std::optional<bool>> answer =
      co_await prompter_->PromptAsync(std::move(prompt), remaining(), clock_, token);
  if (!answer) co_return answer.error();
  // Also reached when the broker refused to send a second prompt for an agent that already has one
  // pending.
  if (!*answer) {
    co_return Done(agent_id, request, false, "prompt_timeout",
                   "owner did not respond within " + std::to_string(policy.prompt_timeout_seconds) + "s");
  }
  // The outer value is the Result, the inner one the optional, which is known to be filled here.
  if (**answer) co_return Done(agent_id, request, true, "prompt_user", "approved by daemon owner");
  co_return Done(agent_id, request, false, "prompt_user", "declined by daemon owner");
}

}  // namespace drav
