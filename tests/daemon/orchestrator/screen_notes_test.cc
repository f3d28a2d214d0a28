/*
 * Checks how one chunk of terminal output becomes recorded screen state, runtime notes, dialog
 * reports, usage-limit posts and a status pulse, and how terminal text is cut down for a report. A
 * scripted watcher replaces the screen model: the rig sets one observation, calls NoteScreen and
 * then runs the ready work on the io_context so that dialog sends can proceed. The recorded notes
 * persist between calls on one rig, so what a step produces depends on the steps before it. The
 * later tests call the text extraction functions directly, without a rig.
 */
#include "daemon/orchestrator/screen_notes.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/base/utf16_length.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/piece_runtime_fake.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;

// Plays back prepared observations and records the sizes and chunks it is given.
class ScriptedScreenWatcher final : public IScreenWatcher {
 public:
  void Resize(int cols, int rows) override { sizes.push_back(std::to_string(cols) + "x" + std::to_string(rows)); }
  ScreenObservation Observe(std::string_view chunk) override {
    chunks.emplace_back(chunk);
    ScreenObservation next = script.front();
    // The last observation is kept and repeated. The script must hold at least one, since `front`
    // on an empty deque is undefined, which is why it starts with a blank observation.
    if (script.size() > 1) script.pop_front();
    return next;
  }
  void Write(std::string_view chunk) override { chunks.emplace_back(chunk); }
  size_t UnreadBytes() const override { return 0; }
  void Rest() override {}
  std::deque<ScreenObservation> script{ScreenObservation{}};
  std::vector<std::string> sizes;
  std::vector<std::string> chunks;
};

// Records the dialogs reported, in send order; a send can be held.
class DialogSinkFake final : public ITerminalDialogReportSink {
 public:
  // The event starts out set, so even a held send passes at once until a test resets it.
  explicit DialogSinkFake(asio::any_io_executor executor) : release(std::move(executor)) { release.Set(); }
  asio::awaitable<Result<void>> ReportAgentTerminalDialogAsync(std::string agent_id,
                                                               std::optional<TerminalDialogDto> dialog) override {
    // The flag is read and cleared before the wait, so it holds a single send. A second send
    // started meanwhile would run straight through, so if the order survives, that is the work of
    // the code under test.
    const bool hold = hold_next;
    hold_next = false;
    if (hold) co_await release.Wait();
    // Recorded after the wait, so the list shows the order in which sends got through. A send that
    // is about to fail is listed too.
    sent.push_back(agent_id + ":" + (dialog ? dialog->heading : std::string("none")));
    if (fail_next) {
      fail_next = false;
      co_return Error::Make("hub_down", "not connected");
    }
    co_return Result<void>();
  }
  Event release;
  bool hold_next = false;
  bool fail_next = false;
  std::vector<std::string> sent;
};

class AccountSinkFake final : public IAccountLimitSink {
 public:
  void PostLimitShown(const std::optional<std::string>& account, std::chrono::system_clock::time_point) override {
    posts.push_back(account.value_or("-"));
  }
  std::vector<std::string> posts;
};

TerminalDialogDto Dialog(std::string heading) {
  TerminalDialogDto dialog;
  dialog.heading = std::move(heading);
  return dialog;
}

UsageLimitNoticeDto Limit() { return UsageLimitNoticeDto{.kind = "blocked", .summary = "limit", .prompt = "", .options = {}}; }

// Members are initialised in declaration order: `dialogs` takes its executor from `io`, and
// `agent` is built from `runtime` and `notes`, so those must stay above them.
struct ScreenNotesRig {
  asio::io_context io;
  testing_support::ManualClock clock;
  ChangeSignal status;
  AccountSinkFake accounts;
  std::shared_ptr<DialogSinkFake> dialogs = std::make_shared<DialogSinkFake>(io.get_executor());
  testing_support::PieceRuntimeFake runtime;
  AgentScreenNotes notes;
  ScriptedScreenWatcher watcher;
  ScreenNoteAgent agent{.id = "a1",
                        .account = "acct",
                        .current_cols = 80,
                        .current_rows = 24,
                        .server_silent = false,
                        .terminal = runtime,
                        .notes = notes};

  ScreenNoteServices Services() {
    return {.clock = clock,
            .executor = io.get_executor(),
            .status = status,
            .account_sink = accounts,
            .dialog_sink = dialogs};
  }
  void Note(ScreenObservation seen) {
    watcher.script = {std::move(seen)};
    NoteScreen(Services(), agent, watcher, std::string_view("x"));
    // `poll` stops the context once it runs out of work, and a stopped context runs nothing until
    // it is restarted. `poll` also does not block, so a held send simply stays pending.
    io.restart();
    io.poll();
  }
};

