/*
 * Feeds hand-written terminal output to the Claude screen readers and checks what they make of it.
 * Rows of text become bytes, an AnsiScreen renders them, and its plain text goes to the stateless
 * readers for dialogs, usage-limit notices and the prompt box. The watcher tests write bytes
 * straight to a ClaudeScreenWatcher, which keeps its screen and its last dialog between calls, so
 * there the order of writes matters. The stateless readers then serve as the reference: the
 * watcher has to report what a fresh reading of its whole screen gives, unless that reading is
 * tentative.
 */
#include "daemon/vendors/claude/claude_screen_watcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/runtimes/ansi_screen.h"

namespace drav {
namespace {

using Options = std::vector<std::string>;

// Claude Code redraws a dialog with cursor moves and erases; the readers see
// what an AnsiScreen of that size shows.
constexpr std::string_view kClear = "\x1b[2J\x1b[H";
const std::string kRule = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
const std::string kCursor = "\u276F";

// The last row gets a line end too, which leaves the terminal cursor on the row below it: after
// the seven rows of kMenu, further bytes land on row 8.
std::string Lines(const std::vector<std::string>& rows) {
  std::string bytes;
  for (const std::string& row : rows) bytes += row + "\r\n";
  return bytes;
}

std::string ScreenOf(std::string_view bytes, int cols = 80, int rows = 24) {
  AnsiScreen screen(cols, rows);
  screen.Write(bytes);
  return screen.Text();
}

// Screens built here are 24 rows high whatever cols is. With the line end after the last row, 23
// rows are the most that fit before the top one scrolls away.
std::string Fixture(const std::vector<std::string>& rows, int cols = 80) {
  return ScreenOf(std::string(kClear) + Lines(rows), cols);
}

// Has to stay below kRule and kCursor: strings in one source file are initialised in the order
// they are defined. The cursor row is screen row 5, which the watcher tests address by that
// number. There is no footer here; a test appends the one it needs.
const std::vector<std::string> kMenu = {"Some earlier output",
                                        kRule,
                                        " Do you want to create notes.md?",
                                        "",
                                        " " + kCursor + " 1. Yes",
                                        "   2. No",
                                        "   3. Tell Claude what to do"};

// One rendered screen and the reading expected of it. The cols value is what the reader is told
// and may differ from the width the screen was drawn at. heading, options and selected count only
// if present is true; selected is an index from 0, or -1 when no choice is known.
struct DialogCase {
  const char* name;
  std::string screen;
  int cols;
  bool present;
  std::string heading;
  Options options;
  int selected;
  bool tentative;
};

// The cases vary footer, cursor, labels and width to show what the reading of options depends on.
// When the options are in doubt the heading is still reported, with an empty list and selected at
// -1.
TEST(ClaudeTerminalDialogDetectorTest, ReadsDialogsOffRenderedScreens) {
  std::vector<std::string> confirm = kMenu;
  confirm.push_back(" Enter to confirm \u00B7 Esc to cancel");
  std::vector<std::string> escape = kMenu;
  escape.push_back(" Esc to cancel");
  const std::vector<std::string> footerless = {kRule, " Pick a model", " " + kCursor + " 1. Opus", "   2. Sonnet"};
  const std::vector<std::string> two_cursors = {kRule, " Pick a model", " " + kCursor + " 1. Opus",
                                                " " + kCursor + " 2. Sonnet"};
  const std::vector<std::string> no_cursor = {kRule, " Pick a model", "   1. Opus", "   2. Sonnet"};
  const std::vector<std::string> checkboxes = {kRule,
                                               " Which files?",
                                               "",
                                               " " + kCursor + " 1. [ ] src",
                                               "   2. [x] docs",
                                               " Enter to confirm \u00B7 Esc to cancel"};
  // Has a cursor glyph and the words "Esc to cancel", yet it is where the user types, so it must
  // not pass for a dialog.
  const std::vector<std::string> input_box = {"Welcome back", kRule + kRule, kCursor + " ", kRule + kRule,
                                              "  ? for shortcuts \u00B7 Esc to cancel"};
  // The offer's menu has no numbers and no rule above it.
  const std::vector<std::string> offer = {"Make auto mode your default permission mode?", "",
                                          " " + kCursor + " Yes, make it my default", "   Not now"};
  // At 24 columns "2." after " ❯ 1. Opus 4.1 the big one" may be a wrapped label.
  const std::vector<std::string> wrapped = {kRule, " Pick", "", " " + kCursor + " 1. Opus 4.1 the big one",
                                            "   2. Sonnet", " Enter to confirm \u00B7 Esc to cancel"};
  // The wrapped case is drawn at 40 columns and read at 24. Its cursor row is 26 columns long, 6
  // up to the label and 20 for the label, so drawing it at 24 would have changed the row itself.
  const DialogCase cases[] = {
      {"confirm footer", Fixture(confirm), 80, true, "Do you want to create notes.md?",
       {"Yes", "No", "Tell Claude what to do"}, 0, false},
      {"escape footer keeps the menu as text", Fixture(escape), 80, true, "Do you want to create notes.md?", {}, -1,
       false},
      {"footerless menu below a rule", Fixture(footerless), 80, true, "Pick a model", {"Opus", "Sonnet"}, 0, false},
      {"two cursor rows", Fixture(two_cursors), 80, true, "Pick a model", {}, -1, true},
      {"no cursor row", Fixture(no_cursor), 80, false, "", {}, -1, true},
      {"checkbox labels", Fixture(checkboxes), 80, true, "Which files?", {}, -1, false},
      {"Claude Code's own input box", Fixture(input_box), 80, false, "", {}, -1, false},
      {"auto-mode offer", Fixture(offer), 80, true, "Make auto mode your default permission mode?",
       {"Yes, make it my default", "Not now"}, 0, false},
      {"label that may be wrapped", Fixture(wrapped, 40), 24, true, "Pick", {}, -1, false},
      {"empty screen", ScreenOf(kClear), 80, false, "", {}, -1, false},
  };
  for (const DialogCase& c : cases) {
    const auto [dialog, tentative] = ClaudeTerminalDialogDetector::Read(c.screen, c.cols);
    EXPECT_EQ(dialog.has_value(), c.present) << c.name << "\n" << c.screen;
    EXPECT_EQ(tentative, c.tentative) << c.name;
    // An empty optional must not be dereferenced, and an unexpected dialog has no heading to
    // compare; both mismatches are already reported above.
    if (!dialog || !c.present) continue;
    EXPECT_EQ(dialog->heading, c.heading) << c.name;
    EXPECT_EQ(dialog->options, c.options) << c.name;
    EXPECT_EQ(dialog->selected, c.selected) << c.name;
  }
}

// Shows how rows are folded. Adjacent body rows are joined by a space, as in "rm -rf build Remove
// the build folder", and a blank row between them becomes a newline. The screen field keeps
// indents and blank rows from the heading to the last option and leaves out the rule and the
// footer.
TEST(ClaudeTerminalDialogDetectorTest, ConfirmDialogKeepsItsScreenRowsAndBody) {
  std::vector<std::string> rows = {kRule, " Bash command", "", "   rm -rf build", "   Remove the build folder", "",
                                   " Do you want to proceed?", " " + kCursor + " 1. Yes", "   2. No",
                                   " Enter to confirm \u00B7 Esc to cancel"};
  const auto [dialog, tentative] = ClaudeTerminalDialogDetector::Read(Fixture(rows), 80);
  ASSERT_TRUE(dialog);
  EXPECT_FALSE(tentative);
  EXPECT_EQ(dialog->heading, "Bash command");
  EXPECT_EQ(dialog->body, "rm -rf build Remove the build folder\nDo you want to proceed?");
  EXPECT_EQ(dialog->screen, " Bash command\n\n   rm -rf build\n   Remove the build folder\n\n Do you want to "
                            "proceed?\n " + kCursor + " 1. Yes\n   2. No");
}

// The tab row with the arrows lies right under the rule, but the question below it is taken as the
// heading. A deeper-indented row under an option becomes its description, so "1. Narrow" and "Only
// the parser" give one option joined by an em dash.
TEST(ClaudeTerminalDialogDetectorTest, QuestionFormsTakeOptionDescriptions) {
  const std::vector<std::string> rows = {kRule,
                                         " \u2190  \u2610 Scope  \u2714 Submit  \u2192",
                                         "",
                                         " Which scope should the change have?",
                                         "",
                                         " " + kCursor + " 1. Narrow",
                                         "      Only the parser",
                                         "   2. Wide",
                                         "      Parser and writer",
                                         "",
                                         " Enter to select \u00B7 \u2191/\u2193 to navigate \u00B7 Esc to cancel"};
  const auto [dialog, tentative] = ClaudeTerminalDialogDetector::Read(Fixture(rows), 80);
  ASSERT_TRUE(dialog);
  EXPECT_FALSE(tentative);
  EXPECT_EQ(dialog->heading, "Which scope should the change have?");
  EXPECT_EQ(dialog->options, (Options{"Narrow \u2014 Only the parser", "Wide \u2014 Parser and writer"}));
  EXPECT_EQ(dialog->selected, 0);
}

TEST(ClaudeScreenWatcherTest, KeepsAReadDialogAcrossAPartialRedraw) {
  ClaudeScreenWatcher watcher(80, 24);
  std::vector<std::string> menu = kMenu;
  menu.push_back(" Enter to confirm \u00B7 Esc to cancel");
  const ScreenObservation first = watcher.Observe(std::string(kClear) + Lines(menu));
  ASSERT_TRUE(first.dialog);
  EXPECT_EQ(first.dialog->options.size(), 3u);
  // The redraw's first chunk erases the cursor row and stops there.
  const ScreenObservation partial = watcher.Observe("\x1b[5;1H\x1b[2K");
  // Row 5 is now blank, so no cursor row is left. The whole dialog is compared: options and
  // selection have to survive, not just the heading.
  EXPECT_EQ(partial.dialog, first.dialog);
  // A redraw that moves the cursor is read anew.
  const ScreenObservation moved = watcher.Observe("\x1b[5;1H   1. Yes\x1b[6;1H " + kCursor + " 2. No");
  ASSERT_TRUE(moved.dialog);
  EXPECT_EQ(moved.dialog->selected, 1);
  // A cleared screen shows no dialog.
  EXPECT_FALSE(watcher.Observe(kClear).dialog);
}

// Keeping the old dialog must not hide a new one. The second screen has two cursor rows, so its
// reading is tentative, but its heading differs from "Pick a model" and it is reported even
// without known options.
TEST(ClaudeScreenWatcherTest, TentativeReadingWithAnotherHeadingReplacesTheDialog) {
  ClaudeScreenWatcher watcher(80, 24);
  const std::vector<std::string> first = {kRule, " Pick a model", " " + kCursor + " 1. Opus", "   2. Sonnet"};
  ASSERT_TRUE(watcher.Observe(std::string(kClear) + Lines(first)).dialog);
  const std::vector<std::string> other = {kRule, " Pick an effort", " " + kCursor + " 1. Low",
                                          " " + kCursor + " 2. High"};
  const ScreenObservation seen = watcher.Observe(std::string(kClear) + Lines(other));
  ASSERT_TRUE(seen.dialog);
  EXPECT_EQ(seen.dialog->heading, "Pick an effort");
  EXPECT_TRUE(seen.dialog->options.empty());
}

// A dialog drawn after a long stretch of other output, written in the chunk
// sizes a live terminal delivers (390 to 1,150 bytes) and read only at the
// end, is the dialog a reading after every chunk sees; a reading of an
// untouched screen repeats the last one.
TEST(ClaudeScreenWatcherTest, ADialogWrittenInSmallChunksAndReadOnceIsTheDialogSeenChunkByChunk) {
  std::string stream;
  for (int i = 0; i < 200; ++i) {
    stream += "\x1b[38;5;" + std::to_string(i % 256) + "m\u23FA Bash(make -j" + std::to_string(i) +
              ")\x1b[0m\r\n  \u23BF  compiling unit " + std::to_string(i) + "\x1b[K\r\n";
  }
  std::vector<std::string> menu = kMenu;
  menu.push_back(" Enter to confirm \u00B7 Esc to cancel");
  stream += std::string(kClear) + Lines(menu);
  // Used in turn, starting over after the fifth. The cuts take no account of the content, so they
  // can fall inside an escape sequence or a multi-byte character, whose rest comes with the next
  // write.
  const std::vector<size_t> sizes = {390, 1150, 611, 904, 433};

  ClaudeScreenWatcher every(80, 24);
  ClaudeScreenWatcher once(80, 24);
  ScreenObservation last_every;
  size_t written = 0;
  for (size_t at = 0, k = 0; at < stream.size(); ++k) {
    // substr stops at the end of the stream, so the last chunk may be shorter. Stepping by
    // chunk.size() then ends the loop exactly at stream.size().
    const std::string_view chunk = std::string_view(stream).substr(at, sizes[k % sizes.size()]);
    last_every = every.Observe(chunk);
    once.Write(chunk);
    written += chunk.size();
    EXPECT_EQ(once.UnreadBytes(), written);
    at += chunk.size();
  }
  ASSERT_TRUE(last_every.dialog);
  EXPECT_EQ(last_every.dialog->heading, "Do you want to create notes.md?");
  // An empty Observe adds nothing to the screen but still reads what the writes left there, and
  // brings the unread count back to 0.
  const ScreenObservation read_once = once.Observe("");
  EXPECT_EQ(read_once, last_every);
  EXPECT_EQ(once.UnreadBytes(), 0u);
  EXPECT_EQ(once.Observe(""), read_once);
  EXPECT_EQ(once.Observe("\x1b[1;1H"), read_once);
}

// A resize that leaves every row as it was still reads the screen again:
// at 22 columns the second option may be the first one's wrapped label.
TEST(ClaudeScreenWatcherTest, AResizeReadsTheUnchangedRowsAtTheNewWidth) {
  // The cursor row is 20 columns long and fits at 40 and at 22. A space and "2." would take it to
  // 23: at 40 they would have fitted, so "2." begins an option, but at 22 they would have gone to
  // the next row anyway.
  ClaudeScreenWatcher watcher(40, 24);
  const std::string menu =
      std::string(kClear) + Lines({kRule, " Pick", " " + kCursor + " 1. Opus 4.1 the b", "   2. Sonnet"});
  const ScreenObservation wide = watcher.Observe(menu);
  ASSERT_TRUE(wide.dialog);
  EXPECT_EQ(wide.dialog->options, (Options{"Opus 4.1 the b", "Sonnet"}));
  const std::string text = watcher.Screen().Text();
  watcher.Resize(22, 24);
  ASSERT_EQ(watcher.Screen().Text(), text);
  // No bytes arrive, only the width has changed. Repeating the last reading here would wrongly
  // report two options.
  const ScreenObservation narrow = watcher.Observe("");
  ASSERT_TRUE(narrow.dialog);
  EXPECT_EQ(narrow.dialog, ClaudeTerminalDialogDetector::Read(text, 22).first);
  EXPECT_TRUE(narrow.dialog->options.empty());
  // Drawn again as it was, the menu reads as it did.
  EXPECT_EQ(watcher.Observe(menu), narrow);
}

// The watcher works out the facts of the rows a write changed and keeps
// those of the others. Rows drawn, changed and erased one at a time (a
// dialog's rule, a notice's question, the input box's edges, an offer, a
// panel's top), scrolled and resized, read at every step what the readers
// read off the whole screen afresh.
TEST(ClaudeScreenWatcherTest, ReadingsAfterRowByRowChangesAreTheReadingsOfTheWholeScreen) {
  const std::string edge = kRule + kRule;
  const std::string panel_top = "\u2594\u2594\u2594\u2594\u2594\u2594\u2594\u2594\u2594\u2594";
  // Rows count from 1. The row is erased first, so a shorter text leaves no tail of the old one,
  // and no line end follows that could scroll the screen.
  const auto at = [](int row, const std::string& text) { return "\x1b[" + std::to_string(row) + ";1H\x1b[2K" + text; };
  // The order matters: a step draws a screen, a later one spoils a row that a reading hangs on,
  // and another puts it back. In step 11, counted from 0, three lines from row 12 and eight line
  // feeds run past the last row and move the rows up without rewriting them.
  const std::vector<std::string> steps = {
      std::string(kClear) + Lines(kMenu) + " Enter to confirm \u00B7 Esc to cancel",
      at(2, "no longer a rule"),
      at(2, kRule),
      at(5, "   1. Yes"),
      at(6, " " + kCursor + " 2. No"),
      std::string(kClear) +
          Lines({"\u256D" + kRule + "\u256E", "You've hit your usage limit", "", "What do you want to do?",
                 kCursor + " 1. Stop and wait for limit to reset", "  2. Upgrade your plan"}),
      at(4, "What else?"),
      at(4, "\u2502 What do you want to do? \u2502"),
      std::string(kClear) + Lines({"Welcome", edge, kCursor + " try it", edge, "  ? for shortcuts"}),
      at(2, "edge gone"),
      at(2, edge),
      "\x1b[12;1H" + Lines({"scrolled", "and more", "and more"}) + "\n\n\n\n\n\n\n\n",
      std::string(kClear) +
          Lines({"Make auto mode your default permission mode?", "", " " + kCursor + " 1. Yes", "   2. No"}),
      at(1, "Make auto mode something else?"),
      at(1, "Make auto mode your default permission mode?"),
      std::string(kClear) + Lines({"output", panel_top, " Panel heading", "", " some text", " Esc to close"}),
      at(2, "not a panel"),
      at(2, panel_top),
      "\x1b[2J",
  };
  for (const bool resize : {false, true}) {
    ClaudeScreenWatcher watcher(60, 16);
    size_t dialogs = 0;
    size_t limits = 0;
    size_t prompts = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      // Width and height change on different beats: step 0 is 60 by 16, step 1 is 52 by 14, step 2
      // is 60 by 14 and step 3 is 52 by 16. The longest row, 44 columns, fits both widths.
      if (resize) watcher.Resize(i % 2 == 0 ? 60 : 52, i % 3 == 0 ? 16 : 14);
      const ScreenObservation seen = watcher.Observe(steps[i]);
      const std::string text = watcher.Screen().Text();
      SCOPED_TRACE(testing::Message() << "step " << i << (resize ? " with resizes" : "") << "\n" << text);
      EXPECT_EQ(seen.limit, ClaudeUsageLimitDetector::Parse(text));
      EXPECT_EQ(seen.prompt_shown, ClaudePromptBox::IsShown(text));
      const auto [dialog, tentative] = ClaudeTerminalDialogDetector::Read(text, watcher.Screen().Cols());
      // Read knows only this screen, while the watcher may go on showing an earlier dialog during
      // a tentative reading, so the two are compared only when the reading is firm.
      if (!tentative) EXPECT_EQ(seen.dialog, dialog);
      if (steps[i].find(panel_top) != std::string::npos) {
        ASSERT_TRUE(seen.dialog);
        EXPECT_EQ(seen.dialog->heading, "Panel heading");
      }
      // Counted because the comparisons above would also pass if nothing were read at any step.
      dialogs += seen.dialog ? 1 : 0;
      limits += seen.limit ? 1 : 0;
      prompts += seen.prompt_shown ? 1 : 0;
    }
    // Each reading came and went.
    EXPECT_GE(dialogs, 4u);
    EXPECT_GE(limits, 2u);
    EXPECT_GE(prompts, 2u);
  }
}

// One bad dimension replaces both: the 24 rows asked for give way to 40.
TEST(ClaudeScreenWatcherTest, SizeThatDoesNotFitFallsBackTo120By40) {
  ClaudeScreenWatcher watcher(0, 24);
  EXPECT_EQ(watcher.Screen().Cols(), 120);
  EXPECT_EQ(watcher.Screen().Rows(), 40);
}

TEST(ClaudeUsageLimitDetectorTest, ReadsTheNoticeUnderTheLastQuestion) {
  const std::string summary = "You've hit your usage limit \u00B7 resets 5pm";
  const std::string notice = Fixture({"\u256D" + kRule + "\u256E", summary, "", "What do you want to do?",
                                      kCursor + " 1. Stop and wait for limit to reset", "  2. Upgrade your plan", "",
                                      "Enter to confirm"});
  const std::optional<UsageLimitNoticeDto> read = ClaudeUsageLimitDetector::Parse(notice);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, "blocked");
  EXPECT_EQ(read->summary, summary);
  EXPECT_EQ(read->prompt, "What do you want to do?");
  ASSERT_EQ(read->options.size(), 2u);
  EXPECT_EQ(read->options[0], (UsageLimitOptionDto{1, "Stop and wait for limit to reset"}));
  EXPECT_EQ(read->options[1], (UsageLimitOptionDto{2, "Upgrade your plan"}));

