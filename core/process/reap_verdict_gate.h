#pragma once

// The one record of why a runtime ended its own agent. A runtime that
// decides to reap its agent (a reviewer breaking its rules, a failed model
// selection) starts the reap through the gate once; finalisation reads the
// verdict, and status sends ask the gate first, so that an agent reaped
// inside its launch window is reported as a failed launch, never as done.
//
// Thread-safe. The reap and the status send are started under the gate's
// lock and must not block.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/event.h"

namespace drav {

struct TerminationVerdict {
  std::string reason;
  bool reaped_inside_launch_window = false;

  bool operator==(const TerminationVerdict&) const = default;
};

// Whether the agent is still inside its launch window. Asked under the
// gate's lock, from any thread: it must not block.
class ILaunchWindow {
 public:
  virtual ~ILaunchWindow() = default;
  virtual bool IsOpen() const = 0;
};

class ReapVerdictGate {
 public:
  static constexpr size_t kReasonLimit = 500;

  // A started piece of work: set when it ended. A null task has ended.
  using Task = std::shared_ptr<Event>;

  // `launch_window` must outlive the gate.
  explicit ReapVerdictGate(const ILaunchWindow& launch_window) : launch_window_(launch_window) {}

  // Once, unless sealed: fixes the verdict (the launch window is asked before
  // the reap starts) and starts the reap. False when already reaping or
  // sealed; nothing is started then.
  bool TryStartReap(std::string_view reason, const std::function<Task()>& start_reap);
  std::optional<TerminationVerdict> ReadVerdict() const;
  // Starts `send` and answers true unless the agent was reaped inside its
  // launch window; then `sent` is a null (ended) task and the answer false.
  bool TryInitiateNonFailureStatusSend(const std::function<Task()>& send, Task& sent);
  Task TakeReap() const;
  // No reap starts after this; answers the started one.
  Task Seal();

  // Line ends become spaces, the ends are trimmed, and a text longer than
  // `limit` UTF-16 units is cut (never inside a surrogate pair) and ends
  // with "…".
  static std::string SanitizeReason(std::string_view reason, size_t limit = kReasonLimit);

 private:
  const ILaunchWindow& launch_window_;
  mutable std::mutex mutex_;
  Task reap_;
  std::optional<TerminationVerdict> verdict_;
  bool reaping_ = false;
  bool sealed_ = false;
};

}  // namespace drav
