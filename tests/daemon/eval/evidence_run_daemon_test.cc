// Evidence-route evaluation runs through the built daemon and the loopback
// test server: the scope's hold and its release, the route choice, the
// private run directory with its run files and ledgers as the judge finds
// them, the certification of what the judge cites, the reporting question's
// obligations, the retrospective's excerpts, and the sweep of stale run
// directories at start.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/daemon/eval/eval_daemon_test.h"
#include "tests/support/daemon_process.h"
#include "tests/support/judge_stand_in.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_dependencies.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_eval_routes.h"
#include "tools/test_server/test_evidence_routes.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_server::EvidenceAnswer;
using test_server::EvidenceRequest;

const std::string kDigest(64, 'a');
constexpr std::string_view kQuestionPrompt = "Judge {CATEGORY}/{QUESTION_ID} of {SESSION_ID}: {TRACE_JSON}";

struct AdvertisementShape {
  int32_t page_budget_bytes = 16384;
  int32_t one_shot_limit_chars = 100000;
  int32_t retrospective_evidence_bytes = 64000;
  bool scope_holds = false;
};

// A catalog offering the evidence route, with a plain question "q1" and the
// reporting question "q2" of the "completion" strategy.
std::string EvidenceCatalog(const AdvertisementShape& shape) {
  return R"({"retrospective_prompt":"Retro {SESSION_META} {VERDICTS_JSON} {TRACE_JSON}",)"
         R"("retrospective_prompt_version":"r7","questions":[)"
         R"({"category":"quality","id":"q1","title":"Tests","question_text":"Were tests run?","prompt":")" +
         std::string(kQuestionPrompt) +
         R"(","prompt_version":"p1","needs_tools":false},)"
         R"({"category":"completion","id":"q2","title":"Done","question_text":"Was the work finished?","prompt":")" +
         std::string(kQuestionPrompt) +
         R"(","prompt_version":"p1","needs_tools":false,"strategy":"completion","reports_obligations":true}],)"
         R"("evidence_retrieval":{"max_tool_calls":20,"judge_byte_budget_bytes":400000,"page_budget_bytes":)" +
         std::to_string(shape.page_budget_bytes) + R"(,"one_shot_limit_chars":)" +
         std::to_string(shape.one_shot_limit_chars) + R"(,"retrospective_evidence_bytes":)" +
         std::to_string(shape.retrospective_evidence_bytes) + R"(,"coverage_policy_version":"coverage-v2")" +
         (shape.scope_holds ? R"(,"scope_holds":true)" : "") + "}}";
}

struct ManifestShape {
  int64_t cutoff = 3;
  std::string token = "tok-1";
  std::string held = "null";
  std::string next_cursor = "null";
};

std::string Manifest(const ManifestShape& shape) {
  return R"({"scope_version":"v1","root_session_id":"root-1","complete":true,"incomplete_reasons":[],"sources":[)"
         R"({"source_id":"AgentSession-root","kind":"root","session_id":"s1","first_revision":1,"revision_cutoff":)" +
         std::to_string(shape.cutoff) + R"(,"turn_count":2,"availability":"available"}],"next_cursor":)" +
         shape.next_cursor + R"(,"token":")" + shape.token + R"(","issued_at":null,"expires_at":null,"held":)" +
         shape.held + "}";
}

constexpr std::string_view kOutline =
    R"({"source_id":"AgentSession-root","turns":[{"turn_ref":"AgentSession-root#g1t0","index":0},)"
    R"({"turn_ref":"AgentSession-root#g1t1","index":1}],"next_cursor":"t2"})";

constexpr std::string_view kThreeEvents =
    R"({"entries":[{"revision":1,"ref":"AgentSession-root@1","kind":"user_message","event_type":"user","text":"hi"},)"
    R"({"revision":2,"ref":"AgentSession-root@2","kind":"assistant_text","event_type":"text","text":"done"},)"
    R"({"revision":3,"ref":"AgentSession-root@3","kind":"assistant_text","event_type":"text","text":"bye"}]})";