  // One known label is not the notice; nor is a menu without a summary row.
  EXPECT_FALSE(ClaudeUsageLimitDetector::Parse(
      Fixture({summary, "What do you want to do?", "1. Stop and wait for limit to reset", "2. Keep going"})));
  EXPECT_FALSE(ClaudeUsageLimitDetector::Parse(
      Fixture({"Hello", "What do you want to do?", "1. Stop", "2. Upgrade your plan"})));
  // The typographic apostrophe is a known label too; a tenth row is not read.
  std::vector<std::string> rows = {summary, "What do you want to do?", "1. Don\u2019t continue automatically"};
  for (int i = 2; i <= 9; ++i) rows.push_back(std::to_string(i) + ". Other " + std::to_string(i));
  rows.push_back("10. Stop");
  // Among options 1 to 9 only the first label is a known one. "Stop" would be the second, but it
  // stands in the tenth row and does not count.
  EXPECT_FALSE(ClaudeUsageLimitDetector::Parse(Fixture(rows)));
  rows[3] = "2. Add funds to continue";
  const std::optional<UsageLimitNoticeDto> ten = ClaudeUsageLimitDetector::Parse(Fixture(rows));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->options.size(), 9u);
  // The summary is cut to 160 characters.
  const std::string long_summary = "Usage limit reached " + std::string(200, 'x');
  // The summary is 220 characters, 20 of words and 200 of x. The screen is 240 wide to keep it on
  // one row; the cut leaves the words and 140 x.
  const std::optional<UsageLimitNoticeDto> cut = ClaudeUsageLimitDetector::Parse(
      ScreenOf(std::string(kClear) + Lines({long_summary, "What do you want to do?", "1. Stop", "2. Upgrade your plan"}),
               240));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->summary, long_summary.substr(0, 160));
}

TEST(ClaudePromptBoxTest, ShownWhenTheCursorRowFollowsTheUpperEdge) {
  const std::string edge = kRule + kRule;
  EXPECT_TRUE(ClaudePromptBox::IsShown(Fixture({"Welcome", edge, kCursor + " try \"fix lint\"", edge, "  ? for shortcuts"})));
  EXPECT_FALSE(ClaudePromptBox::IsShown(Fixture({"Welcome", edge, "  indented", edge})));
  // The edge, the cursor row and 11 lines put the lower edge 13 rows down, one too many. Dropping
  // a line makes it 12, which still counts as a prompt box.
  std::vector<std::string> tall = {edge, kCursor + " a"};
  for (int i = 0; i < 11; ++i) tall.push_back("line");
  tall.push_back(edge);  // 13 rows below the upper edge
  EXPECT_FALSE(ClaudePromptBox::IsShown(Fixture(tall)));
  tall.erase(tall.begin() + 2);
  EXPECT_TRUE(ClaudePromptBox::IsShown(Fixture(tall)));
}

}  // namespace
}  // namespace drav
