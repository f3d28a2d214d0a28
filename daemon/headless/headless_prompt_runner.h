#pragma once

// The daemon's answer to the server's headless prompts: one prompt run to
// completion through the named vendor's headless harness, at most two at a
// time daemon-wide, each bounded by the request's absolute deadline and
// cancellable by its request id. Every outcome of a request that names a
// harness is a response, never a failure.
//
// Loop-only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/contracts/headless_prompt_records.h"
#include "core/harness/headless_cli_run.h"
#include "core/logging/log.h"
#include "daemon/headless/headless_harness.h"

namespace drav {

// The time from now to a request's deadline: zero for one already past, at
// most a year.
std::chrono::nanoseconds TimeUntilDeadline(const json::DateTimeOffset& deadline, const Clock& clock);

struct HeadlessDeadlineMargin {
  // What a one-shot runner may use of a request's time: the time to the
  // deadline less the clean-up allowance (HeadlessProcess::kCleanupAllowance),
  // between zero and `cap`.
  static std::chrono::milliseconds RunnerTimeout(const json::DateTimeOffset& deadline, std::chrono::milliseconds cap,
                                                 const Clock& clock);
};

class HeadlessPromptRunner {
 public:
  static constexpr LogMessage kLogRunFailed{1851032607, LogLevel::kWarning, "LogRunFailed",
                                            "Headless prompt {RequestId} on {Harness} failed: {Failure} ({Subtype})"};
  static constexpr LogMessage kLogRunRefused{961212550, LogLevel::kWarning, "LogRunRefused",
                                             "Headless prompt {RequestId} on {Harness} was not started: {Cause}"};
  static constexpr LogMessage kLogRunThrew{920116264, LogLevel::kError, "LogRunThrew",
                                           "Headless prompt {RequestId} on {Harness} threw {Failure}"};
  static constexpr size_t kSlots = 2;

  // Throws std::invalid_argument on two harnesses of the same name (ignoring
  // case). `clock` outlives the runner; `stopping` is
  // the daemon's stop, which cancels every request.
  HeadlessPromptRunner(std::vector<Shared<IHeadlessHarness>> harnesses, const Clock& clock,
                       CancelToken stopping, Logger logger);
  HeadlessPromptRunner(const HeadlessPromptRunner&) = delete;
  HeadlessPromptRunner& operator=(const HeadlessPromptRunner&) = delete;

  boost::asio::awaitable<HeadlessPromptResponse> RunAsync(RunHeadlessPromptArgs args);
  // Cancels the request of that id while it waits or runs; any other id is
  // ignored.
  void Cancel(const std::string& request_id);
  // The names of the harnesses whose program is here now, in ordinal order.
  std::vector<std::string> AdvertisedHarnesses() const;
  // Asks each vendor's program whether it can start the vendor's runs;
  // true when that changed the advertised list.
  boost::asio::awaitable<bool> CheckHarnessesAsync(CancelToken cancel);

  // What a harness's outcome answers: the reply as structured JSON when
  // `args` asked for a schema, else as text.
  static HeadlessPromptResponse From(const RunHeadlessPromptArgs& args, const ClaudeCliOutcome& outcome);

 private:
  boost::asio::awaitable<HeadlessPromptResponse> RunInSlotAsync(const RunHeadlessPromptArgs& args,
                                                                IHeadlessHarness& harness,
                                                                const CancelSource& request);

  // Keyed by the lower-case name.
  std::map<std::string, Shared<IHeadlessHarness>> harnesses_;
  const Clock& clock_;
  CancelToken stopping_;
  Logger logger_;
  AsyncGate slots_{kSlots};
  struct InFlight {
    uint64_t serial = 0;
    CancelSource source;
  };
  std::map<std::string, InFlight> in_flight_;
  uint64_t next_serial_ = 0;
};

}  // namespace drav