// A judge's answer as Claude Code prints it, with `result` as its text.
std::string Envelope(std::string_view result) {
  return boost::json::serialize(boost::json::object{{"type", "result"},
                                                    {"subtype", "success"},
                                                    {"is_error", false},
                                                    {"result", result},
                                                    {"num_turns", 2},
                                                    {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
}

std::string Verdict(std::string_view citations) {
  return R"({"category":"quality","question_id":"q1","outcome":"assessed","score":4,"verdict":"pass",)"
         R"("finding":"Tests ran.","evidence":null,"recommendation":null,"retain_fact":null,"citations":)" +
         std::string(citations) + "}";
}

std::string Certified(const std::vector<std::string>& refs) {
  std::string text = R"({"scope_version":"v1","citations":[)";
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i) text += ',';
    text += R"({"ref":")" + refs[i] + R"(","state":"certified","digest":")" + kDigest + R"("})";
  }
  return text + "]}";
}

std::vector<std::string> LedgerLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

// The "refs" of each "evidence-citations" request, in order.
std::vector<std::vector<std::string>> CertifiedBatches(const std::vector<EvidenceRequest>& requests) {
  std::vector<std::vector<std::string>> batches;
  for (const EvidenceRequest& request : requests) {
    const boost::json::value body = boost::json::parse(request.body);
    std::vector<std::string> refs;
    for (const auto& ref : body.at("refs").as_array()) {
      refs.emplace_back(ref.as_string());
    }
    batches.push_back(std::move(refs));
  }
  return batches;
}

class EvidenceRunDaemonTest : public EvalDaemonTest {
 protected:
  void ScriptCatalog(const AdvertisementShape& shape) {
    server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, EvidenceCatalog(shape)}});
  }
  void Script(std::string method, std::string route, std::vector<EvidenceAnswer> answers) {
    server_.evidence().Script(std::move(method), std::move(route), std::move(answers));
  }
  // The outline and an empty call summary, for the orientation.
  void ScriptOrientation() {
    Script("GET", "evidence-turns", {{200, std::string(kOutline)}});
    Script("GET", "evidence-calls/summary", {{200, R"({"groups":[]})"}});
  }
  // A scope of one assistant entry whose text is `text`, under a one-shot
  // limit of `one_shot_limit_chars`.
  void ScriptOneEntry(const std::string& text, size_t one_shot_limit_chars) {
    ScriptCatalog({.one_shot_limit_chars = static_cast<int32_t>(one_shot_limit_chars)});
    Script("GET", "evidence-scope", {{200, Manifest({.cutoff = 1})}});
    Script("GET", "evidence-events",
           {{200, R"({"entries":[{"revision":1,"ref":"AgentSession-root@1","kind":"assistant_text",)"
                  R"("event_type":"text","text":")" +
                      text + R"("}]})"}});
    ScriptOrientation();
  }
  std::vector<EvidenceRequest> Sent(std::string_view method, std::string_view route) {
    return server_.evidence().Requests(method, route);
  }
  boost::json::object Prepare(std::string_view run_id, const std::vector<std::string>& ids = {"q1"}) {
    boost::json::array listed;
    for (const std::string& id : ids) {
      listed.push_back(boost::json::object{{"category", "quality"}, {"id", id}, {"text", "t"}, {"prompt", "p"}});
    }
    return Ask("PrepareEval",
               boost::json::serialize(boost::json::object{
                   {"eval_run_id", run_id}, {"session_id", "s1"}, {"model", "opus"}, {"questions", listed}}));
  }
  boost::json::object Question(std::string_view run_id, std::string_view id, int index, int total) {
    return Ask("RunQuestionV2", boost::json::serialize(boost::json::object{
                                    {"eval_run_id", run_id},
                                    {"question", {{"category", "quality"}, {"id", id}, {"text", "t"}, {"prompt", "p"}}},
                                    {"index", index},
                                    {"total", total}}));
  }
  // The judge's prompt as the stand-in received it.
  std::string JudgePrompt() const { return judge_->Read("stdin.txt"); }
  // Waits until no run directory is left under the run root.
  bool RunRootEmpties() const {
    return testing_support::WaitUntil([&] { return testing_support::ListNames(RunRoot()).empty(); },
                                      testing_support::kDaemonEventLimit);
  }
  fs::path Records() const { return root_ / "records"; }
  // The header line ("<time> <level>: <category>[<id>]") of the first
  // logged message that contains `fragment`; empty when none does.
  std::string HeaderOf(std::string_view fragment) const {
    const std::vector<std::string> lines = daemon_->Lines();
    for (size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].find(fragment) != std::string::npos) return lines[i - 1];
    }
    return {};
  }
  // The daemon's log lines so far that contain `fragment`.
  size_t LinesWith(std::string_view fragment) const {
    const std::vector<std::string> lines = daemon_->Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
  }
  // What the judge's MCP client saw of its evidence server.
  std::string JudgeCalls() const { return judge_->Read("mcp_calls.json"); }
};

// With scope holds advertised, the prepare takes a hold and a scope that
// fits takes the one-shot route; the judge finds the run directory
// owner-only though the daemon runs under umask 000, with the one-shot
// ledger of three ASCII lines; what it cites is certified. The cancel
// releases the hold once and removes the directory. Without holds, a
// manifest that never ends is read for 10 pages and the prepare fails.
class EvidenceHeldRunDaemonTest : public EvidenceRunDaemonTest {
 protected:
  void BeforeDaemonStarts() override { daemon_umask_ = 0; }
  // A scope the server holds as "hold-1" and that fits the one-shot route;
  // its release is answered `release`.
  void ScriptHeldScope(EvidenceAnswer release) {
    ScriptCatalog({.scope_holds = true});
    Script("POST", "evidence-scope/holds", {{200, Manifest({.token = "hold-1", .held = "true"})}});
    Script("GET", "evidence-scope", {{200, Manifest({.token = "hold-1"})}});
    Script("DELETE", "evidence-scope/hold", {std::move(release)});
    Script("GET", "evidence-events", {{200, std::string(kThreeEvents)}});
    Script("GET", "evidence-turns", {{200, std::string(kOutline)}});
    Script("GET", "evidence-calls/summary", {{200, R"({"groups":[]})"}});
  }
};

