#include "daemon/host/claude_screen_notes.h"

#include <algorithm>
#include <utility>

#include "core/accounts/account_resolution.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/runtimes/ansi_screen.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/vendors/claude/claude_screen_watcher.h"

namespace drav {

ClaudeScreenNotes::ClaudeScreenNotes(const Clock& clock, boost::asio::any_io_executor executor,
                                     DaemonStatusNotifier& status, Shared<ITerminalDialogReportSink> dialogs,
                                     Shared<IAccountLimitSink> accounts)
    : accounts_(std::move(accounts)),
      services_{.clock = clock,
                .executor = std::move(executor),
                .status = status,
                .account_sink = *accounts_,
                .dialog_sink = std::move(dialogs)} {}

void ClaudeScreenNotes::Note(AgentInstance& agent, const TerminalChunk& chunk) {
  RestDue();
  if (!agent.screen_watcher) {
    agent.screen_watcher = std::make_shared<ClaudeScreenWatcher>(agent.current_cols, agent.current_rows);
  }
  IScreenWatcher& watcher = *agent.screen_watcher;
  if (chunk && agent.terminal && agent.terminal->OutputWaiting() &&
      watcher.UnreadBytes() + chunk->size() < kReadEveryBytes) {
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
  ReadNow(agent.screen_watcher);
}

void ClaudeScreenNotes::RestDue() {
  if (read_.empty()) return;
  const Clock::SteadyTime now = services_.clock.SteadyNow();
  while (!read_.empty() && read_.front().rests_at <= now) {
    const std::shared_ptr<IScreenWatcher> watcher = read_.front().watcher.lock();
    read_.pop_front();
    if (watcher) watcher->Rest();
  }
}

void ClaudeScreenNotes::ReadNow(const std::shared_ptr<IScreenWatcher>& watcher) {
  const auto same = [&watcher](const Read& read) {
    return !read.watcher.owner_before(watcher) && !watcher.owner_before(read.watcher);
  };
  if (std::any_of(read_.begin(), read_.end(), same)) return;
  read_.push_back(Read{.watcher = watcher, .rests_at = services_.clock.SteadyNow() + kRestAfter});
}

}  // namespace drav
