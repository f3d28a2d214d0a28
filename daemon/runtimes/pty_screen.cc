/*
 * Keeps the latest facts about a program's screen and wakes those who wait on them. The Note
 * methods record dialogs, prompt, output and ending, and complete the matching one-shot
 * completions. A used completion is dropped, so the next request makes a new one.
 */
#include "daemon/runtimes/pty_screen.h"

namespace drav {

PtyScreen::PtyScreen(boost::asio::any_io_executor executor, const Clock& clock, bool ready_on_bracketed_paste)
    : executor_(executor), clock_(clock), ready_on_bracketed_paste_(ready_on_bracketed_paste) {}

void PtyScreen::NoteDialog(bool showing) {
  if (showing) {
    // A repeated report keeps the completion that waiters already hold.
    if (dialog_gone_) return;
    dialog_gone_.emplace(executor_);
    if (dialog_appeared_) {
      dialog_appeared_->TrySet(Done{});
      dialog_appeared_.reset();
    }
    Changed();
    return;
  }
  if (!dialog_gone_) return;
  // Cleared before it completes, so whoever wakes finds DialogShows false.
  Completion<Done> gone = *dialog_gone_;
  dialog_gone_.reset();
  gone.TrySet(Done{});
}

void PtyScreen::NotePromptShown(bool shown) {
  if (!shown) {
    prompt_state_ = PromptState::kHidden;
    return;
  }
  // Repeats keep the first time: shown at 10s and again at 12s stays 10s, but hiding in between
  // restarts it.
  if (prompt_state_ == PromptState::kShown) return;
  prompt_shown_at_ = clock_.SteadyNow();
  prompt_state_ = PromptState::kShown;
}

bool PtyScreen::NoteOutput(std::string_view chunk) {
  NoteActivity();
  last_output_visible_ = scanner_.Feed(chunk);
  output_seen_ = true;
  return last_output_visible_;
}

void PtyScreen::NoteActivity() {
  last_activity_at_ = clock_.SteadyNow();
  Changed();
}

void PtyScreen::NoteEnding() {
  ending_ = true;
  Changed();
}

bool PtyScreen::ReadyForInput() const { return ready_on_bracketed_paste_ ? scanner_.IsBracketedPaste() : output_seen_; }

std::optional<Clock::SteadyTime> PtyScreen::PromptShownAt() const {
  if (prompt_state_ != PromptState::kShown) return std::nullopt;
  return prompt_shown_at_;
}

Completion<Done> PtyScreen::NextDialog() {
  if (!dialog_appeared_) dialog_appeared_.emplace(executor_);
  return *dialog_appeared_;
}

Completion<Done> PtyScreen::NextChange() {
  // No later change may come after the ending, so a waiter gets a completion that is already done.
  if (ending_) {
    Completion<Done> ended(executor_);
    ended.TrySet(Done{});
    return ended;
  }
  if (!next_change_) next_change_.emplace(executor_);
  return *next_change_;
}

void PtyScreen::Changed() {
  if (!next_change_) return;
  Completion<Done> changed = *next_change_;
  next_change_.reset();
  changed.TrySet(Done{});
}

}  // namespace drav