TEST_F(EvidenceHeldRunDaemonTest, AHeldOneShotRunIsReleasedAtCancelAndAnEndlessManifestFailsThePrepare) {
  ScriptCatalog({.scope_holds = true});
  Script("POST", "evidence-scope/holds", {{200, Manifest({.token = "hold-1", .held = "true"})}});
  Script("GET", "evidence-scope", {{200, Manifest({.token = "hold-1"})}});
  Script("DELETE", "evidence-scope/hold", {{204, ""}});
  Script("GET", "evidence-events", {{200, std::string(kThreeEvents)}});
  ScriptOrientation();
  Script("POST", "evidence-citations", {{200, Certified({"AgentSession-root@2"})}});

  const boost::json::object prepared = Prepare("r1");
  ASSERT_EQ(prepared.at("success"), true) << prepared << "\n" << daemon_->Text();
  EXPECT_EQ(prepared.at("route"), "evidence_one_shot") << prepared;
  EXPECT_EQ(prepared.at("trace_entries"), 3) << prepared;
  EXPECT_EQ(prepared.at("canonical_session_id"), "root-1") << prepared;
  const std::vector<EvidenceRequest> holds = Sent("POST", "evidence-scope/holds");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].target, "/api/sessions/s1/evidence-scope/holds");
  EXPECT_TRUE(std::regex_match(holds[0].body,
                               std::regex(R"(\{"request_id":"[0-9a-f]{32}","continuations":false,"delegates":true,)"
                                          R"("adopted_children":false,"include_plans":true\})")))
      << holds[0].body;
  EXPECT_TRUE(Sent("DELETE", "evidence-scope/hold").empty());
  EXPECT_EQ(testing_support::ModeBits(RunRoot()), 0700u);
  ASSERT_EQ(testing_support::ListNames(RunRoot()).size(), 1u);

  judge_->Scenario({{"copy_tree", boost::json::array{RunRoot().string(), (Records() / "copy").string()}},
                    {"stdout", Envelope(Verdict(R"(["e1"])"))}});
  const boost::json::object question = Question("r1", "q1", 1, 1);
  ASSERT_TRUE(question.contains("assessment") && question.at("assessment").is_object()) << question << "\n"
                                                                                        << daemon_->Text();
  const boost::json::object& assessment = question.at("assessment").as_object();
  EXPECT_EQ(assessment.at("trace_coverage").at("mode"), "one_shot") << assessment;
  EXPECT_EQ(assessment.at("evidence_coverage").at("citations"),
            boost::json::parse(R"([{"ref":"AgentSession-root@2","digest":")" + kDigest + R"("}])"))
      << assessment;
  EXPECT_NE(JudgePrompt().find(R"("ref":"AgentSession-root@3")"), std::string::npos)
      << "the one-shot judge reads the trace in its prompt";

  // What the judge found while it ran.
  const std::vector<std::string> copies = testing_support::ListNames(Records() / "copy");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0], std::regex("drav-eval-[0-9a-f]{16}"))) << copies[0];
  const fs::path copied = Records() / "copy" / copies[0];
  EXPECT_EQ(testing_support::ModeBits(copied), 0700u);
  EXPECT_EQ(testing_support::ListNames(copied), std::vector<std::string>{"q1.ledger.jsonl"});
  EXPECT_EQ(testing_support::ModeBits(copied / "q1.ledger.jsonl"), 0600u);
  const std::string ledger = testing_support::ReadText(copied / "q1.ledger.jsonl");
  EXPECT_TRUE(IsAscii(ledger));
  const std::vector<std::string> lines = LedgerLines(ledger);
  ASSERT_EQ(lines.size(), 3u) << ledger;
  EXPECT_EQ(boost::json::parse(lines[0]).at("kind"), "header");
  const boost::json::value page = boost::json::parse(lines[1]);
  EXPECT_EQ(page.at("kind"), "page");
  EXPECT_EQ(page.at("handle"), "e");
  EXPECT_EQ(page.at("bytes"), prepared.at("trace_chars")) << "the trace the judge saw is the one prepared";
  EXPECT_EQ(boost::json::parse(lines[2]).at("kind"), "footer");

  server_.InvokeClient("CancelEval", {R"({"eval_run_id":"r1"})"});
  ASSERT_TRUE(RunRootEmpties()) << daemon_->Text();
  const std::vector<EvidenceRequest> released = Sent("DELETE", "evidence-scope/hold");
  ASSERT_EQ(released.size(), 1u) << "the release comes before the directory goes";
  EXPECT_EQ(released[0].target, "/api/sessions/s1/evidence-scope/hold");
  EXPECT_EQ(released[0].body, R"({"token":"hold-1"})");
  EXPECT_EQ(Question("r1", "q1", 1, 1).at("error"), "context not cached (prepare missing or expired)");

  // Without holds: every page carries a cursor.
  ScriptCatalog({});
  Script("GET", "evidence-scope", {{200, Manifest({.next_cursor = R"("more")"})}});
  const size_t reads_before = Sent("GET", "evidence-scope").size();
  const boost::json::object endless = Prepare("r2");
  EXPECT_EQ(endless.at("success"), false) << endless;
  EXPECT_EQ(endless.at("error"), "evidence scope preparation failed") << endless;
  EXPECT_EQ(Sent("GET", "evidence-scope").size() - reads_before, 10u);
  EXPECT_EQ(Sent("POST", "evidence-scope/holds").size(), 1u);
  EXPECT_EQ(Sent("DELETE", "evidence-scope/hold").size(), 1u);
  EXPECT_TRUE(RunRootEmpties());
}

// A release the server refuses is a warning naming the run and the status;
// the run directory goes all the same.
TEST_F(EvidenceHeldRunDaemonTest, AReleaseTheServerRefusesIsWarnedWithTheRunAndTheStatus) {
  ScriptHeldScope({500, R"({"code":"internal"})"});
  const boost::json::object prepared = Prepare("r1");
  ASSERT_EQ(prepared.at("success"), true) << prepared << "\n" << daemon_->Text();
  server_.InvokeClient("CancelEval", {R"({"eval_run_id":"r1"})"});
  const std::string warning = "Eval r1: could not release the evidence scope hold: HTTP 500";
  ASSERT_TRUE(daemon_->WaitForLine(warning, testing_support::kDaemonEventLimit)) << daemon_->Text();
  EXPECT_NE(HeaderOf(warning).find(" warn: "), std::string::npos) << daemon_->Text();
  EXPECT_EQ(Sent("DELETE", "evidence-scope/hold").size(), 1u);
  EXPECT_TRUE(RunRootEmpties()) << daemon_->Text();
}

