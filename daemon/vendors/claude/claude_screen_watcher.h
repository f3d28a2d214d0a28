#pragma once

// Reading a hosted Claude Code agent's terminal screen: the dialog waiting
// for an answer (a permission prompt, a menu, a question, a panel), the
// usage-limit notice, and whether Claude Code's own input box is shown.
// Screens are texts whose rows are separated by "\n"; rows are compared
// character by character, so the exact box-drawing and pointer characters
// Claude Code draws matter.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contracts/agent_lifecycle_records.h"
#include "core/control/status_messages.h"
#include "daemon/runtimes/ansi_screen.h"
#include "daemon/runtimes/screen_watcher.h"

namespace drav {

// What the readers below ask of each row of a screen, worked out once for a
// row as it reads: the readers look for these rows over the whole screen
// at every reading, while an agent changes a few rows between readings.
struct ClaudeRowFacts {
  bool blank = true;
  // ClaudeTerminalDialogDetector::IsRule.
  bool rule = false;
  // ClaudePromptBox::IsEdge.
  bool prompt_edge = false;
  // Eight of the characters that draw a panel's top after the indent.
  bool panel_top = false;
  // The question of the usage-limit notice, frame characters aside.
  bool limit_question = false;
  // The start of a question Claude Code offers a setting with.
  bool offer_question = false;

  static ClaudeRowFacts Of(std::u32string_view row);
  static std::vector<ClaudeRowFacts> OfRows(const std::vector<std::u32string>& rows);
};

struct ClaudeTerminalDialogDetector {
  // The dialog shown, and whether the reading is tentative (a menu with no
  // or several cursor rows, whose previous reading may be kept).
  static std::pair<std::optional<TerminalDialogDto>, bool> Read(std::string_view screen, int cols);
  // The same over the screen's rows as code points (AnsiScreen::CodePointRows).
  static std::pair<std::optional<TerminalDialogDto>, bool> Read(const std::vector<std::u32string>& rows, int cols);
  // The same with the rows' facts (one per row) already known.
  static std::pair<std::optional<TerminalDialogDto>, bool> Read(const std::vector<std::u32string>& rows,
                                                                const std::vector<ClaudeRowFacts>& facts, int cols);

  // Row predicates over the characters of one row.
  static bool IsRule(std::u32string_view row);
  static bool IsPromptRule(std::u32string_view row);
  static bool IsOptionRow(std::u32string_view row);
  static size_t Indent(std::u32string_view row);
  static size_t LabelColumn(std::u32string_view row);
  static std::u32string StripNumber(std::u32string_view text);
  static bool IsCheckbox(std::u32string_view text);
  static bool ClosesWithEsc(std::u32string_view row);
  static bool ScrolledPastFooter(std::u32string_view row);
  static bool IsPromptBoxBottom(const std::vector<std::u32string>& rows, size_t index);
  static std::optional<size_t> PanelTop(const std::vector<std::u32string>& rows, size_t index);
};

struct ClaudeUsageLimitDetector {
  static constexpr size_t kSummaryLimit = 160;
  static std::optional<UsageLimitNoticeDto> Parse(std::string_view screen);
  static std::optional<UsageLimitNoticeDto> Parse(const std::vector<std::u32string>& rows);
  static std::optional<UsageLimitNoticeDto> Parse(const std::vector<std::u32string>& rows,
                                                  const std::vector<ClaudeRowFacts>& facts);
};

struct ClaudePromptBox {
  static bool IsShown(std::string_view screen);
  static bool IsShown(const std::vector<std::u32string>& rows);
  static bool IsShown(const std::vector<std::u32string>& rows, const std::vector<ClaudeRowFacts>& facts);
  static bool IsEdge(std::u32string_view row);
};

// One per hosted Claude Code agent: its own screen model and the dialog it
// last reported. A reading decodes only the rows whose cells changed since
// the last one and works out only their facts, and a screen that reads as
// it did (nothing touched, or rows drawn again as they were) is not read
// again.
class ClaudeScreenWatcher final : public IScreenWatcher {
 public:
  // A size that does not fit the screen model gives 120 by 40.
  ClaudeScreenWatcher(int cols, int rows) : screen_(cols, rows) {}

  void Resize(int cols, int rows) override { screen_.Resize(cols, rows); }
  ScreenObservation Observe(std::string_view chunk) override;
  void Write(std::string_view chunk) override;
  size_t UnreadBytes() const override { return unread_bytes_; }
  void Rest() override { screen_.Rest(); }

  const AnsiScreen& Screen() const { return screen_; }

 private:
  AnsiScreen screen_;
  // The facts of each row of the screen's reading.
  std::vector<ClaudeRowFacts> facts_;
  // The last reading; its dialog is the one last reported.
  ScreenObservation seen_;
  size_t unread_bytes_ = 0;
};

}  // namespace drav
