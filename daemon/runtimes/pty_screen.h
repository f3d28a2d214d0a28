#pragma once

// What a terminal runtime knows of its program's screen: whether a dialog
// shows (with a completion for its going and one for the next dialog's
// coming), whether the composer prompt shows and since when, the terminal
// modes the program turned on, and when it last showed activity. Fed by the
// orchestrator's screen watching and by every chunk read from the program;
// read by the input lane's waits. It never waits itself. Loop-only.

#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "daemon/pty/terminal_bytes.h"

namespace drav {

class PtyScreen {
 public:
  // `ready_on_bracketed_paste`: the program takes input once it turned
  // bracketed paste on; otherwise once it printed anything.
  PtyScreen(boost::asio::any_io_executor executor, const Clock& clock, bool ready_on_bracketed_paste);

  void NoteDialog(bool showing);
  void NotePromptShown(bool shown);
  // One chunk of the program's output; true when it shows something.
  bool NoteOutput(std::string_view chunk);
  // Activity that is not output (a session start) counts as output does for
  // the quiet period.
  void NoteActivity();
  // The program's output ended or a stop was asked for.
  void NoteEnding();

  // Completes at the program's next activity, the next dialog or the
  // ending, whichever comes first; done already once the ending was noted.
  Completion<Done> NextChange();
  bool Ending() const { return ending_; }

  bool DialogShows() const { return dialog_gone_.has_value(); }
  // Completes when the dialog now showing goes; none while none shows.
  const std::optional<Completion<Done>>& DialogGone() const { return dialog_gone_; }
  // Completes when the next dialog shows.
  Completion<Done> NextDialog();
  bool ReadyForInput() const;
  bool IsBracketedPaste() const { return scanner_.IsBracketedPaste(); }
  bool IsMouseReporting() const { return scanner_.IsMouseReporting(); }
  bool LastOutputVisible() const { return last_output_visible_; }
  Clock::SteadyTime LastActivityAt() const { return last_activity_at_; }
  // The program said its prompt is not showing (rather than nothing).
  bool PromptHidden() const { return prompt_state_ == PromptState::kHidden; }
  // When the prompt showed, while it shows.
  std::optional<Clock::SteadyTime> PromptShownAt() const;

 private:
  enum class PromptState { kUnknown, kShown, kHidden };

  void Changed();

  const boost::asio::any_io_executor executor_;
  const Clock& clock_;
  const bool ready_on_bracketed_paste_;
  // Modes and visibility, in one pass over each chunk.
  TerminalOutputScanner scanner_;
  bool last_output_visible_ = false;
  bool output_seen_ = false;
  std::optional<Completion<Done>> dialog_gone_;
  // Made only once someone asks for it, as next_change_ is.
  std::optional<Completion<Done>> dialog_appeared_;
  // Made only while someone waits for it, so output costs nothing more.
  std::optional<Completion<Done>> next_change_;
  bool ending_ = false;
  Clock::SteadyTime last_activity_at_{};
  Clock::SteadyTime prompt_shown_at_{};
  PromptState prompt_state_ = PromptState::kUnknown;
};

}  // namespace drav
