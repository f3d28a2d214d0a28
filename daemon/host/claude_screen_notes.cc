#include "daemon/host/claude_screen_notes.h"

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
}

}  // namespace drav