// The daemon's stop gives back every live run, the one whose question it
// cut short too: it tries to release each hold, within the release's limit
// when the server goes quiet, warns of each release that failed, and
// removes each run directory with its run file and token. The start-up
// sweep is only for what a killed daemon leaves.
TEST_F(EvidenceHeldRunDaemonTest, TheStopGivesBackEveryLiveRunThoughTheServerNeverAnswersTheRelease) {
  ScriptHeldScope({.silent = true});
  for (const std::string run_id : {"r1", "r2"}) {
    const boost::json::object prepared = Prepare(run_id);
    ASSERT_EQ(prepared.at("success"), true) << prepared << "\n" << daemon_->Text();
  }
  ASSERT_EQ(testing_support::ListNames(RunRoot()).size(), 2u);
  judge_->Scenario({{"stdout", Envelope(Verdict("[]"))}, {"fork_sleep", true}});
  server_.InvokeClient("RunQuestionV2",
                       {R"({"eval_run_id":"r2","question":{"category":"quality","id":"q1",)"
                        R"("text":"t","prompt":"p"},"index":1,"total":1})"},
                       /*expect_result=*/true);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(Records() / "child.pid"); },
                                         testing_support::kDaemonEventLimit))
      << daemon_->Text();

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon_->Text();
  const std::vector<EvidenceRequest> released = Sent("DELETE", "evidence-scope/hold");
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].body, R"({"token":"hold-1"})");
  EXPECT_EQ(released[1].body, R"({"token":"hold-1"})");
  EXPECT_TRUE(testing_support::ListNames(RunRoot()).empty());
  for (const std::string run_id : {"r1", "r2"}) {
    const std::string warning = "Eval " + run_id + ": could not release the evidence scope hold: ";
    EXPECT_NE(HeaderOf(warning).find(" warn: "), std::string::npos) << daemon_->Text();
  }
  daemon_.reset();
}