TEST(ScreenNotesTest, OnlyChangesAreKeptReportedAndPosted) {
  struct Step {
    std::string what;
    ScreenObservation seen;
    std::vector<std::string> runtime_notes;
    std::vector<std::string> reports;
    std::vector<std::string> posts;
    bool pulsed;
  };
  ScreenNotesRig rig;
  // The steps share one rig and must stay in this order. A limit appearing beside an unchanged
  // dialog gives one post and a pulse but no new report. A limit that goes away pulses without a
  // post, and its return is posted again. The runtime is told the dialog and prompt state at each
  // step, changed or not.
  const std::vector<Step> steps = {
      {"nothing on screen", {}, {"dialog:off", "prompt:off"}, {}, {}, false},
      {"the prompt alone is no change", {.prompt_shown = true}, {"dialog:off", "prompt:on"}, {}, {}, false},
      {"a dialog", {.dialog = Dialog("Trust?")}, {"dialog:on", "prompt:off"}, {"a1:Trust?"}, {}, true},
      {"the same dialog", {.dialog = Dialog("Trust?")}, {"dialog:on", "prompt:off"}, {}, {}, false},
      {"a limit beside it", {.limit = Limit(), .dialog = Dialog("Trust?")}, {"dialog:on", "prompt:off"}, {},
       {"acct"}, true},
      {"the limit stays", {.limit = Limit(), .dialog = Dialog("Trust?")}, {"dialog:on", "prompt:off"}, {}, {}, false},
      {"the dialog goes", {.limit = Limit()}, {"dialog:off", "prompt:off"}, {"a1:none"}, {}, true},
      {"the limit goes", {}, {"dialog:off", "prompt:off"}, {}, {}, true},
      {"the limit is back", {.limit = Limit()}, {"dialog:off", "prompt:off"}, {}, {"acct"}, true},
  };
  for (const Step& step : steps) {
    // The version is taken and the records are cleared before the step, so the checks see just
    // what this step caused.
    const uint64_t version = rig.status.Version();
    rig.runtime.notes.clear();
    rig.dialogs->sent.clear();
    rig.accounts.posts.clear();
    rig.Note(step.seen);
    EXPECT_EQ(rig.runtime.notes, step.runtime_notes) << step.what;
    EXPECT_EQ(rig.dialogs->sent, step.reports) << step.what;
    EXPECT_EQ(rig.accounts.posts, step.posts) << step.what;
    EXPECT_EQ(rig.status.Version() != version, step.pulsed) << step.what;
    EXPECT_EQ(rig.notes.terminal_dialog, step.seen.dialog) << step.what;
    EXPECT_EQ(rig.notes.usage_limit, step.seen.limit) << step.what;
  }
  EXPECT_EQ(rig.watcher.sizes.front(), "80x24");
}

TEST(ScreenNotesTest, ScreenSizeIsAppliedOnlyWhenTheModelCanHoldIt) {
  struct Case {
    uint16_t cols;
    uint16_t rows;
    bool resized;
  };
  // The limit concerns the number of cells, not one side: 1024 × 1024 = 1,048,576 is accepted,
  // while 2048 × 1024 = 2,097,152 is refused, as is a zero width. A refused size does not stop the
  // chunk from being observed.
  for (const Case& c : std::vector<Case>{{80, 24, true}, {0, 24, false}, {1024, 1024, true}, {2048, 1024, false}}) {
    ScreenNotesRig rig;
    rig.agent.current_cols = c.cols;
    rig.agent.current_rows = c.rows;
    NoteScreen(rig.Services(), rig.agent, rig.watcher, std::nullopt);
    EXPECT_EQ(rig.watcher.sizes.size(), c.resized ? 1u : 0u) << c.cols << "x" << c.rows;
    EXPECT_EQ(rig.watcher.chunks, std::vector<std::string>{""}) << "an absent chunk is observed as empty";
  }
}

TEST(ScreenNotesTest, ServerSilentAgentsKeepTheirDialogsButReportNone) {
  ScreenNotesRig rig;
  rig.agent.server_silent = true;
  rig.Note({.dialog = Dialog("Trust?")});
  rig.Note({});
  EXPECT_EQ(rig.dialogs->sent, std::vector<std::string>{});
  // There is no latest report, so nothing was even queued. The silence does not come from a send
  // that failed or is still waiting.
  EXPECT_FALSE(rig.notes.dialog_reports.Latest().has_value());
}

