/*
 * Follows what an agent's terminal shows and passes on the changes. Each chunk goes through the
 * watcher, and its observation is compared with the agent's notes; only a difference updates them,
 * pulses the status and may post a limit or a dialog report. Dialog reports go through a chain in
 * which each waits for the one before. The text functions separately cut a readable tail from the
 * raw output and redact it for failure reports.
 */
#include "daemon/orchestrator/screen_notes.h"

#include <utility>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/base/text_pattern.h"
#include "core/base/utf16_length.h"
#include "core/base/utf8.h"
#include "daemon/runtimes/ansi_screen.h"
#include "daemon/runtimes/daemon_text_patterns.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

namespace {

std::string StripAnsi(std::string_view text) {
  return ReplaceMatches(DaemonTextPatterns::StripAnsiRegex(), text, "");
}

}  // namespace

Completion<Done> TerminalDialogReportChain::Report(const boost::asio::any_io_executor& executor, Send send) {
  Completion<Done> report(executor);
  std::optional<Completion<Done>> previous;
  {
    std::lock_guard lock(gate_);
    // Swapping under the lock fixes the order: each report takes over exactly the one before it as
    // its predecessor. The sending itself happens outside the lock.
    previous = std::exchange(latest_, report);
  }
  Spawn(executor, "terminal dialog report",
        [](std::optional<Completion<Done>> previous, Completion<Done> report,
           Send send) -> boost::asio::awaitable<void> {
          // The previous report's own failure is not ours.
          if (previous) (void)co_await previous->Wait();
          Result<void> sent = co_await send();
          // A failed send completes the report as well, so the next one in the chain does not wait
          // forever.
          if (sent) {
            report.TrySet(Done{});
          } else {
            report.TrySet(sent.error());
          }
        }(std::move(previous), report, std::move(send)));
  return report;
}

std::optional<Completion<Done>> TerminalDialogReportChain::Latest() const {
  std::lock_guard lock(gate_);
  return latest_;
}

Completion<Done> ReportTerminalDialogAsync(const boost::asio::any_io_executor& executor,
                                           std::shared_ptr<ITerminalDialogReportSink> sink, const std::string& agent_id,
                                           AgentScreenNotes& notes, std::optional<TerminalDialogDto> dialog) {
  // The chain keeps this callable in its own coroutine frame while awaiting it, so the captured
  // copies last as long as the send.
  return notes.dialog_reports.Report(
      executor, [sink, agent_id, dialog = std::move(dialog)]() -> boost::asio::awaitable<Result<void>> {
        if (!sink) co_return Error::Make("no_server_connection", "no server connection for dialog reports");
        co_return co_await sink->ReportAgentTerminalDialogAsync(agent_id, dialog);
      });
}

void NoteScreen(const ScreenNoteServices& services, const ScreenNoteAgent& agent, IScreenWatcher& watcher,
                const std::optional<std::string_view>& chunk) {
  AgentScreenNotes& notes = agent.notes;
  // Resizing comes before observing, so the chunk is laid out at the current size. A size that
  // does not fit is skipped and the watcher keeps its earlier one.
  if (AnsiScreen::Fits(agent.current_cols, agent.current_rows)) {
    watcher.Resize(agent.current_cols, agent.current_rows);
  }
  ScreenObservation seen = watcher.Observe(chunk.value_or(std::string_view()));
  // The terminal is told on every call, ahead of the early return for an unchanged screen.
  if (agent.terminal) {
    agent.terminal->get().NoteTerminalDialog(seen.dialog.has_value());
    agent.terminal->get().NotePromptShown(seen.prompt_shown);
  }
  if (seen.limit == notes.usage_limit && seen.dialog == notes.terminal_dialog) return;

  // Both comparisons need the old notes, so they come before the assignments. A limit notice that
  // merely changes its content is not posted again.
  const bool newly_limited = !notes.usage_limit && seen.limit;
  const bool dialog_changed = seen.dialog != notes.terminal_dialog;
  notes.usage_limit = std::move(seen.limit);
  notes.terminal_dialog = seen.dialog;

  if (newly_limited) services.account_sink.PostLimitShown(agent.account, services.clock.UtcNow());
  services.status.Pulse();
  // A silent agent's notes and status still change; just the report is left out.
  if (dialog_changed && !agent.server_silent) {
    ReportTerminalDialogAsync(services.executor, services.dialog_sink, agent.id, notes, std::move(seen.dialog));
  }
}

std::string ExtractTerminalText(std::string_view bytes) {
  if (bytes.empty()) return {};
  const std::string decoded = json::ToValidUtf8(bytes);
  // Trimming follows the removal of escape sequences and precedes the cut, so neither they nor
  // trailing blanks use up the 500 units.
  const std::string stripped = StripAnsi(decoded);
  return std::string(Utf16Suffix(TrimAscii(stripped), kTerminalTextLimit));
}

std::string ExtractTerminalText(const TerminalOutputBuffer& buffer) { return ExtractTerminalText(buffer.Snapshot()); }

std::optional<std::string> StartupFailureScreenText(const TerminalOutputBuffer& buffer,
                                                    const ScreenTextRedactor& redactor) {
  if (!redactor) return std::nullopt;
  return RedactAndCapScreenText(ExtractTerminalText(buffer), redactor);
}

std::optional<std::string> RedactAndCapScreenText(std::string_view screen_text, const ScreenTextRedactor& redactor) {
  if (!redactor || TrimAscii(screen_text).empty()) return std::nullopt;
  const std::string redacted = redactor(screen_text);
  // Redaction may lengthen the text; the cap holds for what leaves.
  std::string capped(Utf16Suffix(TrimAscii(redacted), kTerminalTextLimit));
  // A redactor that leaves nothing but white space gives none, not an empty text.
  if (capped.empty()) return std::nullopt;
  return capped;
}

}  // namespace drav