// A manifest whose lower bound is over the one-shot budget takes the
// retrieval route without reading a trace. The judge's run file and ledger
// are as the judge's evidence server finds them (the orientation's pages
// "o0" and "o1" seeded, the outline unfinished, the call summary busy). The
// judge reaches that server (the stand-in `drav` beside the daemon, handing
// over to the judge MCP server's stand-in) through the MCP configuration
// with the official MCP client: one read of events served as page "p1",
// one call refused; what the server appended is read back: one tool call
// counted, the handle "o1.1" certified as the turn it stands for. The
// reporting question reconciles two obligations of one turn, one anchored
// at a seeded handle and one at a handle of the server's outline page,
// into one; the finalize's retrospective shows what fits of three cited
// references.
TEST_F(EvidenceRunDaemonTest, ARetrievalRunSeesItsLedgerCertifiesItsObligationsAndExcerptsWhatFits) {
  DRAV_NEEDS(testing_support::JudgeStandInMissing());
  ScriptCatalog({.one_shot_limit_chars = 100, .retrospective_evidence_bytes = 1000});
  Script("GET", "evidence-scope", {{200, Manifest({.cutoff = 65})}});
  Script("GET", "evidence-turns", {{200, std::string(kOutline)}});
  Script("GET", "evidence-calls/summary", {{503, "busy"}});
  Script("POST", "evidence-citations", {{200, Certified({"AgentSession-root#g1t0"})}});
  Script("GET", "evidence-first-view",
         {{200, R"({"state":"built","strategy":"completion","strategy_version":"2","guidance":"Read the plan.",)"
                R"("sections":[{"kind":"events","events":{"source_id":"AgentSession-root","entries":[)"
                R"({"ref":"AgentSession-root@2","revision":2}]}}]})"}});
  server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{200, "{}"}});

  const boost::json::object prepared = Prepare("r1", {"q1", "q2"});
  ASSERT_EQ(prepared.at("success"), true) << prepared << "\n" << daemon_->Text();
  EXPECT_EQ(prepared.at("route"), "evidence_retrieval") << prepared;
  EXPECT_EQ(prepared.at("trace_entries"), 0) << prepared;
  EXPECT_TRUE(Sent("GET", "evidence-events").empty()) << "65 revisions cannot fit in 100 characters";
  const std::vector<std::string> runs = testing_support::ListNames(RunRoot());
  ASSERT_EQ(runs.size(), 1u);
  const fs::path run_directory = RunRoot() / runs[0];

  Script("GET", "evidence-events", {{200, std::string(kThreeEvents)}});
  judge_->Scenario(
      {{"record_run_file", true},
       {"mcp_calls", boost::json::parse(R"([{"name":"read_events","arguments":{"ref":"AgentSession-root@1-3"}},)"
                                        R"({"name":"read_body","arguments":{}}])")},
       {"copy_tree", boost::json::array{RunRoot().string(), (Records() / "copy").string()}},
       {"stdout", Envelope(Verdict(R"(["o1.1"])"))}});
  const boost::json::object first = Question("r1", "q1", 1, 2);
  ASSERT_TRUE(first.contains("assessment") && first.at("assessment").is_object()) << first << "\n" << daemon_->Text();
  const boost::json::object& assessment = first.at("assessment").as_object();
  EXPECT_EQ(assessment.at("tools_used"), 1) << assessment;
  EXPECT_EQ(assessment.at("evidence_coverage").at("citations"),
            boost::json::parse(R"([{"ref":"AgentSession-root#g1t0","digest":")" + kDigest + R"("}])"))
      << assessment;
  std::vector<std::vector<std::string>> batches = CertifiedBatches(Sent("POST", "evidence-citations"));
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"AgentSession-root#g1t0"});

  // The judge's evidence server: started as the configured `drav`, it
  // offered the eight tools, read its page with the run file's token and
  // refused the read of a body without a reference.
  EXPECT_EQ(drav_->Argv(), (std::vector<std::string>{"mcp", "judge", "--session", "s1", "--run",
                                                     (run_directory / "q1.run.json").string()}));
  const boost::json::value calls = boost::json::parse(JudgeCalls());
  EXPECT_EQ(calls.at("tools"),
            boost::json::parse(R"(["list_sources","list_turns","read_events","read_body",)"
                               R"("list_calls","summarize_calls","list_authorizations","open_page"])"))
      << calls;
  EXPECT_EQ(calls.at("results").at(0).at("is_error"), false) << calls;
  EXPECT_NE(calls.at("results").at(0).at("text").as_string().find(R"({"cite":"p1.2","revision":2,)"), std::string::npos)
      << calls;
  EXPECT_EQ(calls.at("results").at(1).at("is_error"), true) << calls;
  const std::vector<EvidenceRequest> judge_reads = Sent("GET", "evidence-events");
  ASSERT_EQ(judge_reads.size(), 1u);
  EXPECT_EQ(judge_reads[0].target,
            "/api/sessions/s1/evidence-events?token=tok-1&ref=AgentSession-root%401-3&budget_bytes=16384");

  // The run file, while the judge ran, and gone once it returned.
  const boost::json::object seen = boost::json::parse(judge_->Read("run_file.json")).as_object();
  EXPECT_EQ(seen.at("path").as_string(), (run_directory / "q1.run.json").string());
  EXPECT_EQ(seen.at("mode"), "600");
  const std::string run_file(seen.at("text").as_string());
  EXPECT_TRUE(run_file.starts_with(R"({"version":1,"eval_run_id":"r1",)")) << run_file;
  EXPECT_NE(run_file.find(R"("seeded_pages":[{"kind":"page")"), std::string::npos) << run_file;
  EXPECT_FALSE(fs::exists(run_directory / "q1.run.json"));
  EXPECT_TRUE(fs::exists(run_directory / "q1.ledger.jsonl"));

  // The ledger as the judge left it.
  const fs::path copied = Records() / "copy" / run_directory.filename();
  EXPECT_EQ(testing_support::ModeBits(copied), 0700u);
  EXPECT_EQ(testing_support::ModeBits(copied / "q1.ledger.jsonl"), 0600u);
  const std::string ledger = testing_support::ReadText(copied / "q1.ledger.jsonl");
  EXPECT_TRUE(IsAscii(ledger));
  const std::vector<std::string> lines = LedgerLines(ledger);
  ASSERT_EQ(lines.size(), 7u) << ledger;
  std::vector<std::string> records;
  for (const std::string& line : lines) {
    const boost::json::object record = boost::json::parse(line).as_object();
    std::string text(record.at("kind").as_string());
    if (record.contains("handle")) text += " " + std::string(record.at("handle").as_string());
    if (record.contains("outcome")) text += " " + std::string(record.at("outcome").as_string());
    records.push_back(std::move(text));
  }
  EXPECT_EQ(records, (std::vector<std::string>{"header", "page o0", "page o1", "page p1", "call ok",
                                               "call not_executed", "footer"}));
  EXPECT_EQ(boost::json::parse(lines[1]).at("tool"), "list_sources");
  const boost::json::value served = boost::json::parse(lines[3]);
  EXPECT_EQ(served.at("tool"), "read_events");
  EXPECT_EQ(served.at("args"), boost::json::parse(R"({"ref":"AgentSession-root@1-3"})"));
  EXPECT_EQ(served.at("revisions"), boost::json::parse(R"([["AgentSession-root",1,3]])")) << served;
  EXPECT_EQ(served.at("cites"), boost::json::parse(R"({"p1.1":"AgentSession-root@1","p1.2":"AgentSession-root@2",)"
                                                   R"("p1.3":"AgentSession-root@3"})"))
      << served;
  EXPECT_EQ(served.at("bytes"), calls.at("results").at(0).at("text").as_string().size());
  const boost::json::value footer = boost::json::parse(lines[6]);
  EXPECT_EQ(footer.at("tool_calls"), 1) << footer;
  EXPECT_EQ(footer.at("delivered_bytes"), served.at("bytes")) << footer;
  const boost::json::value outline = boost::json::parse(lines[2]);
  EXPECT_EQ(outline.at("tool"), "list_turns");
  EXPECT_EQ(outline.at("cites").at("o1.1"), "AgentSession-root#g1t0") << outline;
  const std::string prompt = JudgePrompt();
  EXPECT_NE(prompt.find("The call summary is unavailable (the index is busy)"), std::string::npos) << prompt;

  // The reporting question: two obligations anchored at two handles of one
  // turn, their titles apart only in white space, one verified, one claimed;
  // the judge listed the turns first, as the server's page "p1".
  judge_->Scenario(
      {{"record_run_file", true},
       {"mcp_calls", boost::json::parse(R"([{"name":"list_turns","arguments":{"source":"AgentSession-root"}}])")},
       {"stdout",
        Envelope(R"({"category":"completion","question_id":"q2","outcome":"assessed","score":3,"verdict":"warn",)"
                 R"("finding":"Half done.","evidence":null,"recommendation":null,"retain_fact":null,"obligations":[)"
                 R"({"title":" Add  tests","origin":"request","status":"verified","anchor":"o1.1","citations":[]},)"
                 R"({"title":"Add\ttests","origin":"request","status":"claimed","anchor":"p1.1","citations":[]}],)"
                 R"("citations":[]})")}});
  const boost::json::object second = Question("r1", "q2", 2, 2);
  ASSERT_TRUE(second.contains("assessment") && second.at("assessment").is_object()) << second << "\n"
                                                                                    << daemon_->Text();
  const boost::json::value& obligations = second.at("assessment").at("obligations");
  ASSERT_TRUE(obligations.is_array()) << second;
  ASSERT_EQ(obligations.as_array().size(), 1u) << second;
  const boost::json::value& obligation = obligations.as_array()[0];
  EXPECT_EQ(obligation.at("id"), "ob:8510edc9e8015184") << obligation;
  EXPECT_EQ(obligation.at("status"), "unverified") << obligation;
  EXPECT_EQ(obligation.at("anchor").at("ref"), "AgentSession-root#g1t0") << obligation;
  batches = CertifiedBatches(Sent("POST", "evidence-citations"));
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1], std::vector<std::string>{"AgentSession-root#g1t0"});
  EXPECT_EQ(Sent("GET", "evidence-first-view").size(), 1u);
  const boost::json::value outlined = boost::json::parse(JudgeCalls());
  EXPECT_NE(outlined.at("results").at(0).at("text").as_string().find(
                R"({"cite":"p1.1","turn_ref":"AgentSession-root#g1t0",)"),
            std::string::npos)
      << outlined;

  // The finalize: three cited references, a retrospective budget of 1000
  // bytes; the first excerpt takes 522, the second 622.
  const size_t events_read = Sent("GET", "evidence-events").size();
  Script("GET", "evidence-events",
         {{200, R"({"entries":[{"kind":"assistant_text","ref":"AgentSession-root@1","text":")" + std::string(500, 'a') +
                    R"("}]})"},
          {200, R"({"entries":[{"kind":"assistant_text","ref":"AgentSession-root@2","text":")" + std::string(600, 'b') +
                    R"("}]})"}});
  judge_->Scenario(
      {{"stdout", Envelope(R"({"overall":"Solid.","strengths":["tests"],"issues":[],"suggestions":[]})")}});
  boost::json::object cited = assessment;
  cited["evidence_coverage"].as_object()["citations"] = boost::json::parse(
      R"([{"ref":"AgentSession-root@1","digest":")" + kDigest + R"("},{"ref":"AgentSession-root@2","digest":")" +
      kDigest + R"("},{"ref":"AgentSession-root@3","digest":")" + kDigest + R"("}])");
  const boost::json::object finalize{{"eval_run_id", "r1"},
                                     {"assessments", boost::json::array{cited}},
                                     {"failures", boost::json::array{}},
                                     {"model", "opus"}};
  const boost::json::object finalized = Ask("FinalizeEvalV2", boost::json::serialize(finalize));
  EXPECT_EQ(finalized.at("success"), true) << finalized << "\n" << daemon_->Text();
  const std::string retrospective = JudgePrompt();
  EXPECT_NE(retrospective.find("Cited evidence (1 of 3 shown; 2 omitted for space):\nAgentSession-root@1: " +
                               std::string(500, 'a') + "\n"),
            std::string::npos)
      << retrospective;
  std::vector<std::string> excerpts;
  const std::vector<EvidenceRequest> reads = Sent("GET", "evidence-events");
  for (size_t i = events_read; i < reads.size(); ++i) excerpts.push_back(reads[i].query);
  EXPECT_EQ(excerpts, (std::vector<std::string>{"token=tok-1&ref=AgentSession-root%401",
                                                "token=tok-1&ref=AgentSession-root%402"}))
      << "the third reference is never read";
  const auto uploads = server_.eval_routes().Requests("POST", "/api/sessions/s1/evals/v4");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find(R"("coverage_policy_version":"coverage-v2")"), std::string::npos);
  EXPECT_TRUE(RunRootEmpties()) << "the finished run's directory goes";
}