TEST(ScreenNotesTest, DialogReportsKeepScreenOrderWhenASendIsSlowOrFails) {
  ScreenNotesRig rig;
  // Closes the gate before the first note. The hold applies to the first send, and since the later
  // ones wait behind it, that same send also uses up the single failure.
  rig.dialogs->release.Reset();
  rig.dialogs->hold_next = true;
  rig.dialogs->fail_next = true;
  rig.Note({.dialog = Dialog("first")});
  rig.Note({});
  rig.Note({.dialog = Dialog("second")});
  EXPECT_EQ(rig.dialogs->sent, std::vector<std::string>{}) << "the later reports wait for the held one";
  // The latest completion belongs to the third report. It finishes after the two before it, so
  // waiting for it is enough to see all three sent.
  std::optional<Completion<Done>> last = rig.notes.dialog_reports.Latest();
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->IsDone());

  rig.dialogs->release.Set();
  std::optional<Result<Done>> answer = testing_support::AwaitInTest(rig.io, last->Wait());
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value()) << "the first report's failure is its own";
  EXPECT_EQ(rig.dialogs->sent, (std::vector<std::string>{"a1:first", "a1:none", "a1:second"}));
}

TEST(ScreenNotesTest, ExtractTerminalTextStripsEscapesThenKeepsTheLast500Units) {
  const std::string six_hundred = std::string(100, 'a') + std::string(500, 'b');
  std::string styled;
  // Each letter becomes 12 bytes, 7 for the colour, 1 for the letter and 4 for the reset. If the
  // text were cut to 500 before stripping, about 41 letters would be left.
  for (char c : six_hundred) styled += std::string("\x1b[1;32m") + c + "\x1b[0m";
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string emojis;
  // 260 pairs are 520 units, and the "x" put in front makes 521. The last 500 units are 250 whole
  // pairs, so the expected tail has neither the "x" nor half a character.
  for (int i = 0; i < 260; ++i) emojis += emoji;

  struct Case {
    std::string what;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"control sequences, titles, charsets and modes go",
       "\x1b]0;my title\x07\x1b(B\x1b[?25l  hello \x1b[2Kworld\x1b[?1049h\r\n", "hello world"},
      {"600 characters keep their last 500", six_hundred, std::string(500, 'b')},
      {"escape sequences never count towards the 500", styled, std::string(500, 'b')},
      {"a surrogate pair is never split", "x" + emojis, [&] {
         std::string tail;
         for (int i = 0; i < 250; ++i) tail += emoji;
         return tail;
       }()},
      {"invalid UTF-8 becomes the replacement character", "ok\xff", "ok\xEF\xBF\xBD"},
      {"an unterminated title is kept as text", "\x1b]0;no bell", "\x1b]0;no bell"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractTerminalText(c.bytes), c.text) << c.what;
    // The cap is measured in UTF-16 units and not in bytes: the 250 pairs that are kept take 1,000
    // bytes.
    EXPECT_LE(Utf16Length(ExtractTerminalText(c.bytes)), kTerminalTextLimit) << c.what;
  }

  TerminalOutputBuffer buffer;
  buffer.Append("\x1b[31mpart");
  buffer.Append("ly red\x1b[0m");
  EXPECT_EQ(ExtractTerminalText(buffer), "partly red") << "chunks are joined before stripping";
}

TEST(ScreenNotesTest, StartupFailureTextIsRedactedAndCappedOrNotGivenAtAll) {
  TerminalOutputBuffer buffer;
  buffer.Append("\x1b[1mError: invalid key sk-live-123\x1b[0m\n");
  EXPECT_EQ(StartupFailureScreenText(buffer, nullptr), std::nullopt) << "no redactor: raw text never leaves";

  // 11 is the length of the key being masked. The mask searches for the key as one unbroken piece
  // of text.
  const ScreenTextRedactor mask = [](std::string_view text) {
    std::string out(text);
    if (size_t at = out.find("sk-live-123"); at != std::string::npos) out.replace(at, 11, "[REDACTED]");
    return out;
  };
  EXPECT_EQ(StartupFailureScreenText(buffer, mask), "Error: invalid key [REDACTED]");

  // The redactor may return more than it was given. The 600 added letters push the screen text out
  // of the last 500 units, so the cap has to be applied to the redacted text.
  const ScreenTextRedactor lengthen = [](std::string_view text) { return std::string(text) + std::string(600, 'z'); };
  EXPECT_EQ(StartupFailureScreenText(buffer, lengthen), std::string(500, 'z')) << "the cap holds after redaction";
  // A buffer without output gives no text at all, even though a redactor is present.
  EXPECT_EQ(StartupFailureScreenText(TerminalOutputBuffer(), mask), std::nullopt);
}

}  // namespace
}  // namespace drav
