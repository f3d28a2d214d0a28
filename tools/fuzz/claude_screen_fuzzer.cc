// Arbitrary screens through the Claude Code screen readers, twice: the input
// as screen text (the first byte picks the width) and as terminal bytes fed
// in pieces to a watcher. Neither crashes or runs away; a dialog's texts are
// valid UTF-8 and its selection names one of its options or none; a usage
// notice has a summary of at most 160 UTF-16 units and at least two options.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/utf16_length.h"
#include "core/base/utf8.h"
#include "daemon/vendors/claude/claude_screen_watcher.h"

namespace {

void CheckDialog(const std::optional<drav::TerminalDialogDto>& dialog) {
  if (!dialog) return;
  if (!drav::json::IsValidUtf8(dialog->heading) || !drav::json::IsValidUtf8(dialog->body) ||
      !drav::json::IsValidUtf8(dialog->screen)) {
    std::abort();
  }
  for (const std::string& option : dialog->options) {
    if (!drav::json::IsValidUtf8(option)) std::abort();
  }
  // A dialog with no options may keep the record's default of 0.
  const int32_t last = dialog->options.empty() ? 0 : static_cast<int32_t>(dialog->options.size()) - 1;
  if (dialog->selected < -1 || dialog->selected > last) std::abort();
}

void CheckNotice(const std::optional<drav::UsageLimitNoticeDto>& notice) {
  if (!notice) return;
  if (drav::Utf16Length(notice->summary) > drav::ClaudeUsageLimitDetector::kSummaryLimit) std::abort();
  if (notice->options.size() < 2 || !drav::json::IsValidUtf8(notice->summary)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int cols = 1 + data[0] % 200;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  CheckDialog(drav::ClaudeTerminalDialogDetector::Read(text, cols).first);
  CheckNotice(drav::ClaudeUsageLimitDetector::Parse(text));
  (void)drav::ClaudePromptBox::IsShown(text);

  drav::ClaudeScreenWatcher watcher(cols < 20 ? 20 : cols, 12);
  for (size_t at = 0; at < text.size(); at += 64) {
    const drav::ScreenObservation seen = watcher.Observe(text.substr(at, 64));
    CheckDialog(seen.dialog);
    CheckNotice(seen.limit);
  }
  return 0;
}
