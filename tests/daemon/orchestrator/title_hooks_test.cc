/*
 * Checks how the daemon titles agents and keeps disabled sessions out of it. The fixture marks one
 * session id as disabled under a scratch config root, and the tests that build a TitleHooks on
 * that root ask it about the same id through an agent's facts, the agent table, the ledger and the
 * title view. The later tests follow a title to its source, a transcript for the vendor "claude"
 * or a generator behind a local gate, and then to the poster. Small fakes record or echo what
 * reaches them, and AwaitInTest gives the coroutines' results on an io_context.
 */
#include "daemon/orchestrator/title_hooks.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/harness/disabled_sessions.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kDisabledGuid = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// The same id as above in capitals and braces. Only the plain form is marked, so a lookup by this
// one succeeds only if the id is normalised first.
constexpr std::string_view kDisabledOtherForm = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

class TitleHooksTest : public testing_support::ScratchDirTest {
 protected:
  // The base runs first because the config root is built from its scratch directory.
  void SetUp() override {
    ScratchDirTest::SetUp();
    root_config_ = ConfigRoot(root_.string());
    ASSERT_TRUE(DisabledSessions::Mark(kDisabledGuid, root_config_));
    // Pins the marker's file name to the lower-case form without braces, which the lookups by the
    // other form depend on.
    ASSERT_TRUE(fs::exists(fs::path(DisabledSessions::GetDisabledDir(root_config_)) / std::string(kDisabledGuid)));
  }
  ConfigRoot root_config_{""};
};

