/*
 * Feeds an agent's terminal chunks to that agent's own screen watcher and decides at each chunk
 * whether to write the bytes only or to read the screen as well. Each read puts the watcher on a
 * shared queue, and one timed coroutine later rests the queued watchers together. The queue holds
 * watchers weakly, so an agent may end before its turn, while the coroutine holds the queue
 * itself.
 */
#include "daemon/host/claude_screen_notes.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/accounts/account_resolution.h"
#include "core/async/spawn.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/runtimes/ansi_screen.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/vendors/claude/claude_screen_watcher.h"

namespace drav {

// The watchers read since the last rest, and the wait for the next.
struct ClaudeScreenNotes::Resting {
  const Clock& clock;
  boost::asio::any_io_executor executor;
  CancelToken stopping;
  std::vector<std::weak_ptr<IScreenWatcher>> read;
  std::optional<CancelSource> wait;

  void Add(const std::shared_ptr<IScreenWatcher>& watcher, const std::shared_ptr<Resting>& self) {
    const auto same = [&watcher](const std::weak_ptr<IScreenWatcher>& queued) {
      // Neither owner ordering before the other means one control block, which also compares
      // expired entries without locking them.
      return !queued.owner_before(watcher) && !watcher.owner_before(queued);
    };
    if (std::none_of(read.begin(), read.end(), same)) read.emplace_back(watcher);
    // A wait under way covers watchers added later, so the due time counts from the first of them
    // and one coroutine runs at a time.
    if (wait || stopping.IsCancelled()) return;
    wait.emplace(CancelSource::LinkedTo(stopping));
    Spawn(executor, "Claude screen rest", RestAsync(self, clock.SteadyNow() + kRestAfter, wait->Token()));
  }

  static boost::asio::awaitable<void> RestAsync(std::shared_ptr<Resting> self, Clock::SteadyTime due,
                                                CancelToken cancel) {
    // A wait that reports false leaves `wait` set, so no later Add starts another.
    if (!co_await self->clock.WaitUntil(due, cancel)) co_return;
    // Cleared along with the queue before any Rest call, so that a watcher read from here on opens
    // a new round.
    self->wait.reset();
    const std::vector<std::weak_ptr<IScreenWatcher>> read = std::exchange(self->read, {});
    for (const std::weak_ptr<IScreenWatcher>& queued : read) {
      if (const std::shared_ptr<IScreenWatcher> watcher = queued.lock()) watcher->Rest();
    }
  }
};

// `services_` dereferences `accounts_`, and `resting_` copies the executor out of `services_`, so
// the members must stay declared in this order.
ClaudeScreenNotes::ClaudeScreenNotes(const Clock& clock, boost::asio::any_io_executor executor,
                                     DaemonStatusNotifier& status, Shared<ITerminalDialogReportSink> dialogs,
                                     Shared<IAccountLimitSink> accounts, CancelToken stopping)
    : accounts_(std::move(accounts)),
      services_{.clock = clock,
                .executor = std::move(executor),
                .status = status,
                .account_sink = *accounts_,
                .dialog_sink = std::move(dialogs)},
      resting_(std::make_shared<Resting>(
          Resting{.clock = clock, .executor = services_.executor, .stopping = std::move(stopping)})) {}

// The coroutine shares ownership of Resting and would otherwise wait on after this object, using a
// clock promised only for this object's lifetime.
ClaudeScreenNotes::~ClaudeScreenNotes() {
  if (resting_->wait) resting_->wait->Cancel();
}

void ClaudeScreenNotes::Note(AgentInstance& agent, const TerminalChunk& chunk) {
  if (!agent.screen_watcher) {
    agent.screen_watcher = std::make_shared<ClaudeScreenWatcher>(agent.current_cols, agent.current_rows);
  }
  IScreenWatcher& watcher = *agent.screen_watcher;
  // With 16000 bytes unread, a waiting chunk of 300 makes 16300, under 16384, and is only written;
  // one of 400 makes 16400 and goes on to a read. A null chunk or an agent without a terminal also
  // goes on to the read.
  if (chunk && agent.terminal && agent.terminal->OutputWaiting() &&
      watcher.UnreadBytes() + chunk->size() < kReadEveryBytes) {
    // A size that does not fit is skipped, and the bytes are written at the watcher's earlier
    // size.
    if (AnsiScreen::Fits(agent.current_cols, agent.current_rows))
      watcher.Resize(agent.current_cols, agent.current_rows);
    watcher.Write(*chunk);
    return;
  }
  ScreenNoteAgent noted{.id = agent.id,
                        .account = agent.account ? agent.account->account_id : std::nullopt,
                        .current_cols = agent.current_cols,
                        .current_rows = agent.current_rows,
                        .server_silent = agent.IsServerSilent(),
                        .notes = agent.screen_notes};
  if (agent.terminal) noted.terminal = *agent.terminal;
  NoteScreen(services_, noted, watcher, chunk ? std::optional<std::string_view>(*chunk) : std::nullopt);
  resting_->Add(agent.screen_watcher, resting_);
}

}  // namespace drav
