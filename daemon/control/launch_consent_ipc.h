#pragma once

// The daemon's side of the launch-consent requests of the control socket:
// approval interfaces subscribe to the prompts the consent policy raises,
// answer them (optionally saving a rule with the answer), read the policy
// and replace it, once without and once with a check that the request is
// meant for this daemon.
//
// The policy's model is declared here because the control socket is the
// first place that needs it; the store, the engine and the broker that
// implement the interfaces below build on it.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/control/consent_messages.h"
#include "core/logging/log.h"

namespace drav {

struct ControlConnection;

enum class LaunchConsentDefault : int32_t { kAllow = 0, kDeny = 1, kPrompt = 2 };

// "allow", "deny" or "prompt"; anything outside the three reads as allow.
std::string_view LaunchConsentDefaultToken(LaunchConsentDefault value);

// A rule matches a launch when every member that is set matches it.
struct LaunchConsentRule {
  std::string action;  // "allow" or "deny" in every stored policy
  std::optional<std::string> requester;
  std::optional<std::string> kind;  // "agent", "review" or "review-flow"
  std::optional<std::string> repo;  // an absolute path, or a prefix ending in "/*"
  std::optional<std::string> vendor;

  bool operator==(const LaunchConsentRule&) const = default;
};

struct LaunchConsentPolicy {
  static constexpr int32_t kDefaultPromptTimeoutSeconds = 45;

  LaunchConsentDefault default_verdict = LaunchConsentDefault::kAllow;
  int32_t prompt_timeout_seconds = kDefaultPromptTimeoutSeconds;
  std::vector<LaunchConsentRule> rules;  // the first that matches decides

  bool operator==(const LaunchConsentPolicy&) const = default;

  // In force while no policy was ever stored or the stored one is
  // unreadable: allow, 45 s, no rules.
  static LaunchConsentPolicy UpgradeSafe() { return {}; }
};

// A prompt as the approval interfaces are shown it.
struct LaunchConsentPromptRequest {
  std::string request_id;  // the agent id of the launch
  std::string requester;
  std::string kind;
  std::string repo_path;
  std::string vendor;
  std::string requested_at;  // FormatRoundTripUtc of when prompting began
  int32_t timeout_seconds = 0;
  std::string requester_display;
  std::string prompt_id;  // 32 lower-case hex digits, fresh per prompt

  bool operator==(const LaunchConsentPromptRequest&) const = default;
};

// A subscriber's prompts; never dropped, so the queue has no practical bound.
using LaunchConsentPromptQueue = BoundedChannel<LaunchConsentPromptRequest>;

struct LaunchConsentSubscriber {
  uint64_t id = 0;
  std::shared_ptr<LaunchConsentPromptQueue> prompts;

  static std::shared_ptr<LaunchConsentPromptQueue> NewQueue(boost::asio::any_io_executor executor) {
    return std::make_shared<LaunchConsentPromptQueue>(std::move(executor), std::numeric_limits<size_t>::max(),
                                                      ChannelFull::kRefuseNewest);
  }
};

// The pending consent prompts, as far as the approval interfaces need them.
// Used on the daemon's loop.
class ILaunchConsentPrompts {
 public:
  virtual ~ILaunchConsentPrompts() = default;
  // A new subscriber whose queue already holds every prompt pending now.
  virtual LaunchConsentSubscriber Subscribe(boost::asio::any_io_executor executor) = 0;
  // Removes the subscriber and completes its queue; an unknown id is ignored.
  virtual void Unsubscribe(uint64_t id) = 0;
  // Answers the prompt pending for `request_id` once; with a prompt id, only
  // when it is that prompt's. False when nothing was answered.
  virtual bool TryResolve(std::string_view request_id, bool allow, std::optional<std::string_view> prompt_id) = 0;
};

// The stored consent policy.
class ILaunchConsentStore {
 public:
  virtual ~ILaunchConsentStore() = default;
  virtual LaunchConsentPolicy Current() const = 0;
  // Validates the rules, keeps the timeout within bounds and stores the
  // policy whole; the error's message is the refusal text for the client.
  virtual Result<void> TryReplace(const LaunchConsentPolicy& policy) = 0;
};

class LaunchConsentIpc {
 public:
  // `daemon_name` and `server_url` are what a replacement must name to pass
  // the identity check.
  LaunchConsentIpc(ILaunchConsentPrompts& prompts, ILaunchConsentStore& store, std::string daemon_name,
                   std::string server_url, Logger logger)
      : prompts_(prompts),
        store_(store),
        daemon_name_(std::move(daemon_name)),
        server_url_(std::move(server_url)),
        logger_(std::move(logger)) {}

  // Writes each prompt as a ConsentPending frame until the client hangs up
  // or `token` is cancelled (quietly) or a write fails (logged); the
  // subscriber is removed in every case.
  boost::asio::awaitable<void> HandleSubscribeAsync(std::shared_ptr<ControlConnection> connection,
                                                    CancelToken token);
  // Each writes exactly one reply.
  boost::asio::awaitable<void> HandleResolveAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                                  CancelToken token, bool prompt_id_required);
  boost::asio::awaitable<void> HandleRulesGetAsync(std::shared_ptr<ControlConnection> connection,
                                                   CancelToken token);
  boost::asio::awaitable<void> HandleRulesPutAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                                   CancelToken token);
  boost::asio::awaitable<void> HandleRulesPutV2Async(std::string text,
                                                     std::shared_ptr<ControlConnection> connection,
                                                     CancelToken token);

  // The replies, without the socket.
  ConsentAckDto Resolve(std::string_view text, bool prompt_id_required);
  ConsentPolicyDto Rules() const;
  ConsentAckDto ReplacePolicy(std::string_view text);
  ConsentAckDto ReplacePolicyV2(std::string_view text);

  static ConsentPendingDto ToDto(const LaunchConsentPromptRequest& prompt);
  static ConsentRuleDto ToDto(const LaunchConsentRule& rule);
  // Writes one ConsentAck frame; a failed write is logged (a cancelled one
  // is not).
  boost::asio::awaitable<void> WriteAck(ControlConnection& connection, const ConsentAckDto& ack);

 private:
  void ReportUnlessWritten(const Result<void>& written) const;

  ILaunchConsentPrompts& prompts_;
  ILaunchConsentStore& store_;
  const std::string daemon_name_;
  const std::string server_url_;
  Logger logger_;
};

}  // namespace drav
