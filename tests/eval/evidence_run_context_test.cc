/*
 * The tests cover the files and memory that an evidence run keeps for itself, using temporary
 * directories. A context creates a private directory, writes a run file per question into it,
 * buffers facts until they are posted, and finally deletes the directory, dropping any facts still
 * waiting. A separate sweep clears directories that earlier runs left behind, judging their age by
 * an injected clock. The last tests join a context with the scope, read and citation clients in
 * one setup, whose disposal releases the server's hold and removes the directory.
 */
#include "eval/evidence_run_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "eval/evidence_citation_client.h"
#include "eval/evidence_read_client.h"
#include "eval/evidence_scope_client.h"
#include "tests/support/eval_observer_double.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::ModeBits;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// For literals that are known to parse; the result is unwrapped without a check.
json::DateTimeOffset RunContextTime(std::string_view text) { return json::DateTimeOffset::Parse(text).value(); }

// The directory's last write set `age` before the clock's now.
void AgeRunDirectory(const std::string& path, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
  // The conversion works in whole seconds, which is fine for ages given in hours.
  const auto at = std::chrono::system_clock::to_time_t(now - age);
  const timespec times[2] = {{at, 0}, {at, 0}};
  // Both the access and the write time are set, and on a link it would be the link's own. Creating
  // an entry in the directory renews its write time, so call this after filling it. A failed
  // assertion returns from this helper, not from the test that called it.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(EvidenceRunContextTest, DirectoriesAreOwnerOnlyWhateverTheUmaskAndNamesAreFresh) {
  TempDir root;
  std::vector<std::string> made;
  // A mask of 0000 would expose a directory made with wide permissions, while 0077 and 0022 take
  // bits away. The mode has to come out as 0700 under all three.
  for (const mode_t umask : {mode_t{0000}, mode_t{0077}, mode_t{0022}}) {
    SCOPED_TRACE(umask);
    // The loop variable hides the function of the same name, hence the leading colons. The mask
    // belongs to the whole process, so it is put back straight after Create, before an assertion
    // can leave the test.
    const mode_t previous = ::umask(umask);
    Result<std::unique_ptr<EvidenceRunContext>> context = EvidenceRunContext::Create("run-1", root.path());
    ::umask(previous);
    ASSERT_TRUE(context) << context.error().message;
    const std::string& dir = (*context)->RunDirectory();
    EXPECT_EQ(ModeBits(dir), 0700u);
    const std::string name = fs::path(dir).filename();
    // Ten characters of prefix and sixteen hex digits. The length is asserted first because the
    // digit search below starts at position 10 and would find nothing wrong with a name that ends
    // there.
    ASSERT_EQ(name.size(), 26u);
    EXPECT_TRUE(name.starts_with("drav-eval-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 10), std::string::npos) << name;
    made.push_back(dir);
  }
  EXPECT_NE(made[0], made[1]);
  EXPECT_NE(made[1], made[2]);
  // Create makes the run's own directory but not the parent, so an absent root is an error.
  Result<std::unique_ptr<EvidenceRunContext>> missing = EvidenceRunContext::Create("run-1", root / "absent");
  EXPECT_FALSE(missing);
}

TEST(EvidenceRunContextTest, RunFileIsWrittenNewOwnerOnlyAndDeletedQuietly) {
  TempDir root;
  std::unique_ptr<EvidenceRunContext> context = EvidenceRunContext::Create("run-7", root.path()).value();
  // The question number is written without padding, so 3 gives "q3" and 10 gives "q10".
  EXPECT_EQ(context->RunFilePath(3), context->RunDirectory() + "/q3.run.json");
  EXPECT_EQ(context->LedgerFilePath(3), context->RunDirectory() + "/q3.ledger.jsonl");
  EXPECT_EQ(context->RunFilePath(10), context->RunDirectory() + "/q10.run.json");

  JudgeLedgerPage page;
  page.seq = 1;
  page.handle = "o0";
  page.tool = "orientation";
  page.text = "Sources: 1";
  // The values are picked for their JSON form: angle brackets in the question id, no root session
  // id, one source with a turn count and one without, and a fraction of a second in the soft
  // deadline.
  const EvidenceRunFile file{
      .eval_run_id = "run-7",
      .question_id = "q<1>",
      .root_session_id = std::nullopt,
      .scope_version = "v3",
      .token = "tok",
      .deadline = RunContextTime("2026-03-01T10:30:00+00:00"),
      .sources = {EvidenceRunSource{"AgentSession-root", "root", true, 1, 40, std::nullopt},
                  EvidenceRunSource{"AgentSession-lane", "subagent", false, 1, 9, 2}},
      .budgets = {.max_tool_calls = 20, .judge_byte_budget_bytes = 400000, .page_budget_bytes = 16384},
      .soft_deadline = RunContextTime("2026-03-01T10:08:00.25+00:00"),
      .ledger_path = context->LedgerFilePath(1),
      .seeded_pages = {page}};
  ASSERT_TRUE(context->WriteRunFile(1, file));
  const std::string written = ReadText(context->RunFilePath(1));
  // The run file carries the scope token, so it must be readable by its owner alone.
  EXPECT_EQ(ModeBits(context->RunFilePath(1)), 0600u);
  const std::string expected_head =
      R"({"version":1,"eval_run_id":"run-7","question_id":"q\u003C1\u003E","root_session_id":null,)"
      R"("scope_version":"v3","token":"tok","deadline":"2026-03-01T10:30:00+00:00","sources":[)"
      R"({"source_id":"AgentSession-root","kind":"root","available":true,"first_revision":1,"revision_cutoff":40,)"
      R"("turn_count":null},{"source_id":"AgentSession-lane","kind":"subagent","available":false,)"
      R"("first_revision":1,"revision_cutoff":9,"turn_count":2}],"budgets":{"max_tool_calls":20,)"
      R"("judge_byte_budget_bytes":400000,"page_budget_bytes":16384},)"
      R"("soft_deadline":"2026-03-01T10:08:00.25+00:00","ledger_path":")" +
      context->LedgerFilePath(1) + R"(","seeded_pages":[{"kind":"page",)";
  // The expected head stops inside the first seeded page, whose other members are not compared
  // here. The check of the ending then shows that the page, the list and the file are closed with
  // nothing after them.
  EXPECT_TRUE(written.starts_with(expected_head)) << written;
  EXPECT_TRUE(written.ends_with("}]}")) << written;

  // An existing run file is never overwritten.
  WriteText(context->RunFilePath(2), "kept");
  EXPECT_FALSE(context->WriteRunFile(2, file));
  EXPECT_EQ(ReadText(context->RunFilePath(2)), "kept");

  context->DeleteRunFile(1);
  EXPECT_FALSE(fs::exists(context->RunFilePath(1)));
  context->DeleteRunFile(1);  // already gone
  context->DeleteRunFile(9);  // never there

  // Apart from the two deadlines this is all defaults. Unset strings are written as null, numbers
  // as 0 and lists as [], so a reader of the file finds each member present.
  const EvidenceRunFile bare{.deadline = file.deadline, .soft_deadline = file.soft_deadline};
  EXPECT_EQ(bare.ToJson().value(),
            R"({"version":1,"eval_run_id":null,"question_id":null,"root_session_id":null,"scope_version":null,)"
            R"("token":null,"deadline":"2026-03-01T10:30:00+00:00","sources":[],"budgets":{"max_tool_calls":0,)"
            R"("judge_byte_budget_bytes":0,"page_budget_bytes":0},"soft_deadline":"2026-03-01T10:08:00.25+00:00",)"
            R"("ledger_path":null,"seeded_pages":[]})");
}

TEST(EvidenceRunContextTest, StaleSweepRemovesOnlyOldOwnerOnlyDirectoriesThirtyTwoAtATime) {
  TempDir root;
  const auto now = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2030) / 1 / 1));
  // Ages are measured against this fixed time, so the result does not depend on the day the test
  // runs.
  testing_support::ManualClock clock(now);
  const auto dir = [&](const std::string& suffix) { return root / ("drav-eval-" + suffix); };
  struct Case {
    std::string suffix;
    mode_t mode;
    std::chrono::seconds age;
    bool removed;
  };
  // Two conditions are varied: the mode must be exactly 0700 and the age at least 24 hours. At 23
  // hours the directory stays and at 24 it goes. Mode 01700 differs by the sticky bit alone, and
  // that is enough to keep it.
  const std::vector<Case> cases = {
      {"0000000000000001", 0700, std::chrono::hours(48), true},
      {"0000000000000002", 0755, std::chrono::hours(48), false},
      {"0000000000000003", 0700, std::chrono::hours(23), false},
      {"0000000000000005", 0700, std::chrono::hours(24), true},  // exactly the cutoff
      {"0000000000000006", 01700, std::chrono::hours(48), false},
  };
  for (const Case& c : cases) {
    fs::create_directory(dir(c.suffix));
    // A file inside means that the sweep has to remove a directory with its contents. It is
    // written before the ageing step, which it would otherwise undo.
    WriteText(dir(c.suffix) + "/q1.ledger.jsonl", "{}\n");
    ::chmod(dir(c.suffix).c_str(), c.mode);
    AgeRunDirectory(dir(c.suffix), now, c.age);
  }
  // A link that matches the pattern, to a day-old owner-only directory.
  TempDir elsewhere;
  // The target would pass both the age and the mode test, so a sweep that followed the link would
  // take it for a stale run directory.
  const std::string target = elsewhere / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  AgeRunDirectory(target, now, std::chrono::hours(48));
  fs::create_directory_symlink(target, dir("0000000000000004"));
  // Old enough, but its name lacks the "drav-eval-" prefix.
  fs::create_directory(root / "other-old");
  AgeRunDirectory(root / "other-old", now, std::chrono::hours(48));

  const EvidenceRunContext::Sweep sweep = EvidenceRunContext::SweepStale(root.path(), clock);
  // The two are the cases ending in 1 and 5. Entries that do not qualify are passed over without a
  // message.
  EXPECT_EQ(sweep.removed, 2);
  EXPECT_TRUE(sweep.messages.empty());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir(c.suffix)), !c.removed) << c.suffix;
  EXPECT_TRUE(fs::is_symlink(dir("0000000000000004")));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(root / "other-old"));

  // Forty directories qualify, and one sweep takes at most 32, so the second call finds the other
  // 8. A long backlog is thus spread over several runs.
  TempDir many;
  for (int i = 0; i < 40; ++i) {
    // The suffix has four digits where Create makes sixteen, so the sweep goes by the prefix and
    // does not demand the full form of a name.
    const std::string path = many / ("drav-eval-" + std::to_string(1000 + i));
    fs::create_directory(path);
    ::chmod(path.c_str(), 0700);
    AgeRunDirectory(path, now, std::chrono::hours(30));
  }
  EXPECT_EQ(EvidenceRunContext::SweepStale(many.path(), clock).removed, 32);
  EXPECT_EQ(EvidenceRunContext::SweepStale(many.path(), clock).removed, 8);

  // A root that cannot be read gives a count of 0 and one message. The sweep has no error result
  // that could stop the run that called it.
  const EvidenceRunContext::Sweep absent = EvidenceRunContext::SweepStale(root / "absent", clock);
  EXPECT_EQ(absent.removed, 0);
  ASSERT_EQ(absent.messages.size(), 1u);
  EXPECT_TRUE(absent.messages[0].starts_with("stale eval run sweep skipped: ")) << absent.messages[0];
}

