#pragma once

// Whether a launch the server asked for may run here: the store's policy
// decides (the owner's own launches always pass, then the first matching
// rule, then the default); a "prompt" default asks the owner through the
// approval interfaces, waiting a short grace period for one to subscribe.
// Every decision is one line of consent-decisions.jsonl.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/control/decision_records.h"
#include "core/logging/log.h"
#include "core/logging/owner_only_jsonl_log.h"
#include "daemon/permissions/launch_consent_broker.h"
#include "daemon/permissions/launch_consent_engine.h"

namespace drav {

class LaunchConsentDecisionLog {
 public:
  static constexpr const char* kFileName = "consent-decisions.jsonl";

  // The log in `state_directory`, rotated once past 1 MiB.
  LaunchConsentDecisionLog(const std::string& state_directory, Logger logger);

  // One compact line; a failed append is logged and dropped.
  void Record(const ConsentDecisionRecord& record);

  const std::string& Path() const { return log_.Path(); }

 private:
  OwnerOnlyJsonlLog log_;
};

struct LaunchConsentOutcome {
  bool allowed = false;
  // "owner", "rule[<index>]", "default", "prompt_no_ui", "prompt_timeout" or
  // "prompt_user"; the orchestrator adds "continue" and "resume".
  std::string source;
  std::string detail;  // for the people concerned; not logged

  bool operator==(const LaunchConsentOutcome&) const = default;
};

class LaunchConsentGate {
 public:
  // How long a prompt waits for an approval interface to subscribe, at most.
  static constexpr std::chrono::seconds kSubscriberGrace{5};

  // Without a prompter a "prompt" default denies at once.
  LaunchConsentGate(ILaunchConsentStore& store, LaunchConsentDecisionLog& log, ILaunchConsentPrompter* prompter,
                    const Clock& clock, Logger logger);

  // The decision on one launch, recorded; "cancelled" (and nothing
  // recorded) when `token` is cancelled while the owner is asked.
  boost::asio::awaitable<Result<LaunchConsentOutcome>> DecideAsync(std::string agent_id,
                                                                   LaunchConsentRequest request, CancelToken token);
  // Records a decision made here or by the caller (continued and resumed
  // launches) and returns it.
  LaunchConsentOutcome Done(std::string_view agent_id, const LaunchConsentRequest& request, bool allowed,
                            std::string source, std::string detail);

 private:
  ILaunchConsentStore& store_;
  LaunchConsentDecisionLog& log_;
  ILaunchConsentPrompter* prompter_;
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