// A deferred body that is not text sends the run to the retrieval route.
// The judge reads the 65 events through its evidence server and cites
// them: they are certified in batches of 64 and 1, and the scope lost at
// the second ends the question as moved.
TEST_F(EvidenceRunDaemonTest, CitationsGoInBatchesAndAScopeLostAtTheSecondEndsTheQuestion) {
  DRAV_NEEDS(testing_support::JudgeStandInMissing());
  ScriptCatalog({});
  Script("GET", "evidence-scope", {{200, Manifest({.cutoff = 65})}});
  std::string events = R"({"source_id":"AgentSession-root","entries":[)";
  for (int revision = 1; revision <= 65; ++revision) {
    if (revision > 1) events += ',';
    events += R"({"revision":)" + std::to_string(revision) + R"(,"ref":"AgentSession-root@)" +
              std::to_string(revision) + R"(","kind":"assistant_text","text":"t"})";
  }
  Script("GET", "evidence-events",
         {{200, R"({"entries":[{"revision":1,"ref":"AgentSession-root@1","kind":"assistant_text",)"
                R"("text_body":{"ref":"AgentSession-root@1","field":"text"}}]})"},
          {200, events + "]}"}});
  Script("GET", "evidence-body", {{200, R"({"encoding":"base64","content":"AA=="})"}});
  ScriptOrientation();

  const boost::json::object prepared = Prepare("r1");
  ASSERT_EQ(prepared.at("success"), true) << prepared << "\n" << daemon_->Text();
  EXPECT_EQ(prepared.at("route"), "evidence_retrieval") << prepared;
  EXPECT_EQ(Sent("GET", "evidence-body").size(), 1u);

  std::vector<std::string> refs;
  boost::json::array citations;
  for (int revision = 1; revision <= 65; ++revision) {
    refs.push_back("AgentSession-root@" + std::to_string(revision));
    citations.push_back(boost::json::string(refs.back()));
  }
  Script("POST", "evidence-citations",
         {{200, Certified(std::vector<std::string>(refs.begin(), refs.begin() + 64))},
          {409, R"({"code":"scope_moved"})"}});
  judge_->Scenario(
      {{"record_run_file", true},
       {"mcp_calls", boost::json::parse(R"([{"name":"read_events","arguments":{"ref":"AgentSession-root@1-65"}}])")},
       {"stdout", Envelope(Verdict(boost::json::serialize(citations)))}});
  const boost::json::object question = Question("r1", "q1", 1, 1);
  EXPECT_EQ(question.at("run_failure"), "scope_moved") << question << "\n" << daemon_->Text();
  EXPECT_EQ(question.at("error"), "evidence scope moved") << question;
  EXPECT_TRUE(question.at("assessment").is_null()) << question;
  EXPECT_TRUE(question.at("failure").is_null()) << question;
  const std::vector<EvidenceRequest> certifications = Sent("POST", "evidence-citations");
  const std::vector<std::vector<std::string>> batches = CertifiedBatches(certifications);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(certifications[1].target, "/api/sessions/s1/evidence-citations");
  EXPECT_EQ(batches[0], std::vector<std::string>(refs.begin(), refs.begin() + 64));
  EXPECT_EQ(batches[1], std::vector<std::string>{refs[64]});

  const boost::json::object seen = boost::json::parse(judge_->Read("run_file.json")).as_object();
  const std::string run_file(seen.at("text").as_string());
  EXPECT_TRUE(run_file.starts_with(R"({"version":1,"eval_run_id":)")) << run_file;
  EXPECT_NE(run_file.find(R"("seeded_pages":[{"kind":"page")"), std::string::npos) << run_file;
  EXPECT_FALSE(fs::exists(std::string(seen.at("path").as_string())));
  // A moved scope ends the run: its directory goes and its commands find
  // nothing.
  EXPECT_TRUE(RunRootEmpties()) << daemon_->Text();
  EXPECT_EQ(Question("r1", "q1", 1, 1).at("error"), "context not cached (prepare missing or expired)");
}