// The fact's text picks the answer: "fails" is an error, "refused" a clean no, and anything else
// is accepted.
class RecordingFactPoster : public IRetainedFactPoster {
 public:
  boost::asio::awaitable<Result<bool>> PostAsync(const std::string& category, const RetainedFact& fact,
                                                 CancelToken) override {
    // Recorded before the answer is chosen, so refused and failed posts show up in the list too.
    posted.push_back(category + ":" + fact.text);
    if (fact.text == "fails") co_return Error::Make(ErrorReason::kIo, "server unreachable");
    co_return fact.text != "refused";
  }
  std::vector<std::string> posted;
};

TEST(EvidenceRunContextTest, RetainedFactsDrainOnceInOrderAndGoWithTheDirectory) {
  TempDir root;
  boost::asio::io_context io;
  std::unique_ptr<EvidenceRunContext> context = EvidenceRunContext::Create("run-1", root.path()).value();
  RecordingFactPoster poster;
  testing_support::RecordingEvalObserver observer;
  context->BufferRetainedFact("tests", RetainedFact{"refused", {"claude"}, {"terminal"}});
  context->BufferRetainedFact("style", RetainedFact{"handler per file", {}, {}});
  // Two facts are posted but the count is 1: it counts what the server accepted, and the observer
  // hears about those facts alone.
  EXPECT_EQ(testing_support::RunOnLoop(io, context->DrainRetainedFactsAsync(poster, observer, {})).value(), 1);
  EXPECT_EQ(poster.posted, (std::vector<std::string>{"tests:refused", "style:handler per file"}));
  EXPECT_EQ(observer.lines(), (std::vector<std::string>{"fact: style handler per file"}));
  // A refused fact has left the buffer like an accepted one and is not offered again.
  EXPECT_EQ(testing_support::RunOnLoop(io, context->DrainRetainedFactsAsync(poster, observer, {})).value(), 0);

  // A failed post ends the drain; the facts after it are not posted.
  context->BufferRetainedFact("a", RetainedFact{"fails", {}, {}});
  context->BufferRetainedFact("b", RetainedFact{"later", {}, {}});
  // Unlike a refusal, an error from the poster becomes the result of the drain.
  EXPECT_FALSE(testing_support::RunOnLoop(io, context->DrainRetainedFactsAsync(poster, observer, {})));
  EXPECT_EQ(poster.posted.back(), "a:fails");

  // Discarding, then deleting the directory (which discards too).
  context->BufferRetainedFact("c", RetainedFact{"dropped", {}, {}});
  // This also drops whatever the failed drain may have left, so the 0 below holds for "later" as
  // much as for "dropped".
  context->DiscardRetainedFacts();
  EXPECT_EQ(testing_support::RunOnLoop(io, context->DrainRetainedFactsAsync(poster, observer, {})).value(), 0);
  context->BufferRetainedFact("d", RetainedFact{"gone with the directory", {}, {}});
  WriteText(context->LedgerFilePath(1), "{}\n");
  // The ledger file makes the directory non-empty, so the deletion must be recursive. Calling it
  // again on the missing directory succeeds as well, which lets cleanup run twice.
  ASSERT_TRUE(context->DeleteDirectory());
  EXPECT_FALSE(fs::exists(context->RunDirectory()));
  EXPECT_TRUE(context->DeleteDirectory());
  // The fact "d" was still waiting when the directory was deleted. It must not be posted
  // afterwards.
  EXPECT_EQ(testing_support::RunOnLoop(io, context->DrainRetainedFactsAsync(poster, observer, {})).value(), 0);

  // A directory removed by hand is nothing to do.
  std::unique_ptr<EvidenceRunContext> second = EvidenceRunContext::Create("run-2", root.path()).value();
  // This call removes an empty directory only, which is enough because nothing has been written
  // into the second one.
  fs::remove(second->RunDirectory());
  EXPECT_TRUE(second->DeleteDirectory());
}

