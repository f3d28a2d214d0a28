#pragma once

// The messages typed to a terminal program, each behind the one before it.
// A message waits for the launch prompt (or the hold on early input), for a
// dialog to go and for the input lane, then goes in as one bracketed paste
// followed by Enter; however it ends, it never blocks the next. When the
// program's hooks report turns, a message's arrival is then checked. Each
// write runs as a task of its own that holds the owner the queue is a
// member of (the runtime whose process, screen and lane it types through),
// so the queue lives as long as any message it still writes. Loop-only;
// every reference must outlive it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/pty/pty_process.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/runtimes/pty_input_lane.h"
#include "daemon/runtimes/pty_launch_prompt.h"
#include "daemon/runtimes/pty_screen.h"
#include "recording/input_log.h"

namespace drav {

class PtyMessageQueue {
 public:
  static constexpr std::chrono::seconds kFollowUpArrivalWindow{5};

  static constexpr LogMessage kLogFollowUpNotConfirmed{
      1402042, LogLevel::kWarning, "LogFollowUpNotConfirmed",
      "A {Vendor} agent reported no turn for a message after its submit was sent twice"};

  // A typed message: its write, and whether it had to wait behind a dialog
  // or an earlier message.
  struct Enqueued {
    InputWrite write;
    bool queued = false;
  };

  PtyMessageQueue(IPtyProcess& process, PtyScreen& screen, PtyInputLane& lane, PtyLaunchPrompt& launch,
                  const PtyRuntimeSettings& settings, const Logger& logger);

  // Queues `text` behind the messages before it. `owner` (what the queue is
  // a member of) is held until the message was written and its arrival
  // checked.
  Enqueued Enqueue(std::shared_ptr<void> owner, std::string text, InputAttribution stamp);
  // The latest follow-up's arrival check, or none.
  std::optional<Completion<LaunchPromptOutcome>> FollowUpConfirmation() const { return follow_up_confirmation_; }

 private:
  boost::asio::awaitable<void> WriteAfterAsync(std::shared_ptr<void> owner, std::optional<InputWrite> previous,
                                               InputWrite next, std::string text, InputAttribution stamp);
  boost::asio::awaitable<Result<void>> PasteAndSubmitAsync(std::shared_ptr<void> owner, std::string text,
                                                           InputAttribution stamp);
  boost::asio::awaitable<void> ConfirmFollowUpAsync(std::shared_ptr<void> owner, PtyInputLane::Turn turn,
                                                    uint32_t sequence, uint32_t inputs,
                                                    Completion<LaunchPromptOutcome> outcome);

  IPtyProcess& process_;
  PtyScreen& screen_;
  PtyInputLane& lane_;
  PtyLaunchPrompt& launch_;
  const PtyRuntimeSettings& settings_;
  const Logger& logger_;

  // The latest message's write; none before the first message.
  std::optional<InputWrite> write_chain_;
  std::optional<Completion<LaunchPromptOutcome>> follow_up_confirmation_;
  uint32_t paste_sequence_ = 0;
};

}  // namespace drav
