#include "daemon/orchestrator/reports/title_resolve_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/base/unicode_space.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/title_doubles.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedTitleAgents;
using testing_support::ScriptedTitlePort;

const std::chrono::system_clock::time_point kTitleLoopStart = std::chrono::system_clock::time_point(1'000'000h);

class TitleResolveLoopTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    clock_.SetUtcNow(kTitleLoopStart);
  }
  void Tick() { testing_support::RunAwaitable(loop_.TickAsync(CancelToken())); }
  std::optional<std::string> Shown(const std::string& id = "a1") const {
    auto found = agents_.shown.find(id);
    return found == agents_.shown.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  static TitleAgentView View(std::optional<std::string> session = "s1") {
    return TitleAgentView{.id = "a1",
                          .vendor = "claude",
                          .prompt = "\n  Fix the flaky login test\nand more",
                          .session_id = std::move(session),
                          .transcript_path = std::nullopt,
                          .created_at = kTitleLoopStart,
                          .start_title = std::nullopt,
                          .resumed = false};
  }

  testing_support::ManualClock clock_;
  ScriptedTitleAgents agents_;
  ScriptedTitlePort port_;
  TitleResolveLoop loop_{agents_, port_, clock_, Logger("titles")};
};

// Which source wins one tick: the server's title unless it echoes the
// prompt, the start title or this daemon's own push; a given start title
// against the vendor's automatic title; the generated title only after five
// minutes with nothing else, pushed only for an agent with a session.
TEST_F(TitleResolveLoopTest, OneTickChoosesTheTitleFromTheServerNativeStartAndGeneratedTitles) {
  struct Case {
    std::string what;
    std::optional<std::string> server;
    std::optional<HarnessTitlePost> native;
    std::optional<AgentStartTitle> start;
    bool resumed = false;
    std::optional<std::string> session = "s1";
    std::chrono::minutes age{0};
    std::optional<std::string> shown;
    std::vector<std::string> posted;  // generated titles sent over the hub
  };
  const HarnessTitlePost kAuto{.title = "  Vendor auto  ", .kind = HarnessTitleKind::kAuto};
  const HarnessTitlePost kRename{.title = "Vendor rename", .kind = HarnessTitleKind::kRename};
  const std::vector<Case> cases = {
      {.what = "server title", .server = "  Server title ", .shown = "Server title"},
      {.what = "server echoes the prompt", .server = "Fix the flaky login test", .shown = std::nullopt},
      {.what = "server echoes a cut prompt", .server = "Fix the flaky\xE2\x80\xA6", .shown = std::nullopt},
      {.what = "server echoes a cut prompt with dots", .server = "Fix the fl...", .shown = std::nullopt},
      {.what = "a cut title that is no prefix",
       .server = "Fix a login\xE2\x80\xA6",
       .shown = "Fix a login\xE2\x80\xA6"},
      {.what = "server echoes the start title",
       .server = "Flaky test",
       .start = AgentStartTitle{.text = "Flaky test", .derived = true},
       .shown = std::nullopt},
      {.what = "a resumed agent takes it",
       .server = "Flaky test",
       .start = AgentStartTitle{.text = "Flaky test", .derived = true},
       .resumed = true,
       .shown = "Flaky test"},
      {.what = "native beats nothing", .native = kAuto, .shown = "Vendor auto"},
      {.what = "given start title keeps against the vendor's own",
       .native = kAuto,
       .start = AgentStartTitle{.text = "Given", .derived = false},
       .shown = "Given"},
      {.what = "a vendor rename beats the given start title",
       .native = kRename,
       .start = AgentStartTitle{.text = "Given", .derived = false},
       .shown = "Vendor rename"},
      {.what = "too young to generate", .age = 4min, .shown = std::nullopt},
      {.what = "generated after five minutes", .age = 5min, .shown = "Generated", .posted = {"s1=Generated"}},
      {.what = "generated without a session is not posted",
       .session = std::nullopt,
       .age = 5min,
       .shown = "Generated",
       .posted = {}},
      {.what = "no generation with a given start title",
       .start = AgentStartTitle{.text = "Given", .derived = false},
       .age = 10min,
       .shown = "Given"},
  };
  for (const Case& c : cases) {
    ScriptedTitleAgents agents;
    ScriptedTitlePort port;
    TitleResolveLoop loop(agents, port, clock_, Logger("titles"));
    TitleAgentView view = View(c.session);
    view.start_title = c.start;
    view.resumed = c.resumed;
    view.created_at = kTitleLoopStart - c.age;
    agents.views = {view};
    if (c.native) agents.native["a1"] = c.native;
    agents.generated = "  Generated ";
    port.server_title = c.server;
    testing_support::RunAwaitable(loop.TickAsync(CancelToken()));
    auto shown = agents.shown.find("a1");
    EXPECT_EQ(shown == agents.shown.end() ? std::nullopt : std::optional<std::string>(shown->second), c.shown)
        << c.what;
    EXPECT_EQ(agents.posted, c.posted) << c.what;
    EXPECT_EQ(port.reads.size(), c.session ? (c.posted.empty() ? 1u : 2u) : 0u) << c.what;
    // The vendor's title goes to the server as the vendor wrote it, trimmed.
    const std::vector<std::string> pushed =
        c.native ? std::vector<std::string>{"s1=" + std::string(TrimWhiteSpace(c.native->title))}
                 : std::vector<std::string>{};
    EXPECT_EQ(port.pushes, pushed) << c.what;
  }
}