TEST(EvidenceRunContextTest, SetupBudgetsTurnsAndNegativeBudgets) {
  EvalEvidenceAdvertisementDto advertisement{.max_tool_calls = 20,
                                             .judge_byte_budget_bytes = 400000,
                                             .page_budget_bytes = 16384,
                                             .one_shot_limit_chars = 120000,
                                             .retrospective_evidence_bytes = 65536};
  // No value means that no limit is negative; otherwise the result is the name of the offending
  // member.
  EXPECT_EQ(EvidenceRunSetup::NegativeBudget(advertisement), std::nullopt);
  struct Case {
    // A lambda without captures converts to a plain function pointer, so each row can carry its
    // own change.
    void (*spoil)(EvalEvidenceAdvertisementDto&);
    std::string_view member;
  };
  const Case cases[] = {
      {[](EvalEvidenceAdvertisementDto& a) { a.max_tool_calls = -1; }, "max_tool_calls"},
      {[](EvalEvidenceAdvertisementDto& a) { a.judge_byte_budget_bytes = -1; }, "judge_byte_budget_bytes"},
      {[](EvalEvidenceAdvertisementDto& a) { a.page_budget_bytes = -5; }, "page_budget_bytes"},
      {[](EvalEvidenceAdvertisementDto& a) { a.one_shot_limit_chars = -1; }, "one_shot_limit_chars"},
      {[](EvalEvidenceAdvertisementDto& a) { a.retrospective_evidence_bytes = -1; }, "retrospective_evidence_bytes"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each round keeps one negative limit at a time; left in place, an earlier
    // one could be reported instead.
    EvalEvidenceAdvertisementDto spoiled = advertisement;
    c.spoil(spoiled);
    EXPECT_EQ(EvidenceRunSetup::NegativeBudget(spoiled), c.member);
  }
}

TEST(EvidenceRunContextTest, SetupDisposalReleasesTheHoldOnceThenDeletesTheDirectory) {
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  const std::string page =
      R"({"scope_version":"v1","root_session_id":"root","complete":true,"incomplete_reasons":[],"sources":[],)"
      R"("next_cursor":null,"token":"hold-1","issued_at":null,"expires_at":null,"held":true})";
  // The last scripted answer repeats, so this one page also serves the second setup further down.
  server.evidence().Script("POST", "evidence-scope/holds", {{200, page}});
  // The first release succeeds and the second fails. A surplus DELETE from the first setup would
  // use up the 500 meant for the other one.
  server.evidence().Script("DELETE", "evidence-scope/hold", {{204, ""}, {500, "down"}});
  TempDir root;
  boost::asio::io_context io;
  testing_support::ManualClock clock(std::chrono::sys_days(std::chrono::year(2030) / 1 / 1));
  const HttpClient http("evidence", std::make_shared<CurlTransport>(io, TransportOptions{}));
  // Both setups come from here, with separate contexts and clients. The scope client is told to
  // use holds, as there would be nothing to release otherwise.
  const auto make_setup = [&] {
    return std::make_unique<EvidenceRunSetup>(
        EvidenceRunContext::Create("run-1", root.path()).value(),
        std::make_unique<EvidenceScopeClient>(http, server.base_url(), "s1", clock, true),
        std::make_unique<EvidenceReadClient>(http, server.base_url(), "s1"),
        std::make_unique<EvidenceCitationClient>(http, server.base_url(), "s1", clock),
        EvalEvidenceAdvertisementDto{
            .max_tool_calls = 20, .judge_byte_budget_bytes = 400000, .page_budget_bytes = 16384});
  };
  std::unique_ptr<EvidenceRunSetup> setup = make_setup();
  // The turn limit comes from the advertised tool calls and lies above them: 24 turns for 20
  // calls.
  EXPECT_EQ(setup->MaxTurns(), 24);
  EXPECT_EQ(setup->Budgets(), (EvidenceRunBudgets{20, 400000, 16384}));
  // The hold comes into being here. Without a resolved scope, disposal would have no token to
  // send.
  ASSERT_EQ(testing_support::RunOnLoop(io, setup->Scope().ResolveAsync({})).value(), EvidenceScopeStatus::kOk);
  // Copied as a string, so the check after disposal does not depend on the context.
  const std::string directory = setup->Context().RunDirectory();
  EXPECT_TRUE(testing_support::RunOnLoop(io, setup->DisposeAsync()));
  EXPECT_FALSE(fs::exists(directory));
  // The second disposal also reports success, but the request log below must still show a single
  // DELETE.
  EXPECT_TRUE(testing_support::RunOnLoop(io, setup->DisposeAsync()));
  const std::vector<test_server::EvidenceRequest> deletes = server.evidence().Requests("DELETE", "evidence-scope/hold");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, R"({"token":"hold-1"})");

  // A failed release stays with the scope client, and the directory goes
  // all the same.
  std::unique_ptr<EvidenceRunSetup> failing = make_setup();
  ASSERT_EQ(testing_support::RunOnLoop(io, failing->Scope().ResolveAsync({})).value(), EvidenceScopeStatus::kOk);
  const std::string failing_directory = failing->Context().RunDirectory();
  // The result stays true although the server answered 500; the failure has to be read from the
  // scope client.
  EXPECT_TRUE(testing_support::RunOnLoop(io, failing->DisposeAsync()));
  EXPECT_TRUE(failing->Scope().release_failure().has_value());
  EXPECT_FALSE(fs::exists(failing_directory));
}

}  // namespace
}  // namespace drav
