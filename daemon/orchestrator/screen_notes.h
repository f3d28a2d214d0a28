#pragma once

// What an agent's watched terminal screen shows: a dialog waiting for a
// choice and a usage-limit notice. The output pump hands every chunk to
// NoteScreen; a changed dialog is reported to the server in screen order, a
// newly shown limit marks the account limited. ExtractTerminalText gives the
// readable tail of an agent's terminal for failure reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/change_signal.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/contracts/agent_lifecycle_records.h"
#include "core/control/status_messages.h"
#include "daemon/runtimes/screen_watcher.h"
#include "daemon/runtimes/terminal_output_buffer.h"

namespace drav {

class IAgentTerminal;
class IHostedAgentRuntime;

// The server side of dialog reports (the hub connection implements it).
class ITerminalDialogReportSink {
 public:
  virtual ~ITerminalDialogReportSink() = default;
  virtual boost::asio::awaitable<Result<void>> ReportAgentTerminalDialogAsync(
      std::string agent_id, std::optional<TerminalDialogDto> dialog) = 0;
};

// The account readings (the accounts subsystem implements it). The reading
// posted is one produced at `produced_at`: not fresh, no windows, no plan,
// no credits, and one limit signal with no limit id, not unbounded, no
// window length, neither reached-reported nor state-known. An account sink
// that is off ignores it.
class IAccountLimitSink {
 public:
  virtual ~IAccountLimitSink() = default;
  virtual void PostLimitShown(const std::optional<std::string>& account,
                              std::chrono::system_clock::time_point produced_at) = 0;
};

// Dialog reports of one agent, chained so that they reach the server in the
// order of the screen changes even when one send is slow. A failed send
// fails only its own report.
class TerminalDialogReportChain {
 public:
  using Send = std::function<boost::asio::awaitable<Result<void>>()>;

  // Starts a report that first waits for the previous one; answers it.
  Completion<Done> Report(const boost::asio::any_io_executor& executor, Send send);
  // The latest report; none before the first.
  std::optional<Completion<Done>> Latest() const;

 private:
  mutable std::mutex gate_;
  std::optional<Completion<Done>> latest_;
};

// The screen facts kept on the agent record, and its report chain.
struct AgentScreenNotes {
  std::optional<UsageLimitNoticeDto> usage_limit;
  std::optional<TerminalDialogDto> terminal_dialog;
  TerminalDialogReportChain dialog_reports;
};

// The agent as NoteScreen sees it.
struct ScreenNoteAgent {
  std::string id;
  std::optional<std::string> account;
  uint16_t current_cols = 0;
  uint16_t current_rows = 0;
  // Private, or its registration was refused: the server hears nothing.
  bool server_silent = false;
  // The terminal the screen is told to; none before the agent's runtime
  // started: the screen is still noted.
  std::optional<std::reference_wrapper<IAgentTerminal>> terminal;
  AgentScreenNotes& notes;
};

struct ScreenNoteServices {
  const Clock& clock;
  boost::asio::any_io_executor executor;
  // Pulsed when a screen changes the agent's status.
  ChangeSignal& status;
  // Told of an account's limit on screen.
  IAccountLimitSink& account_sink;
  // Optional: none means each dialog report fails as having no server
  // connection.
  std::shared_ptr<ITerminalDialogReportSink> dialog_sink;
};

// Runs on the agent's output pump, one chunk at a time.
void NoteScreen(const ScreenNoteServices& services, const ScreenNoteAgent& agent, IScreenWatcher& watcher,
                const std::optional<std::string_view>& chunk);

// Reports `dialog` (none: closed) once the agent's earlier reports ended;
// without a sink the report fails ("no_server_connection").
Completion<Done> ReportTerminalDialogAsync(const boost::asio::any_io_executor& executor,
                                           std::shared_ptr<ITerminalDialogReportSink> sink, const std::string& agent_id,
                                           AgentScreenNotes& notes, std::optional<TerminalDialogDto> dialog);

// The readable end of the agent's terminal: escape sequences removed, white
// space trimmed, at most the last 500 UTF-16 units.
inline constexpr size_t kTerminalTextLimit = 500;
std::string ExtractTerminalText(const TerminalOutputBuffer& buffer);
// The same over raw bytes (what the buffer's chunks concatenate to).
std::string ExtractTerminalText(std::string_view bytes);

// Removes secrets from a text that leaves the daemon.
using ScreenTextRedactor = std::function<std::string(std::string_view text)>;

// The terminal text a start-up failure may log or send: redacted, then cut
// to the last 500 UTF-16 units. None without a redactor or for an empty
// screen: a terminal can show keys and tokens, so raw text never leaves.
std::optional<std::string> StartupFailureScreenText(const TerminalOutputBuffer& buffer,
                                                    const ScreenTextRedactor& redactor);
// The same over a screen text already extracted (ExtractTerminalText).
std::optional<std::string> RedactAndCapScreenText(std::string_view screen_text, const ScreenTextRedactor& redactor);

}  // namespace drav