// Generation is tried once per agent, whatever it gave.
TEST_F(TitleResolveLoopTest, GenerationIsTriedOnceAndAnUnacceptedPostIsSentAgain) {
  TitleAgentView view = View();
  view.created_at = kTitleLoopStart - 6min;
  agents_.views = {view};
  agents_.generated = "Generated";
  agents_.post_accepted = false;
  Tick();
  Tick();
  EXPECT_EQ(agents_.generated_for, std::vector<std::string>{"a1"});
  EXPECT_EQ(agents_.posted, (std::vector<std::string>{"s1=Generated", "s1=Generated"}));
  agents_.post_accepted = true;
  Tick();
  Tick();
  EXPECT_EQ(agents_.posted.size(), 3u) << "an accepted post is not sent again";
  // The server showing the pushed title back is an echo, not a new title:
  // a later vendor title still wins.
  port_.server_title = std::optional<std::string>("Generated");
  agents_.native["a1"] = HarnessTitlePost{.title = "Vendor"};
  Tick();
  EXPECT_EQ(Shown(), "Vendor");
}

// A native push the server settled (taken, or refused, or refused for a
// disabled session) is not sent again; the others are, every tick.
TEST_F(TitleResolveLoopTest, NativePushesAreRepeatedUntilTheServerSettlesThem) {
  struct Case {
    HarnessTitleOutcome outcome;
    size_t pushes_after_three_ticks;
  };
  const std::vector<Case> cases = {
      {HarnessTitleOutcome::kPosted, 1},       {HarnessTitleOutcome::kPostedToLegacyRoute, 1},
      {HarnessTitleOutcome::kRefused, 1},      {HarnessTitleOutcome::kSessionNotFound, 3},
      {HarnessTitleOutcome::kRouteMissing, 3}, {HarnessTitleOutcome::kFailed, 3},
  };
  for (const Case& c : cases) {
    ScriptedTitleAgents agents;
    ScriptedTitlePort port;
    TitleResolveLoop loop(agents, port, clock_, Logger("titles"));
    agents.views = {View()};
    agents.native["a1"] = HarnessTitlePost{.title = "Vendor"};
    port.push_outcome = c.outcome;
    for (int i = 0; i < 3; ++i) testing_support::RunAwaitable(loop.TickAsync(CancelToken()));
    EXPECT_EQ(port.pushes.size(), c.pushes_after_three_ticks) << static_cast<int>(c.outcome);
  }
  // A changed vendor title is pushed again.
  agents_.views = {View()};
  agents_.native["a1"] = HarnessTitlePost{.title = "One"};
  Tick();
  agents_.native["a1"] = HarnessTitlePost{.title = "Two"};
  Tick();
  Tick();
  EXPECT_EQ(port_.pushes, (std::vector<std::string>{"s1=One", "s1=Two"}));
}

// After a local rename the server's older title does not undo it for 120 s;
// after that (or once the server showed the rename) a new server title
// does, unless it is one the daemon pushed before the rename.
TEST_F(TitleResolveLoopTest, ALocalRenameHoldsAgainstTheServersOlderTitle) {
  agents_.views = {View()};
  agents_.native["a1"] = HarnessTitlePost{.title = "Pushed"};
  port_.server_title = std::optional<std::string>("Old");
  Tick();
  EXPECT_EQ(Shown(), "Old");
  agents_.native["a1"] = std::nullopt;

  loop_.ApplyRename("a1", "  Renamed ");
  EXPECT_EQ(Shown(), "Renamed");
  clock_.SetUtcNow(kTitleLoopStart + 119s);
  Tick();
  EXPECT_EQ(Shown(), "Renamed") << "the server's old title within the hold";

  clock_.SetUtcNow(kTitleLoopStart + 121s);
  port_.server_title = std::optional<std::string>("Pushed");
  Tick();
  EXPECT_EQ(Shown(), "Renamed") << "the daemon's own push from before the rename";
  port_.server_title = std::optional<std::string>("Fix the flaky login test");
  Tick();
  EXPECT_EQ(Shown(), "Renamed") << "an echo of the prompt";
  port_.server_title = std::optional<std::string>("Someone else's");
  Tick();
  EXPECT_EQ(Shown(), "Someone else's");

  // Confirmed by the server, a rename gives way at once.
  loop_.ApplyRename("a1", "Second");
  port_.server_title = std::optional<std::string>("Second");
  Tick();
  port_.server_title = std::optional<std::string>("Third");
  Tick();
  EXPECT_EQ(Shown(), "Third");
}