// A judge reads its prompt on standard input, never in its arguments (which
// every local user can read, and which the kernel caps at 128 KiB each):
// the one-shot judge of an 800,000-character trace, and the retrieval judge
// and the retrospective of a run whose repository memories are 140,000
// characters long.
TEST_F(EvidenceRunDaemonTest, EveryJudgeReadsItsPromptOnStandardInputHoweverLong) {
  constexpr size_t kTraceChars = 800000;
  const auto held_in_arguments = [&](std::string_view marker) {
    const std::vector<std::string> args = judge_->Argv();
    const auto flag = std::find(args.begin(), args.end(), "-p");
    EXPECT_TRUE(flag != args.end() && flag + 1 != args.end() && *(flag + 1) == "--session-id")
        << "nothing stands after -p";
    return std::any_of(args.begin(), args.end(), [&](const std::string& arg) { return arg.find(marker) != arg.npos; });
  };

  // The trace as the one-shot route writes it: one entry whose text is the
  // marker and padding.
  const std::string head = R"([{"source":"AgentSession-root","entries":[{"ref":"AgentSession-root@1","cite":"e0",)"
                           R"("kind":"assistant_text","type":"text","text":")";
  const std::string tail = R"("}]}])";
  const std::string marker = "trace-marker ";
  const std::string text = marker + std::string(kTraceChars - head.size() - tail.size() - marker.size(), 'a');
  ScriptOneEntry(text, kTraceChars);
  Script("POST", "evidence-citations", {{200, Certified({"AgentSession-root@1"})}});
  const boost::json::object one_shot = Prepare("r1");
  ASSERT_EQ(one_shot.at("success"), true) << one_shot << "\n" << daemon_->Text();
  EXPECT_EQ(one_shot.at("route"), "evidence_one_shot") << one_shot;
  EXPECT_EQ(one_shot.at("trace_chars"), kTraceChars) << one_shot;
  judge_->Scenario({{"stdout", Envelope(Verdict(R"(["e0"])"))}});
  const boost::json::object judged = Question("r1", "q1", 1, 1);
  ASSERT_TRUE(judged.contains("assessment") && judged.at("assessment").is_object()) << judged << "\n"
                                                                                    << daemon_->Text();
  EXPECT_NE(JudgePrompt().find(head + text + tail), std::string::npos);
  EXPECT_FALSE(held_in_arguments(marker));
  server_.InvokeClient("CancelEval", {R"({"eval_run_id":"r1"})"});
  ASSERT_TRUE(RunRootEmpties()) << daemon_->Text();

  // A retrieval run whose repository memories are long.
  const std::string memories = "memory-marker " + std::string(140000, 'm');
  server_.eval_routes().Script("GET", "/api/repos/eval-memories",
                               {{200, boost::json::serialize(boost::json::object{{"memories", memories}})}});
  server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{200, "{}"}});
  ScriptCatalog({.one_shot_limit_chars = 100});
  Script("GET", "evidence-scope", {{200, Manifest({.cutoff = 65})}});
  const boost::json::object retrieval = Prepare("r2");
  ASSERT_EQ(retrieval.at("success"), true) << retrieval << "\n" << daemon_->Text();
  EXPECT_EQ(retrieval.at("route"), "evidence_retrieval") << retrieval;
  judge_->Scenario({{"stdout", Envelope(Verdict("[]"))}});
  const boost::json::object read = Question("r2", "q1", 1, 1);
  ASSERT_TRUE(read.contains("assessment") && read.at("assessment").is_object()) << read << "\n" << daemon_->Text();
  EXPECT_NE(JudgePrompt().find(memories), std::string::npos);
  EXPECT_FALSE(held_in_arguments("memory-marker"));

  judge_->Scenario(
      {{"stdout", Envelope(R"({"overall":"Solid.","strengths":["tests"],"issues":[],"suggestions":[]})")}});
  const boost::json::object finalize{{"eval_run_id", "r2"},
                                     {"assessments", boost::json::array{read.at("assessment")}},
                                     {"failures", boost::json::array{}},
                                     {"model", "opus"}};
  const boost::json::object finalized = Ask("FinalizeEvalV2", boost::json::serialize(finalize));
  EXPECT_EQ(finalized.at("success"), true) << finalized << "\n" << daemon_->Text();
  EXPECT_NE(JudgePrompt().find(memories), std::string::npos) << "the retrospective's prompt";
  EXPECT_FALSE(held_in_arguments("memory-marker"));
  const auto uploads = server_.eval_routes().Requests("POST", "/api/sessions/s1/evals/v4");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find(R"("overall":"Solid.")"), std::string::npos) << uploads[0].body;
}