TEST_F(TitleHooksTest, DisabledSessionsAreFoundUnderAnyOfTheAgentsIds) {
  const TitleHooks hooks(root_config_);
  EXPECT_TRUE(hooks.IsDisabled(std::string(kDisabledOtherForm))) << "marker under the canonical form";
  EXPECT_FALSE(hooks.IsDisabled(std::nullopt));
  EXPECT_FALSE(hooks.IsDisabled("other-session"));
  // If such an id were simply joined to a marker directory named "disabled", it would lead back to
  // the real marker and an existence check would say yes.
  EXPECT_FALSE(hooks.IsDisabled("../disabled/" + std::string(kDisabledGuid))) << "a path is never a marker";

  struct Case {
    std::string what;
    AgentSessionFacts facts;
    bool disabled;
  };
  // Each positive case puts the disabled id in a different field, so a field that is no longer
  // checked fails under its own name. The two ACP cases carry the same id and differ only in
  // runtime_is_acp_source: the ACP id counts only when that flag is set.
  const std::vector<Case> cases = {
      {"own session id", {.session_id = std::string(kDisabledOtherForm)}, true},
      {"vendor session", {.session_id = "s", .vendor_session = std::string(kDisabledGuid)}, true},
      {"resumed session", {.resumed_session_id = std::string(kDisabledGuid)}, true},
      {"ACP session of an ACP source", {.acp_session_id = std::string(kDisabledGuid), .runtime_is_acp_source = true},
       true},
      {"ACP session id of a runtime that is no ACP source", {.acp_session_id = std::string(kDisabledGuid)}, false},
      {"a session its transcript moved to", {.session_id = "s", .moved_to = {"x", std::string(kDisabledGuid)}}, true},
      {"none disabled", {.session_id = "s", .vendor_session = "v", .moved_to = {"x"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(hooks.RunsDisabledSession(c.facts), c.disabled) << c.what;
  // Ids that are not set keep their place as nullopt: "s", two empty places, then the moved-to id
  // "m". Code that walks this list must accept nullopt, for which IsDisabled answers false.
  EXPECT_EQ(TitleHooks::SessionIdsOf({.session_id = "s", .moved_to = {"m"}}),
            (std::vector<std::optional<std::string>>{"s", std::nullopt, std::nullopt, "m"}));
}

TEST_F(TitleHooksTest, RanDisabledSessionAsksTheIdTheTableAndTheLedger) {
  const TitleHooks hooks(root_config_);
  // The agents the table and the ledger know.
  auto table = [](std::string_view id) -> std::optional<AgentSessionFacts> {
    if (id == "live") return AgentSessionFacts{.vendor_session = std::string(kDisabledGuid)};
    if (id == "live-clean") return AgentSessionFacts{.session_id = "fine"};
    return std::nullopt;
  };
  auto ledger = [](std::string_view id) -> std::optional<TitleHooks::LedgerSessions> {
    if (id == "parked") return TitleHooks::LedgerSessions{"x", std::string(kDisabledOtherForm)};
    return std::nullopt;
  };
  struct Case {
    std::string agent;
    std::optional<std::string> session;
    bool ran;
  };
  // The positive rows each have a single source for the answer: the given id for "gone", the table
  // for "live", the ledger for "parked". The "parked" row also has the id in its braced form, in
  // the second place of the ledger's sessions.
  for (const Case& c : std::vector<Case>{{"gone", std::string(kDisabledGuid), true},
                                         {"live", std::nullopt, true},
                                         {"live-clean", "fine", false},
                                         {"parked", std::nullopt, true},
                                         {"gone", "fine", false}}) {
    EXPECT_EQ(hooks.RanDisabledSession(c.session, table(c.agent), ledger(c.agent)), c.ran) << c.agent;
  }
}

TEST_F(TitleHooksTest, ViewShowsTheAcpSessionOnlyOfVisibleAgentsWithoutOne) {
  const TitleHooks hooks(root_config_);
  // An agent that meets every condition for showing its ACP session. Each case changes one fact,
  // so the result can be traced to that fact alone.
  auto facts = [] {
    TitleAgentFacts f;
    f.id = "a1";
    f.vendor = "pi";
    f.sessions.acp_session_id = "acp-1";
    f.sessions.runtime_is_acp_source = true;
    return f;
  };
  struct Case {
    std::string what;
    std::function<void(TitleAgentFacts&)> change;
    std::optional<std::string> session;
  };
  // In the last case the ACP id itself is not marked; the vendor session is. One disabled id among
  // an agent's sessions is enough to hide the session from the view.
  const std::vector<Case> cases = {
      {"no session id yet: the ACP one", [](auto&) {}, "acp-1"},
      {"its own session id wins", [](auto& f) { f.sessions.session_id = "own"; }, "own"},
      {"private", [](auto& f) { f.server_visible = false; }, std::nullopt},
      {"not an ACP source", [](auto& f) { f.sessions.runtime_is_acp_source = false; }, std::nullopt},
      {"a disabled session", [](auto& f) { f.sessions.vendor_session = std::string(kDisabledGuid); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Fresh facts for each case, so that changes do not add up from one to the next.
    TitleAgentFacts f = facts();
    c.change(f);
    EXPECT_EQ(hooks.ViewOf(f).session_id, c.session) << c.what;
  }
}

// The daemon's native titles come from the transcript file itself: the
// person's rename wins over Claude Code's own title; a transcript without
// one, or no file, gives none.
TEST_F(TitleHooksTest, ClaudeNativeTitlesAreReadFromTheTranscriptFile) {
  struct Case {
    std::string what;
    std::vector<std::string> lines;
    std::optional<std::string> title;
    HarnessTitleKind kind = HarnessTitleKind::kAuto;
  };
  // The custom title is written as " Mine " and expected as "Mine", so the surrounding spaces are
  // trimmed. Only the rename expects a kind other than the default kAuto.
  const std::vector<Case> cases = {
      {"renamed",
       {R"({"type":"ai-title","aiTitle":"Fix login"})", R"({"type":"custom-title","customTitle":" Mine "})"},
       "Mine",
       HarnessTitleKind::kRename},
      {"AI title",
       {R"({"type":"user","message":{"content":"hi"}})", R"({"type":"ai-title","aiTitle":"Fix login"})"},
       "Fix login"},
      {"no title", {R"({"type":"user","message":{"content":"hi"}})"}, std::nullopt},
  };
  ClaudeNativeTitles titles;
  for (const Case& c : cases) {
    // The reader is shared by all cases, so each gets a path of its own and no result depends on
    // what was read for another.
    const fs::path path = root_ / (c.what + ".jsonl");
    std::ofstream out(path);
    for (const std::string& line : c.lines) out << line << "\n";
    // Closing flushes the stream; without it the reader could find the file still empty.
    out.close();
    const std::optional<HarnessTitlePost> native =
        NativeTitleFor({.vendor = "claude", .transcript_path = path.string()}, titles);
    EXPECT_EQ(native ? std::optional<std::string>(native->title) : std::nullopt, c.title) << c.what;
    if (native) EXPECT_EQ(native->kind, c.kind) << c.what;
  }
  EXPECT_EQ(titles.TitleOf((root_ / "missing.jsonl").string()), std::nullopt);
}

TEST_F(TitleHooksTest, TitlesAreNativeForClaudeGeneratedBehindTheGateAndNeverPostedForDisabledSessions) {
  // Echoes the path in the title, which shows that the transcript path reached the reader. It
  // would answer for any path, so the nullopt results below come from NativeTitleFor itself.
  class PathTitles final : public INativeTitles {
   public:
    std::optional<HarnessTitlePost> TitleOf(const std::string& path) override {
      return HarnessTitlePost{.title = "T:" + path};
    }
  } extract;
  EXPECT_EQ(NativeTitleFor({.vendor = "claude", .transcript_path = "/t.jsonl"}, extract),
            HarnessTitlePost{.title = "T:/t.jsonl"});
  EXPECT_EQ(NativeTitleFor({.vendor = "codex", .transcript_path = "/t.jsonl"}, extract), std::nullopt);
  EXPECT_EQ(NativeTitleFor({.vendor = "claude"}, extract), std::nullopt);

  asio::io_context io;
  testing_support::CapturedLog captured;
  class PromptTitles final : public ITitleGenerator {
   public:
    asio::awaitable<std::optional<std::string>> GenerateAsync(const TitleAgentView& view, const TitleProgress& progress,
                                                              CancelToken) override {
      // An awaitable's body starts only when it is awaited, so this counts generations that really
      // ran, not calls that were merely made.
      ++generated;
      progress.Note("asking haiku");
      co_return "Title of " + view.prompt.value_or("");
    }
    int generated = 0;
  };
  Shared<PromptTitles> generator = MakeShared<PromptTitles>();
  // A reference, so later checks read the live count; the generator handle above keeps the object
  // alive for the whole test.
  const int& generated = generator->generated;
  // With no local gate the generator is asked directly. The gate is put in further down, on this
  // same context.
  TitleGenerationContext context{.local_gate = std::nullopt,
                                 .server_url = "https://example.test",
                                 .generator = generator,
                                 .logger = Logger("test")};
  EXPECT_EQ(*testing_support::AwaitInTest(io, GenerateTitleForAsync(context, {.id = "a1", .prompt = "fix"}, {})),
            "Title of fix");
  EXPECT_TRUE(captured.Contains("Title generation (a1): asking haiku"));

  // A local installation without background intelligence set up generates nothing.
  // (a loopback server that the unreadable registry cannot vouch for)
  fs::create_directories(root_ / "local" / "install.json");
  // The "cfg" directory is never created, so the gate finds no settings there. "install.json" was
  // made as a directory above, so it cannot be read as a file.
  context.local_gate = LocalIntelligenceGate::For(ConfigRoot((root_ / "cfg").string()),
                                                  LocalRoot{(root_ / "local").string(), root_.string()});
  context.server_url = "http://127.0.0.1:4000";
  EXPECT_EQ(*testing_support::AwaitInTest(io, GenerateTitleForAsync(context, {.id = "a2", .prompt = "fix"}, {})),
            std::nullopt);
  // Still 1 from the first call: the refusal came before the generator was run, not from a
  // generator that gave no title.
  EXPECT_EQ(generated, 1);
  EXPECT_TRUE(captured.Contains(
      "Not generating a title for a2: background intelligence is not set up for this local installation"));

  const TitleHooks hooks(root_config_);
  class Poster final : public ITitlePoster {
   public:
    asio::awaitable<Result<bool>> PostTitleAsync(std::string session, std::string title) override {
      posted.push_back(session + "=" + title);
      co_return true;
    }
    std::vector<std::string> posted;
  } post;
  const std::vector<std::string>& posted = post.posted;
  EXPECT_EQ(testing_support::AwaitInTest(io, PostGeneratedTitleAsync(hooks, "s1", "A title", post))->value(), true);
  // A disabled session is a successful result holding false, not an error. The braced form shows
  // that the id is normalised here too.
  EXPECT_EQ(testing_support::AwaitInTest(io, PostGeneratedTitleAsync(hooks, std::string(kDisabledOtherForm), "B", post))
                ->value(),
            false);
  // Had the disabled session reached the poster, a second entry ending in "=B" would stand here.
  EXPECT_EQ(posted, std::vector<std::string>{"s1=A title"});
}

}  // namespace
}  // namespace drav