// A rename that arrives while a resolution waits on the server wins: that
// resolution shows and pushes nothing.
TEST_F(TitleResolveLoopTest, ARenameDuringAResolutionDiscardsWhatItFound) {
  agents_.views = {View()};
  agents_.native["a1"] = HarnessTitlePost{.title = "Vendor"};
  port_.server_title = std::optional<std::string>("Server");
  port_.on_read = [&] {
    port_.on_read = nullptr;
    loop_.ApplyRename("a1", "Mine");
  };
  Tick();
  EXPECT_EQ(Shown(), "Mine");
  EXPECT_TRUE(port_.pushes.empty());
}

// A failed read counts as unanswered: nothing is generated, the current
// title stays, and the tick goes on.
TEST_F(TitleResolveLoopTest, AFailedServerReadKeepsTheTitleAndGeneratesNothing) {
  TitleAgentView view = View();
  view.created_at = kTitleLoopStart - 6min;
  TitleAgentView other = View("s2");
  other.id = "a2";
  agents_.views = {view, other};
  agents_.generated = "Generated";
  port_.server_title = Error::Make(ErrorReason::kIo, "session summary read failed: 500");
  Tick();
  EXPECT_TRUE(agents_.generated_for.empty());
  EXPECT_TRUE(agents_.shown.empty());
  EXPECT_EQ(port_.reads, (std::vector<std::string>{"s1", "s2"}));
}

// The transcript is read again only when its length or write time changed.
TEST_F(TitleResolveLoopTest, AnUnchangedTranscriptIsNotReadAgain) {
  const std::filesystem::path transcript = root_ / "t.jsonl";
  std::ofstream(transcript) << "one\n";
  TitleAgentView view = View();
  view.transcript_path = transcript.string();
  agents_.views = {view};
  agents_.native["a1"] = HarnessTitlePost{.title = "Vendor"};
  Tick();
  Tick();
  EXPECT_EQ(agents_.native_reads, 1);
  std::ofstream(transcript, std::ios::app) << "two\n";
  Tick();
  EXPECT_EQ(agents_.native_reads, 2);
}

// A state is dropped once its agent left the table: a returning id starts
// afresh (its generation may be tried again).
TEST_F(TitleResolveLoopTest, AnAgentThatLeftTheTableIsForgotten) {
  TitleAgentView view = View();
  view.created_at = kTitleLoopStart - 6min;
  agents_.views = {view};
  Tick();
  agents_.views = {};
  Tick();
  agents_.views = {view};
  Tick();
  EXPECT_EQ(agents_.generated_for, (std::vector<std::string>{"a1", "a1"}));
}

TEST(TitleResolveLoopTextTest, TitlesAreTrimmedAndCutWithoutSplittingACharacter) {
  EXPECT_EQ(TitleResolveLoop::Normalize(std::nullopt), std::nullopt);
  EXPECT_EQ(TitleResolveLoop::Normalize(" \t\n"), std::nullopt);
  EXPECT_EQ(TitleResolveLoop::Normalize(std::string(121, 'x')), std::string(120, 'x'));
  // 119 units and a surrogate pair: the pair would be units 120 and 121.
  const std::string pair = "\xF0\x9F\x98\x80";
  EXPECT_EQ(TitleResolveLoop::Normalize(std::string(119, 'x') + pair), std::string(119, 'x'));
  EXPECT_EQ(TitleResolveLoop::Normalize(std::string(118, 'x') + pair + "y"), std::string(118, 'x') + pair);

  TitleResolveLoop::BoundedAttemptSet attempts;
  for (int i = 0; i < 33; ++i) attempts.Add("t" + std::to_string(i));
  attempts.Add("t5");
  EXPECT_FALSE(attempts.Contains("t0"));
  EXPECT_TRUE(attempts.Contains("t1"));
  EXPECT_EQ(attempts.Titles().size(), 32u);
}

// Agents are resolved several at once, but a title is generated for one
// agent at a time: each generation runs a vendor program.
TEST_F(TitleResolveLoopTest, TitlesOfSeveralAgentsAreGeneratedOneAtATime) {
  for (const char* id : {"a1", "a2", "a3"}) {
    TitleAgentView view = View(std::string("s-") + id);
    view.id = id;
    agents_.views.push_back(view);
  }
  agents_.generated = "Generated";
  clock_.SetUtcNow(kTitleLoopStart + 5min);
  Tick();
  EXPECT_EQ(agents_.generated_for.size(), 3u);
  EXPECT_EQ(agents_.most_generating, 1);
  for (const char* id : {"a1", "a2", "a3"}) EXPECT_EQ(Shown(id), "Generated") << id;
}

}  // namespace
}  // namespace drav