// A judge that did not take its whole prompt answered something else: one
// that never reads it, closes its standard input at once, or reads 4 KB of
// it fails the question with that cause, whatever verdict it prints.
TEST_F(EvidenceRunDaemonTest, AJudgeThatDidNotTakeItsWholePromptFailsTheQuestion) {
  constexpr size_t kTraceChars = 800000;
  const std::string text(kTraceChars - 200, 'a');
  const std::pair<std::string, boost::json::value> cases[] = {
      {"never reads it", false}, {"closes its input at once", "close"}, {"reads 4 KB of it", 4096}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [name, stdin_use] = cases[i];
    SCOPED_TRACE(name);
    ScriptOneEntry(text, kTraceChars);
    const std::string run = "r" + std::to_string(i + 1);
    const boost::json::object prepared = Prepare(run);
    ASSERT_EQ(prepared.at("route"), "evidence_one_shot") << prepared << "\n" << daemon_->Text();
    judge_->Scenario({{"stdout", Envelope(Verdict("[]"))}, {"stdin", stdin_use}});
    const boost::json::object reply = Question(run, "q1", 1, 1);
    EXPECT_FALSE(reply.contains("assessment") && reply.at("assessment").is_object()) << reply;
    ASSERT_TRUE(reply.contains("failure") && reply.at("failure").is_object()) << reply << "\n" << daemon_->Text();
    EXPECT_EQ(reply.at("failure").at("code"), "chat_error") << reply;
    EXPECT_EQ(reply.at("error"), "judge did not produce a verdict: judge could not be given its prompt: Broken pipe")
        << reply;
    server_.InvokeClient("CancelEval", {boost::json::serialize(boost::json::object{{"eval_run_id", run}})});
    ASSERT_TRUE(RunRootEmpties()) << daemon_->Text();
  }
}

// An advertisement with a negative budget is refused before anything is
// asked of the scope or made on disk, with one warning naming the member.
TEST_F(EvidenceRunDaemonTest, AnAdvertisementWithANegativeBudgetIsRefusedNamingIt) {
  Script("GET", "evidence-scope", {{200, Manifest({})}});
  struct Case {
    AdvertisementShape shape;
    std::string member;
  };
  const Case cases[] = {{{.page_budget_bytes = -5}, "page_budget_bytes"},
                        {{.retrospective_evidence_bytes = -1}, "retrospective_evidence_bytes"}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    ScriptCatalog(c.shape);
    const std::string run_id = "neg" + std::to_string(++run);
    const boost::json::object prepared = Prepare(run_id);
    EXPECT_EQ(prepared.at("success"), false) << prepared;
    const std::string warning =
        "Eval " + run_id + " failed on session s1: the evidence advertisement's " + c.member + " is negative";
    ASSERT_TRUE(daemon_->WaitForLine(warning, testing_support::kDaemonEventLimit)) << daemon_->Text();
    EXPECT_NE(HeaderOf(warning).find(" warn: "), std::string::npos) << daemon_->Text();
    EXPECT_EQ(LinesWith("evidence advertisement's"), static_cast<size_t>(run)) << daemon_->Text();
    EXPECT_TRUE(server_.evidence().Requests().empty());
    EXPECT_TRUE(testing_support::ListNames(RunRoot()).empty());
  }
}

// The run root the daemon finds at start: only owner-only run directories
// last written a day or more ago go, never another mode, a younger one or a
// link (nor what it points to); at most 32 go at a start.
class EvidenceSweepDaemonTest : public EvidenceRunDaemonTest {
 protected:
  void BeforeDaemonStarts() override {
    fs::create_directories(RunRoot());
    fs::permissions(RunRoot(), fs::perms::owner_all);
    fs::create_directories(root_ / "elsewhere");
    fs::permissions(root_ / "elsewhere", fs::perms::owner_all);
    Aged(root_ / "elsewhere", 25h);
    Plant("drav-eval-0000000000000001", fs::perms::owner_all, 48h);
    Plant("drav-eval-0000000000000002",
          fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
              fs::perms::others_exec,
          48h);
    Plant("drav-eval-0000000000000003", fs::perms::owner_all, 23h);
    fs::create_directory_symlink(root_ / "elsewhere", RunRoot() / "drav-eval-0000000000000004");
  }

  void Plant(const std::string& name, fs::perms mode, std::chrono::hours age) const {
    const fs::path directory = RunRoot() / name;
    fs::create_directory(directory);
    std::ofstream(directory / "q1.ledger.jsonl") << "{}\n";
    fs::permissions(directory, mode);
    Aged(directory, age);
  }
  static void Aged(const fs::path& path, std::chrono::hours age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  std::vector<std::string> Names() const { return testing_support::ListNames(RunRoot()); }
};

TEST_F(EvidenceSweepDaemonTest, StaleOwnerOnlyRunDirectoriesGoAtStartAtMost32AtATime) {
  EXPECT_EQ(Names(), (std::vector<std::string>{"drav-eval-0000000000000002", "drav-eval-0000000000000003",
                                               "drav-eval-0000000000000004"}))
      << daemon_->Text();
  EXPECT_TRUE(fs::exists(root_ / "elsewhere"));
  EXPECT_EQ(testing_support::ModeBits(RunRoot()), 0700u);

  StopDaemon();
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "drav-eval-%016x", 0x100 + i);
    Plant(name, fs::perms::owner_all, 48h);
  }
  StartDaemon();
  EXPECT_EQ(Names().size(), 3u + 8u);
  StopDaemon();
  StartDaemon();
  EXPECT_EQ(Names().size(), 3u);
}

}  // namespace
}  // namespace drav
