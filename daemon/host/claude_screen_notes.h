#pragma once

// Claude Code's screen, read for dialogs, the usage-limit notice and the
// input box by a watcher of each agent's own; dialog changes reach the
// server over the hub. Every chunk goes into the screen model; the screen
// is read when the output pauses (no further chunk is waiting) and, while
// output keeps coming, once per kReadEveryBytes. The screens read rest
// together kRestAfter after the first of them was read: one that nothing
// was written to since keeps less while its agent idles.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/screen_notes.h"

namespace drav {

class ClaudeScreenNotes final : public IScreenNotes {
 public:
  static constexpr size_t kReadEveryBytes = 16 * 1024;
  static constexpr std::chrono::seconds kRestAfter{1};

  // `clock` and `status` outlive this object; a usage-limit notice on an
  // agent's screen goes to `accounts` for the agent's account. No rest is
  // waited for once `stopping` is cancelled.
  ClaudeScreenNotes(const Clock& clock, boost::asio::any_io_executor executor, DaemonStatusNotifier& status,
                    Shared<ITerminalDialogReportSink> dialogs, Shared<IAccountLimitSink> accounts,
                    CancelToken stopping);
  ~ClaudeScreenNotes() override;

  void Note(AgentInstance& agent, const TerminalChunk& chunk) override;

 private:
  struct Resting;

  Shared<IAccountLimitSink> accounts_;
  ScreenNoteServices services_;
  std::shared_ptr<Resting> resting_;
};

}  // namespace drav
