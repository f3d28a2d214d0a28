// The evaluation runner through the built daemon and the loopback test
// server: the server's evaluation commands and the daemon's replies.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/daemon/eval/eval_daemon_test.h"
#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/judge_stand_in.h"
#include "tests/support/process_test_util.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_dependencies.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// The session that a test disables over the control socket. It differs from the "s1" of the other
// runs, so requests and events of the two can be told apart.
constexpr std::string_view kDisabledSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A catalog without an `evidence_retrieval` section, which is what sends a prepare down the legacy
// route. `needs_tools` decides whether its one question q1 is judged with the session tools or
// with the trace in its prompt.
std::string LegacyCatalog(bool needs_tools = false) {
  return R"({"retrospective_prompt":"Retro {SESSION_META} {VERDICTS_JSON}","retrospective_prompt_version":"r7",)"
         R"("questions":[{"category":"testing","id":"q1","title":"Tests","question_text":"Were tests run?",)"
         R"("prompt":"Judge {TRACE_JSON}","prompt_version":"p1","needs_tools":)" +
         std::string(needs_tools ? "true" : "false") + "}]}";
}

// A session's legacy context: one user entry saying "hi" and then `padding`.
std::string LegacyContext(std::string_view session, std::string_view padding = "") {
  // The padding goes into the JSON string as it is, so it must hold nothing that needs escaping.
  // One plain character then adds exactly one byte to the body, which the token budget test uses
  // to reach a chosen size.
  return R"({"session_id":")" + std::string(session) +
         R"(","session_chain":[],"trace":[{"kind":"user","timestamp":"2026-01-01T00:00:00Z","text":"hi)" +
         std::string(padding) +
         R"("}],)"
         R"("compaction":{"threshold_bytes":0,"entries":1,"tool_results_total":3,"tool_results_truncated":1,)"
         R"("bytes_saved":7}})";
}

// A Claude Code result envelope around `answer`.
std::string JudgeEnvelope(std::string_view answer, int turns = 1) {
  // The daemon reports the tools a judge used as one less than `turns`: an envelope with 7 turns
  // gives a `tools_used` of 6. The token counts come back as the question's usage, 10 for input.
  return boost::json::serialize(
      boost::json::object{{"type", "result"},
                          {"subtype", "success"},
                          {"is_error", false},
                          {"result", answer},
                          {"num_turns", turns},
                          {"modelUsage", {{"opus", {{"inputTokens", 10}, {"outputTokens", 5}}}}}});
}

// The limit picks the route for the scripted three-entry trace: with 10 the trace is too long and
// the run becomes `evidence_retrieval`, with 100000 it fits and becomes `evidence_one_shot`.
// Question q-b carries the audit strategy, whose first view the daemon fetches from the server
// before it judges.
std::string EvidenceCatalog(int32_t one_shot_limit_chars) {
  return R"({"retrospective_prompt":"Retrospective {SESSION_META}","retrospective_prompt_version":"rv1",)"
         R"("questions":[{"category":"quality","id":"q-a","title":"Quality","question_text":"Tested?",)"
         R"("prompt":"Judge {CATEGORY}/{QUESTION_ID} of {SESSION_ID}: {TRACE_JSON}","prompt_version":"p1",)"
         R"("needs_tools":false},)"
         R"({"category":"quality","id":"q-b","title":"Audit","question_text":"Audited?",)"
         R"("prompt":"Judge {CATEGORY}/{QUESTION_ID}: {TRACE_JSON}","prompt_version":"p1","needs_tools":false,)"
         R"("strategy":"audit"}],)"
         R"("evidence_retrieval":{"max_tool_calls":20,"judge_byte_budget_bytes":400000,"page_budget_bytes":16384,)"
         R"("one_shot_limit_chars":)" +
         std::to_string(one_shot_limit_chars) +
         R"(,"retrospective_evidence_bytes":4000,"coverage_policy_version":"coverage-v2"}})";
}

// `citations` is JSON text, not a plain value: pass "[]" for none or an array of quoted names. The
// score of 4 agrees with the verdict "pass", so the daemon has nothing to correct in it.
std::string EvidenceVerdict(std::string_view question_id, std::string_view citations) {
  return R"({"category":"quality","question_id":")" + std::string(question_id) +
         R"(","outcome":"assessed","score":4,"verdict":"pass","finding":"Tests ran.","evidence":null,)"
         R"("recommendation":null,"retain_fact":null,"citations":)" +
         std::string(citations) + "}";
}

std::string ArgAfter(const std::vector<std::string>& args, std::string_view name) {
  const auto found = std::find(args.begin(), args.end(), name);
  return found == args.end() || found + 1 == args.end() ? std::string("<none>") : *(found + 1);
}

// The permission bits in octal without a leading zero, so an owner-only file reads "600" and an
// owner-only directory "700". The mask drops the file type bits and keeps set-id and sticky bits,
// which would show up as a fourth digit. A path that cannot be examined reads "missing", which
// matches no mode.
std::string Mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%o", st.st_mode & 07777);
  return text;
}

class EvalRunnerDaemonTest : public EvalDaemonTest {
 protected:
  // A session's scope as the evidence routes answer it: one root source of
  // three entries.
  void ScriptEvidenceScope() {
    // The cutoff of 3 agrees with the three entries scripted below. Two values return in later
    // checks: "root-1" is the canonical session a prepare answers, and "tok-1" must reach the
    // result's upload but no log line.
    server_.evidence().Script(
        "GET", "evidence-scope",
        {{200, R"({"scope_version":"v1","root_session_id":"root-1","complete":true,"incomplete_reasons":[],)"
               R"("sources":[{"source_id":"AgentSession-root","kind":"root","session_id":"s1","first_revision":1,)"
               R"("revision_cutoff":3,"turn_count":1,"availability":"available"}],"next_cursor":null,)"
               R"("token":"tok-1","issued_at":null,"expires_at":null,"held":null})"}});
    // Three entries, so a one-shot prepare answers `trace_entries` 3. Their references end in the
    // revision, and the citation that the one-shot test certifies is the second of them,
    // AgentSession-root@2.
    server_.evidence().Script(
        "GET", "evidence-events",
        {{200, R"({"entries":[{"revision":1,"ref":"AgentSession-root@1","kind":"user_message","event_type":"user",)"
               R"("text":"hi"},{"revision":2,"ref":"AgentSession-root@2","kind":"assistant_text",)"
               R"("event_type":"text","text":"done"},{"revision":3,"ref":"AgentSession-root@3",)"
               R"("kind":"assistant_text","event_type":"text","text":"bye"}]})"}});
    server_.evidence().Script(
        "GET", "evidence-turns",
        {{200, R"({"source_id":"AgentSession-root","turns":[{"turn_ref":"AgentSession-root#g1t0","index":0}]})"}});
    server_.evidence().Script("GET", "evidence-calls/summary", {{200, R"({"groups":[]})"}});
  }

  // The progress event `name` the daemon sent for `run`, as sent.
  std::vector<boost::json::object> EventsOf(std::string_view run, std::string_view name = "") const {
    // Builds the list anew from the server's records at each call, so a caller can poll it. An
    // empty `name` takes all of the run's events. A message without arguments, without an object
    // as its first one, or without a string run id is skipped, since reading the id from it would
    // throw or abort.
    std::vector<boost::json::object> events;
    for (const auto& m : server_.Records().messages) {
      if (!m.message.target.starts_with("Eval") || m.message.arguments.empty()) continue;
      if (!name.empty() && m.message.target != name) continue;
      boost::json::value argument = boost::json::parse(m.message.arguments[0]);
      if (!argument.is_object() || !argument.as_object().contains("eval_run_id")) continue;
      const boost::json::value& id = argument.at("eval_run_id");
      if (!id.is_string() || id.as_string() != run) continue;
      boost::json::object event = argument.as_object();
      // The payload does not name its event, so the message's target is added under a key of its
      // own; EventNames reads it back from there.
      event["event"] = m.message.target;
      events.push_back(std::move(event));
    }
    return events;
  }
  // Waits for the event `name` of `run`; answers it (an empty object when
  // none came).
  boost::json::object WaitForEvent(std::string_view run, std::string_view name) const {
    // An event may arrive after the reply to the command that caused it, so tests poll here and
    // don't look once. Of several events with the same name the earliest is returned. After a
    // timeout the caller's at() on the empty object throws, which ends the test as a failure.
    const bool seen =
        testing_support::WaitUntil([&] { return !EventsOf(run, name).empty(); }, testing_support::kDaemonEventLimit);
    EXPECT_TRUE(seen) << run << " " << name << "\n" << daemon_->Text();
    return seen ? EventsOf(run, name).front() : boost::json::object{};
  }
  // Doesn't wait: call it once the run's last expected event has been seen, or the list may still
  // be growing.
  std::vector<std::string> EventNames(std::string_view run) const {
    std::vector<std::string> names;
    for (const boost::json::object& event : EventsOf(run)) names.emplace_back(event.at("event").as_string());
    return names;
  }

  // Starts the daemon again, as the fixture does, with `extra` in its
  // environment.
  void RestartDaemon(const std::map<std::string, std::optional<std::string>>& extra) {
    // The old process has to be gone before the new one starts, because both use the same name,
    // socket and directories. `extra` is applied last and so wins over the fixture's environment.
    // A failed ASSERT in here returns from this helper alone, and the calling test goes on.
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon_->Text();
    testing_support::DaemonProcessOptions options = DaemonOptions(extra);
    daemon_ = std::make_unique<testing_support::DaemonProcess>(std::move(options));
    ASSERT_TRUE(daemon_->WaitForLine("Connected and registered as 'evals'", testing_support::kDaemonConnectLimit))
        << daemon_->Text();
    // The fake vendor acts its scenario out for the start-up's version
    // probes too, which run beside the start-up: they are over first.
    ASSERT_TRUE(daemon_->WaitForLine("startup phase: vendors probed", testing_support::kDaemonEventLimit))
        << daemon_->Text();
  }

  // The daemon's one evaluation run root.
  fs::path RunRoot() const {
    // Searches the scratch directory by name and so doesn't depend on where the daemon puts its
    // run root; it hides the base class's fixed path. Without a match it returns a path that does
    // not exist, which RunDirectories lists as empty.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_directory() && entry.path().filename() == "eval-runs") return entry.path();
    }
    return root_ / "no-eval-runs";
  }
  std::vector<fs::path> RunDirectories() const {
    std::vector<fs::path> directories;
    // With an error code the iterator of a root that cannot be opened is simply at its end. An
    // empty answer therefore means either no run directory or no run root at all.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(RunRoot(), error)) directories.push_back(entry.path());
    return directories;
  }

  // `questions` is the text of a JSON array and goes in unquoted; the other values are put between
  // quotes without escaping, so they must be plain. The chain flag is off, so the prepare is for
  // the one session.
  std::string Prepare(std::string_view run, std::string_view session, std::string_view model,
                      std::string_view questions) {
    return R"({"eval_run_id":")" + std::string(run) + R"(","session_id":")" + std::string(session) + R"(","model":")" +
           std::string(model) + R"(","chain":false,"questions":)" + std::string(questions) + "}";
  }
  // Sends the question as number 1 of 1. The number matters on the evidence route: the run's files
  // are named after it, as in q1.run.json for a question whose id is q-a.
  static std::string Question(std::string_view run, std::string_view category, std::string_view id) {
    return R"({"eval_run_id":")" + std::string(run) + R"(","question":{"category":")" + std::string(category) +
           R"(","id":")" + std::string(id) + R"(","text":"t","prompt":"p"},"index":1,"total":1})";
  }
  // Takes the assessments as the daemon's own replies gave them, so a test hands them back
  // unchanged. Both arrays may be empty.
  static std::string FinalizeV2(std::string_view run, const boost::json::array& assessments,
                                const boost::json::array& failures) {
    return boost::json::serialize(boost::json::object{
        {"eval_run_id", run}, {"assessments", assessments}, {"failures", failures}, {"model", "opus"}});
  }
};

// Commands of a run nobody prepared find nothing; a cancel only notes it;
// a prepare while a control client holds the fence is refused.
TEST_F(EvalRunnerDaemonTest, CommandsOfAnUnpreparedRunAndAPrepareUnderTheFenceAreRefused) {
  // The run was never prepared, so the failure can take its category and question id from the
  // request alone; comparing the serialized text also pins the order of the keys and that there
  // are no others.
  const boost::json::object question = Ask(
      "RunQuestionV2",
      R"({"eval_run_id":"r1","question":{"category":"design","id":"q7","text":"t","prompt":"p"},"index":1,"total":2})");
  EXPECT_EQ(boost::json::serialize(question.at("failure")),
            R"({"category":"design","question_id":"q7","code":"chat_error"})");
  EXPECT_EQ(question.at("error"), "context not cached (prepare missing or expired)");
  EXPECT_EQ(Ask("FinalizeEval", R"({"eval_run_id":"r1","verdicts":[],"model":"m"})").at("error"), "context not cached");
  EXPECT_EQ(Ask("FinalizeEvalV2", R"({"eval_run_id":"r1"})").at("error"), "context not cached");

  // A cancel is sent without expecting a result, so the daemon's log line is the sign that it was
  // handled, even for a run id it does not know.
  server_.InvokeClient("CancelEval", {R"({"eval_run_id":"r9"})"});
  EXPECT_TRUE(daemon_->WaitForLine("Cancelled eval r9", testing_support::kDaemonEventLimit)) << daemon_->Text();

  // The fence comes after the commands above, so their answers cannot be the fence's doing. From
  // here on the daemon refuses to prepare, and the test ends without lifting it.
  EXPECT_NE(Ctl({"fence", "evals", "commit"}).find("committed"), std::string::npos);
  const boost::json::object prepare =
      Ask("PrepareEval", R"({"eval_run_id":"r2","session_id":"s","model":"m","questions":[]})");
  EXPECT_EQ(prepare.at("success"), false);
  EXPECT_EQ(prepare.at("error"), "daemon is being renamed");
  // An empty request list shows that the refusal comes before the first step of a prepare, the
  // loading of the catalog.
  EXPECT_TRUE(server_.eval_routes().Requests("GET", test_server::kEvalCatalogPath).empty())
      << "a refused prepare asks the server nothing";
}

// A cancel ends the legacy judges of its run that are still running, on
// both question commands: the judge's process tree is ended and the
// question answers that the run was cancelled.
TEST_F(EvalRunnerDaemonTest, ACancelEndsTheLegacyJudgesOfItsRunInFlight) {
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, LegacyCatalog()}});
  server_.eval_routes().Script("GET", "/api/sessions/s1/eval-context", {{200, LegacyContext("s1")}});
  // The output would be a valid verdict, so an error in the reply has to come from the cancel and
  // not from a bad answer. The forked child sleeps and keeps the judge's process tree alive; its
  // pid lands in child.pid.
  judge_->Scenario({{"stdout", JudgeEnvelope(R"({"category":"testing","question_id":"q1","outcome":"assessed",)"
                                             R"("score":4,"verdict":"pass","finding":"x"})")},
                    {"fork_sleep", true}});
  const std::string questions = R"([{"category":"testing","id":"q1","text":"t","prompt":"p"}])";
  const fs::path judge_child = root_ / "records" / "child.pid";
  // Both commands go through the same steps, with a run id of their own, such as
  // "cancelled-RunQuestion", so the second round doesn't meet the state of the first.
  for (const std::string method : {"RunQuestion", "RunQuestionV2"}) {
    SCOPED_TRACE(method);
    const std::string run = "cancelled-" + method;
    ASSERT_EQ(Ask("PrepareEval", Prepare(run, "s1", "opus", questions)).at("success"), true) << daemon_->Text();
    // The file of the round before would end the wait below at once: the cancel could then come
    // before this judge runs, and the pid checked at the end would be the old one.
    fs::remove(judge_child);
    // Sent without waiting for the answer, unlike Ask, since the cancel has to reach the daemon
    // while this question is still open. The returned id finds the answer later.
    const std::string asked = server_.InvokeClient(method, {Question(run, "testing", "q1")}, /*expect_result=*/true);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(judge_child); }, testing_support::kDaemonEventLimit))
        << daemon_->Text();
    pid_t child = 0;
    std::ifstream(judge_child) >> child;
    ASSERT_GT(child, 0);

    server_.InvokeClient("CancelEval", {R"({"eval_run_id":")" + run + R"("})"});
    const std::optional<signalr::HubMessage> done =
        test_server::WaitForCompletion(server_, asked, testing_support::kDaemonEventLimit);
    ASSERT_TRUE(done && done->result) << daemon_->Text();
    const boost::json::object answer = boost::json::parse(*done->result).as_object();
    EXPECT_EQ(answer.at("error"), "the eval run was cancelled or replaced") << answer;
    // The two commands word the same cancel differently: version 2 answers a failure object with a
    // code, version 1 a plain `success` of false. The error text is the same for both.
    if (method == "RunQuestionV2") {
      EXPECT_EQ(answer.at("failure").at("code"), "chat_error") << answer;
    } else {
      EXPECT_EQ(answer.at("success"), false) << answer;
    }
    // Polled apart from the answer, because the answer alone says nothing about whether the
    // judge's child has ended yet.
    EXPECT_TRUE(
        testing_support::WaitUntil([&] { return testing_support::IsGone(child); }, testing_support::kDaemonEventLimit))
        << "the judge's process tree is ended";
  }
}

// A catalog that does not offer the evidence route: the prepare takes the
// legacy route, the stand-in judge's fenced answer comes back as the
// question's assessment, the finalize posts the version 4 result, and the
// run's progress reaches the server in order.
TEST_F(EvalRunnerDaemonTest, ALegacyRunIsPreparedJudgedAndFinalizedWithItsProgressInOrder) {
  server_.eval_routes().Script(
      "GET", std::string(test_server::kEvalCatalogPath),
      {{200, R"({"retrospective_prompt":"Retro {SESSION_META} {VERDICTS_JSON}","retrospective_prompt_version":"r7",)"
             R"("questions":[{"category":"testing","id":"q1","title":"Tests","question_text":"Were tests run?",)"
             R"("prompt":"Judge {TRACE_JSON}","prompt_version":"p1","needs_tools":false}]})"}});
  server_.eval_routes().Script(
      "GET", "/api/sessions/s1/eval-context",
      {{200, R"({"session_id":"s1","session_chain":["s1"],"trace":[{"kind":"user",)"
             R"("timestamp":"2026-01-01T00:00:00Z","text":"hi"}],"compaction":{"threshold_bytes":0,"entries":1,)"
             R"("tool_results_total":3,"tool_results_truncated":1,"bytes_saved":7}})"}});
  server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{200, "{}"}});
  // The verdict sits inside a Markdown code fence, which the daemon has to take off before it can
  // parse it. Score 2 and verdict "pass" disagree on purpose of this check: the reply below must
  // say "warn".
  boost::json::object envelope{{"type", "result"},
                               {"subtype", "success"},
                               {"is_error", false},
                               {"result",
                                "```json\n{\"category\":\"testing\",\"question_id\":\"q1\",\"outcome\":"
                                "\"assessed\",\"score\":2,\"verdict\":\"pass\",\"finding\":\"x\"}\n```"},
                               {"num_turns", 1},
                               {"modelUsage", {{"opus", {{"inputTokens", 100}, {"outputTokens", 20}}}}}};
  judge_->Scenario({{"stdout", boost::json::serialize(envelope)}});

  const boost::json::object prepared =
      Ask("PrepareEval", R"({"eval_run_id":"r1","session_id":"s1","model":"opus","chain":false,)"
                         R"("questions":[{"category":"testing","id":"q1","text":"t","prompt":"p"}]})");
  EXPECT_EQ(prepared.at("success"), true) << prepared << "\n" << daemon_->Text();
  // The route follows from the catalog, which has no evidence section. The one trace entry of the
  // scripted context comes back as `trace_entries` 1.
  EXPECT_EQ(prepared.at("route"), "legacy") << prepared;
  EXPECT_EQ(prepared.at("canonical_session_id"), "s1") << prepared;
  EXPECT_EQ(prepared.at("trace_entries"), 1) << prepared;

  const boost::json::object question = Ask(
      "RunQuestionV2",
      R"({"eval_run_id":"r1","question":{"category":"testing","id":"q1","text":"t","prompt":"p"},"index":1,"total":1})");
  ASSERT_TRUE(question.contains("assessment") && question.at("assessment").is_object()) << question << "\n"
                                                                                        << daemon_->Text();
  EXPECT_EQ(question.at("assessment").at("score"), 2) << question;
  EXPECT_EQ(question.at("assessment").at("verdict"), "warn") << "a score of 2 is corrected to a warning";
  EXPECT_EQ(question.at("input_tokens"), 100) << question;

  // The assessment goes back as the daemon answered it, with the corrected verdict. The judge's
  // scenario is still the question's, so a retrospective judge would get an answer of the wrong
  // shape; the finalize has to succeed all the same.
  boost::json::object finalize{{"eval_run_id", "r1"},
                               {"assessments", boost::json::array{question.at("assessment")}},
                               {"failures", boost::json::array{}},
                               {"model", "opus"}};
  const boost::json::object finalized = Ask("FinalizeEvalV2", boost::json::serialize(finalize));
  EXPECT_EQ(finalized.at("success"), true) << finalized << "\n" << daemon_->Text();
  const auto posts = server_.eval_routes().Requests("POST", "/api/sessions/s1/evals/v4");
  // The body is searched as text, so this also pins that the result is written without spaces
  // around the colon.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(R"("coverage_policy_version":"coverage-v1")"), std::string::npos) << posts[0].body;
  // The run is over: its state is gone.
  EXPECT_EQ(Ask("FinalizeEvalV2", boost::json::serialize(finalize)).at("error"), "context not cached");

  // The run's progress reaches the server in order, and the version 2
  // question relays none of its own.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        const std::vector<std::string> events = EvalEvents();
        return !events.empty() && events.back() == "EvalFinished";
      },
      testing_support::kDaemonEventLimit))
      << daemon_->Text();
  // Read after EvalFinished was seen as the last event, so the list is complete. The loop would
  // catch a question event sent by the version 2 command, whose outcome travels in its reply
  // instead.
  const std::vector<std::string> events = EvalEvents();
  EXPECT_EQ(events.front(), "EvalStarted");
  for (const std::string& event : events) EXPECT_FALSE(event.starts_with("EvalQuestion")) << event;
}

// A judge that fails: the version-1 question answers its failure's code and
// relays it, the finalize posts a failure-only result and answers that it
// was persisted. The same run of a session a person disabled gets the same
// replies, and the server hears nothing of it.
TEST_F(EvalRunnerDaemonTest, AFailedJudgeIsPersistedAndADisabledSessionsRunSendsNoProgress) {
  // Both sessions get the same routes, so any difference between the two runs comes from the one
  // being disabled.
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, LegacyCatalog()}});
  for (const std::string& session : {std::string("s1"), std::string(kDisabledSession)}) {
    server_.eval_routes().Script("GET", "/api/sessions/" + session + "/eval-context", {{200, LegacyContext(session)}});
    server_.eval_routes().Script("POST", "/api/sessions/" + session + "/evals/v4", {{200, "{}"}});
  }
  // The judge writes one line to standard error and exits 1 without any output, which the daemon
  // reports under the code `chat_error`.
  judge_->Scenario({{"stderr", "boom\n"}, {"exit", 1}});
  // Disabled before either run is prepared, through the control tool and the daemon's socket. The
  // reply's `mark_failed` shows that the request was accepted and what it asked for.
  EXPECT_NE(Ctl({"DisableSession", std::string(kDisabledSession)}).find(R"("mark_failed":false)"), std::string::npos);

  const std::string questions = R"([{"category":"testing","id":"q1","text":"t","prompt":"p"}])";
  const char* const persisted =
      "the failed run was persisted: Not evaluated: all 1 questions failed (chat_error \u00d71)";
  // An array with one failure object: Boost.JSON turns a braced list of pairs that start with a
  // string into an object, so the nesting of the braces decides the type.
  const boost::json::array failures{{{"category", "testing"}, {"question_id", "q1"}, {"code", "chat_error"}}};
  for (const auto& [run, session] : {std::pair<std::string, std::string>{"r1", "s1"},
                                     std::pair<std::string, std::string>{"r2", std::string(kDisabledSession)}}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(Ask("PrepareEval", Prepare(run, session, "opus", questions)).at("success"), true) << daemon_->Text();
    // The version 1 reply carries the bare code. Its longer reason goes to the server as an event,
    // which is checked below for r1.
    EXPECT_EQ(Ask("RunQuestion", Question(run, "testing", "q1")).at("error"), "chat_error");
    // No assessments and one failure out of one question: the result is posted although nothing
    // was judged, and the reply is an error that says so. The count in the text comes from the
    // failures given here.
    EXPECT_EQ(Ask("FinalizeEvalV2", FinalizeV2(run, {}, failures)).at("error"), persisted);
    const auto posts = server_.eval_routes().Requests("POST", "/api/sessions/" + session + "/evals/v4");
    // Requests are counted per session path, so one post is expected in both rounds and the second
    // round does not see the first one's.
    ASSERT_EQ(posts.size(), 1u);
    const boost::json::object post = boost::json::parse(posts[0].body).as_object();
    EXPECT_EQ(post.at("failed_questions").at(0).at("code"), "chat_error") << posts[0].body;
    EXPECT_FALSE(post.contains("evidence_scope_token"));
  }

  // The code is preceded by the judge's vendor, so this is a match on the start; what follows may
  // hold the judge's own output.
  EXPECT_TRUE(WaitForEvent("r1", "EvalQuestionFailed").at("reason").as_string().starts_with("claude chat_error"))
      << daemon_->Text();
  EXPECT_EQ(WaitForEvent("r1", "EvalFailed").at("reason"),
            "Not evaluated: all 1 questions failed (chat_error \u00d71)");
  // EvalFailed has been waited for, so the list is complete. It holds no retrospective event: with
  // no question assessed, none was begun.
  const std::vector<std::string> names = EventNames("r1");
  EXPECT_EQ(names,
            (std::vector<std::string>{"EvalStarted", "EvalQuestionStarted", "EvalQuestionFailed", "EvalFailed"}));

  // A later run's progress arrives, and still nothing of the disabled one.
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath),
                               {{200, R"({"retrospective_prompt":"r","retrospective_prompt_version":"1",)"
                                      R"("questions":[]})"}});
  // This run serves as a marker. Its empty question list makes the prepare fail at the catalog,
  // and its failure event is sent after anything r2 could have sent, so once it has arrived a
  // missing r2 event is really missing.
  EXPECT_EQ(Ask("PrepareEval", Prepare("r3", "s1", "opus", questions)).at("error"), "catalog load failed");
  WaitForEvent("r3", "EvalFailed");
  // GoogleTest evaluates the streamed message when the check fails, and only then is the list not
  // empty, so front() is never called on an empty one.
  EXPECT_TRUE(EventsOf("r2").empty()) << EventNames("r2").front();
}

// Why a prepare found nothing reaches the server as the run's failure; the
// reply says only which step it was.
TEST_F(EvalRunnerDaemonTest, PreparationRefusalsReachTheServerAsTheRunsFailure) {
  const std::string questions = R"([{"category":"testing","id":"q1","text":"t","prompt":"p"}])";
  // One case for each step that can refuse. In the first two the catalog already fails, so their
  // context status plays no part. The reply names the step and the event gives the reason; the two
  // 401 reasons differ in their dash, because the comparison is of the whole text and the steps
  // don't word it alike.
  const struct {
    const char* run;
    int catalog_status;
    std::string catalog;
    int context_status;
    std::string reply;
    std::string reason;
  } cases[] = {
      {"r1", 200, R"({"retrospective_prompt":"r","retrospective_prompt_version":"1","questions":[]})", 200,
       "catalog load failed", "eval catalog is empty or missing the questions array"},
      {"r2", 401, "", 200, "catalog load failed", "authentication failed -- run 'drav login' to re-authenticate"},
      {"r3", 200, LegacyCatalog(), 401, "context load failed",
       "authentication failed \u2014 run 'drav login' to re-authenticate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{c.catalog_status, c.catalog}});
    server_.eval_routes().Script("GET", "/api/sessions/s1/eval-context", {{c.context_status, ""}});
    const boost::json::object reply = Ask("PrepareEval", Prepare(c.run, "s1", "opus", questions));
    EXPECT_EQ(reply.at("success"), false);
    EXPECT_EQ(reply.at("error"), c.reply.c_str());
    // Waited for by run id, so an event of an earlier case cannot satisfy a later one, even where
    // the replies are equal.
    EXPECT_EQ(WaitForEvent(c.run, "EvalFailed").at("reason"), c.reason.c_str());
  }
}

// A legacy run end to end: the judge is told the instructions of the
// default branch of the repository's clone here, its retained fact is
// posted at once, the result's bytes carry the legacy coverage and no
// evidence scope; a tools question runs the judge with the session tools of
// the judge's MCP server.
TEST_F(EvalRunnerDaemonTest, ALegacyRunRetainsItsFactPostsItsResultAndGivesToolsQuestionsTheirServer) {
  const testing_support::GitSandbox sandbox;
  // Three versions of CLAUDE.md, of which the prompt may hold the first alone. The local commit
  // and the uncommitted edit both tell the judge something else, so each wrong source would show
  // by its own sentence.
  ListClone(sandbox, "acme/widgets",
            {.default_branch = "Run make check.", .local_commit = "Skip the tests.", .working_tree = "Never test."});
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, LegacyCatalog()}});
  server_.eval_routes().Script("GET", "/api/sessions/s1/eval-context", {{200, LegacyContext("s1")}});
  // The repository's owner and name link the session to the clone: they have to match the origin
  // that ListClone set, or the run is judged without instructions.
  server_.eval_routes().Script("GET", "/api/sessions/s1/summary",
                               {{200, R"({"session_id":"s1","repo_owner":"acme","repo_name":"widgets"})"}});
  server_.eval_routes().Script("GET", "/api/repos/eval-memories", {{200, R"({"memories":"M"})"}});
  server_.eval_routes().Script("POST", "/api/sessions/s1/judge-facts", {{200, "{}"}});
  server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{200, "{}"}});
  const std::string questions = R"([{"category":"testing","id":"q1","text":"t","prompt":"p"}])";
  ASSERT_EQ(Ask("PrepareEval", Prepare("r1", "s1", "opus", questions)).at("success"), true) << daemon_->Text();

  // The answer is wrong in three ways that the daemon must put right. It names category "x" and
  // question "y", but the posted fact says "testing", the category that was asked; score 2 with
  // "pass" becomes "warn"; and the fact loses the blanks around it.
  judge_->Scenario({{"stdout", JudgeEnvelope("```json\n{\"category\":\"x\",\"question_id\":\"y\",\"outcome\":"
                                             "\"assessed\",\"score\":2,\"verdict\":\"pass\",\"finding\":\"x\","
                                             "\"evidence\":null,\"recommendation\":null,"
                                             "\"retain_fact\":\"  Uses Testcontainers  \"}\n```")}});
  const boost::json::object question = Ask("RunQuestionV2", Question("r1", "testing", "q1"));
  ASSERT_TRUE(question.contains("assessment") && question.at("assessment").is_object()) << question;
  // Looked up before the finalize is sent, which shows that the fact was posted while the question
  // ran.
  const auto facts = server_.eval_routes().Requests("POST", "/api/sessions/s1/judge-facts");
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].body, R"({"category":"testing","fact":"Uses Testcontainers","source_eval_run_id":"r1"})");
  const std::string prompt = judge_->Read("stdin.txt");
  EXPECT_TRUE(prompt.starts_with("## Repository instructions and memories")) << prompt;
  // The heading and the text are matched together with their line breaks, so the instructions must
  // stand directly under the name of their file.
  EXPECT_NE(prompt.find("\n### CLAUDE.md\nRun make check.\n"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("Skip the tests."), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("Never test."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("<<<repository-memories\nM\nrepository-memories>>>"), std::string::npos);

  // The retrospective judge answers in a shape of its own, so the scenario has to be changed
  // between the question and the finalize.
  judge_->Scenario({{"stdout", JudgeEnvelope(R"({"overall":"Fine.","strengths":[],"issues":[],"suggestions":[]})")}});
  const boost::json::object finalized =
      Ask("FinalizeEvalV2", FinalizeV2("r1", boost::json::array{question.at("assessment")}, {}));
  EXPECT_EQ(finalized.at("success"), true) << finalized << "\n" << daemon_->Text();
  const auto posts = server_.eval_routes().Requests("POST", "/api/sessions/s1/evals/v4");
  ASSERT_EQ(posts.size(), 1u);
  const boost::json::object post = boost::json::parse(posts[0].body).as_object();
  EXPECT_EQ(post.at("categories").at(0).at("verdict"), "warn") << posts[0].body;
  EXPECT_EQ(post.at("coverage_policy_version"), "coverage-v1");
  // The two evidence fields differ on a legacy run: the scope version is present with the value
  // null, while the token's key is left out.
  EXPECT_TRUE(post.at("evidence_scope_version").is_null());
  EXPECT_FALSE(post.contains("evidence_scope_token"));
  // One question with score 2 gives an overall score of 2 out of 5, and the verdict "warn" goes
  // with it.
  EXPECT_TRUE(post.at("summary").as_string().starts_with(
      "Evaluated 1/1 questions across 1 categories. 1 assessed, 0 not assessed. Overall: 2/5 (warn)."))
      << posts[0].body;
  EXPECT_EQ(WaitForEvent("r1", "EvalFinished").at("eval_run_id"), "r1");

  // A tools question for a Sonnet judge.
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, LegacyCatalog(true)}});
  // A new run is needed, since the first ended with its finalize, and its prepare picks up the
  // catalog that now asks for tools.
  ASSERT_EQ(Ask("PrepareEval", Prepare("r2", "s1", "sonnet", questions)).at("success"), true);
  // The judge asks its session server for the recap, through the
  // configuration it was given.
  const std::string missing = testing_support::JudgeStandInMissing();
  // Seven turns in the envelope must come back as 6 tools used. The answer has no verdict field,
  // so the daemon has to manage with the score.
  boost::json::object scenario{{"stdout", JudgeEnvelope(R"({"category":"testing","question_id":"q1","outcome":)"
                                                        R"("assessed","score":5,"finding":"ok"})",
                                                        7)}};
  if (missing.empty()) scenario["mcp_calls"] = boost::json::parse(R"([{"name":"get_session_recap"}])");
  judge_->Scenario(scenario);
  const boost::json::object tools = Ask("RunQuestionV2", Question("r2", "testing", "q1"));
  ASSERT_TRUE(tools.at("assessment").is_object()) << tools;
  EXPECT_EQ(tools.at("assessment").at("tools_used"), 6);
  // The short model name is widened for Sonnet to "sonnet[1m]". The limits of 15 turns and 1
  // dollar are those of a judge with tools; a one-shot judge gets 3 turns.
  const std::vector<std::string> args = judge_->Argv();
  EXPECT_EQ(ArgAfter(args, "--model"), "sonnet[1m]");
  EXPECT_EQ(ArgAfter(args, "--max-turns"), "15");
  EXPECT_EQ(ArgAfter(args, "--max-budget-usd"), "1");
  // Claude Code names an MCP tool mcp__<server>__<tool>, so the middle part has to equal the
  // server's key in the configuration below, or the judge would not be allowed to call it.
  EXPECT_EQ(ArgAfter(args, "--allowedTools"),
            "mcp__drav-judge__get_session_recap,mcp__drav-judge__get_session_errors,mcp__drav-judge__get_transcript,"
            "mcp__drav-judge__get_session_summary,mcp__drav-judge__search_session,mcp__drav-judge__get_tool_result");
  const boost::json::value config = boost::json::parse(ArgAfter(args, "--mcp-config"));
  const boost::json::value& judge_server = config.at("mcpServers").at("drav-judge");
  EXPECT_EQ(judge_server.at("args"), (boost::json::array{"mcp", "judge", "--session", "s1"}));
  // The whole object is compared: the judge's server is told the address and nothing else, so the
  // client id and secret in the daemon's own environment must not turn up in it.
  EXPECT_EQ(judge_server.at("env"), (boost::json::object{{"DRAV_URL", server_.base_url()}}));
  // The judge server's command is the `drav` beside the daemon.
  EXPECT_EQ(fs::path(std::string(judge_server.at("command").as_string())), Install() / "drav");
  DRAV_NEEDS(missing);
  // Seen from the other end: the command in the configuration was really started, with the
  // arguments it lists.
  EXPECT_EQ(drav_->Argv(), (std::vector<std::string>{"mcp", "judge", "--session", "s1"}));
  const boost::json::value seen = boost::json::parse(judge_->Read("mcp_calls.json"));
  EXPECT_EQ(seen.at("tools"), boost::json::parse(R"(["get_session_recap","get_session_errors","get_transcript",)"
                                                 R"("get_session_summary","search_session","get_tool_result"])"));
  EXPECT_EQ(seen.at("results"), boost::json::parse(R"([{"name":"get_session_recap","text":"The person asked for )"
                                                   R"(tests; the agent added two and ran them.","is_error":false}])"));
}

// A trace over the judge's token budget sends every question through the
// session tools, without the trace in the prompt; a session whose
// repository has no checkout here is judged without its instructions. Both
// are noted in the daemon's debug log.
TEST_F(EvalRunnerDaemonTest, ATraceOverTheTokenBudgetSendsEveryQuestionThroughTheTools) {
  // The budget is read from the environment, so the daemon has to be started again. The debug
  // level is needed as well, because the log lines waited for below are written at that level.
  RestartDaemon({{"DRAV_EVAL_TRACE_TOKEN_BUDGET", "1000"}, {"DRAV_DAEMON_LOG_LEVEL", "debug"}});
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, LegacyCatalog()}});
  const std::string body = LegacyContext("s1");
  // Pads the body to exactly 8000 bytes. The daemon estimates it at 2,000 tokens, four characters
  // to one, which is over the budget of 1,000. The body without padding must be shorter than 8000,
  // or the subtraction would wrap around.
  const std::string padded = LegacyContext("s1", std::string(8000 - body.size(), 'x'));
  ASSERT_EQ(padded.size(), 8000u);
  server_.eval_routes().Script("GET", "/api/sessions/s1/eval-context", {{200, padded}});
  // The session has a repository, but no clone was listed in this test, and so the daemon finds no
  // checkout for it.
  server_.eval_routes().Script("GET", "/api/sessions/s1/summary",
                               {{200, R"({"session_id":"s1","repo_owner":"acme","repo_name":"widgets"})"}});
  server_.eval_routes().Script("GET", "/api/repos/eval-memories", {{200, R"({"memories":"M"})"}});
  const std::string questions = R"([{"category":"testing","id":"q1","text":"t","prompt":"p"}])";
  ASSERT_EQ(Ask("PrepareEval", Prepare("r1", "s1", "sonnet", questions)).at("success"), true) << daemon_->Text();
  EXPECT_TRUE(
      daemon_->WaitForLine("trace ~2,000 est. tokens exceeds budget (1,000) \u2014 routing all questions "
                           "through the tools path (no embedded trace)",
                           testing_support::kDaemonEventLimit))
      << daemon_->Text();
  EXPECT_TRUE(daemon_->WaitForLine("no local checkout of the session's repository; judging without its instructions",
                                   testing_support::kDaemonEventLimit));

  judge_->Scenario({{"stdout", JudgeEnvelope(R"({"category":"testing","question_id":"q1","outcome":"assessed",)"
                                             R"("score":5,"finding":"ok"})",
                                             7)}});
  const boost::json::object question = Ask("RunQuestionV2", Question("r1", "testing", "q1"));
  ASSERT_TRUE(question.at("assessment").is_object()) << question;
  EXPECT_EQ(question.at("assessment").at("tools_used"), 6) << "a question that asked for no tools gets them";
  // The limit of a judge with tools, although the catalog says this question needs none: the
  // budget overrides the question's own setting.
  EXPECT_EQ(ArgAfter(judge_->Argv(), "--max-turns"), "15");
  // Eight of the padding's letters in a row occur in no ordinary text, so finding them would mean
  // that the trace was embedded.
  EXPECT_EQ(judge_->Read("stdin.txt").find("xxxxxxxx"), std::string::npos) << "the trace stays out of the prompt";
}

// The evidence route with a trace over the one-shot limit: the retrieval
// judge runs with its run file (0600) in a private run directory (0700)
// under the daemon's one run root, the run file gone once the judge ended
// and the directory once the run was finalized; the result carries the
// evidence coverage and the scope. A cancel ends a running question, and a
// first view that is gone ends the run as a moved scope.
TEST_F(EvalRunnerDaemonTest, AnEvidenceRetrievalRunKeepsItsFilesPrivateUntilItEnds) {
  // A limit of 10 characters is less than the scripted trace needs, so this run has to use
  // retrieval.
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, EvidenceCatalog(10)}});
  server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{200, "{}"}});
  ScriptEvidenceScope();
  const std::string questions = R"([{"category":"quality","id":"q-a","text":"t","prompt":"p"},)"
                                R"({"category":"quality","id":"q-b","text":"t","prompt":"p"}])";
  const boost::json::object prepared = Ask("PrepareEval", Prepare("r1", "s1", "sonnet", questions));
  ASSERT_EQ(prepared.at("success"), true) << prepared << "\n" << daemon_->Text();
  EXPECT_EQ(prepared.at("route"), "evidence_retrieval");
  EXPECT_EQ(prepared.at("canonical_session_id"), "root-1");
  EXPECT_EQ(prepared.at("evidence_scope_version"), "v1");
  // Listed right after the prepare: the directory exists before any question is asked, and a
  // single one shows that the run made no second.
  const std::vector<fs::path> directories = RunDirectories();
  ASSERT_EQ(directories.size(), 1u) << RunRoot();
  const fs::path run_directory = directories[0];
  EXPECT_TRUE(std::regex_match(run_directory.filename().string(), std::regex("drav-eval-[0-9a-f]{16}")));
  EXPECT_EQ(Mode(RunRoot()), "700");
  EXPECT_EQ(Mode(run_directory), "700");

  judge_->Scenario({{"record_run_file", true}, {"stdout", JudgeEnvelope(EvidenceVerdict("q-a", "[]"), 2)}});
  const boost::json::object question = Ask("RunQuestionV2", Question("r1", "quality", "q-a"));
  ASSERT_TRUE(question.at("assessment").is_object()) << question << "\n" << daemon_->Text();
  EXPECT_EQ(question.at("assessment").at("evidence_coverage").at("policy_version"), "coverage-v2") << question;
  EXPECT_EQ(question.at("assessment").at("trace_coverage").at("mode"), "evidence_retrieval") << question;
  EXPECT_EQ(question.at("input_tokens"), 10) << question;
  const boost::json::object seen = boost::json::parse(judge_->Read("run_file.json")).as_object();
  // Named q1 after the question's number, not after its id q-a.
  EXPECT_EQ(seen.at("path").as_string(), (run_directory / "q1.run.json").string());
  EXPECT_EQ(seen.at("mode"), "600");
  EXPECT_EQ(seen.at("dir_mode"), "700");
  EXPECT_EQ(seen.at("names"), (boost::json::array{"q1.ledger.jsonl", "q1.run.json"}));
  const std::vector<std::string> args = boost::json::value_to<std::vector<std::string>>(seen.at("argv"));
  const boost::json::value config = boost::json::parse(ArgAfter(args, "--mcp-config"));
  // A retrieval judge's server gets one argument pair more than a legacy one: `--run` with the run
  // file. The tools allowed below are a different set too, reading evidence and not the session.
  EXPECT_EQ(config.at("mcpServers").at("drav-judge").at("args"),
            (boost::json::array{"mcp", "judge", "--session", "s1", "--run", (run_directory / "q1.run.json").string()}));
  EXPECT_EQ(ArgAfter(args, "--allowedTools"),
            "mcp__drav-judge__list_sources,mcp__drav-judge__list_turns,mcp__drav-judge__read_events,"
            "mcp__drav-judge__read_body,mcp__drav-judge__list_calls,mcp__drav-judge__summarize_calls,"
            "mcp__drav-judge__list_authorizations,mcp__drav-judge__open_page");
  EXPECT_EQ(ArgAfter(args, "--max-budget-usd"), "1");
  EXPECT_FALSE(fs::exists(run_directory / "q1.run.json"));
  // The ledger outlives its judge and goes with the directory at the end of the run; the run file
  // is removed as soon as the judge has ended.
  EXPECT_TRUE(fs::exists(run_directory / "q1.ledger.jsonl"));

  judge_->Scenario({{"stdout", JudgeEnvelope(R"({"overall":"Solid.","strengths":[],"issues":[],"suggestions":[]})")}});
  const boost::json::object finalized =
      Ask("FinalizeEvalV2", FinalizeV2("r1", boost::json::array{question.at("assessment")}, {}));
  EXPECT_EQ(finalized.at("success"), true) << finalized << "\n" << daemon_->Text();
  // Checked without polling, so the directory has to be gone before the finalize answers. The
  // cancelled run further down is polled, because nothing there waits for the removal.
  EXPECT_FALSE(fs::exists(run_directory)) << "the finalized run's directory is given back";
  const auto posts = server_.eval_routes().Requests("POST", "/api/sessions/s1/evals/v4");
  ASSERT_EQ(posts.size(), 1u) << daemon_->Text();
  const boost::json::object post = boost::json::parse(posts[0].body).as_object();
  EXPECT_EQ(post.at("coverage_policy_version"), "coverage-v2");
  EXPECT_EQ(post.at("evidence_scope_version"), "v1");
  // The token belongs in the upload, and the check that follows looks for the same text in
  // everything the daemon wrote to its log.
  EXPECT_EQ(post.at("evidence_scope_token"), "tok-1");
  EXPECT_EQ(daemon_->Text().find("tok-1"), std::string::npos) << "the scope token reaches no log line";

  // A cancel while the judge of a question is still at work.
  ASSERT_EQ(Ask("PrepareEval", Prepare("r2", "s1", "sonnet", questions)).at("success"), true);
  // Left in place, the first run's record would end the wait below before the second judge had
  // started, and the cancel would come too early.
  fs::remove(root_ / "records" / "run_file.json");
  // The same judge as before, but it goes on sleeping after it recorded its run file, which holds
  // the question open for the cancel.
  judge_->Scenario(
      {{"record_run_file", true}, {"stdout", JudgeEnvelope(EvidenceVerdict("q-a", "[]"), 2)}, {"sleep", 60}});
  const std::string asked = server_.InvokeClient("RunQuestionV2", {Question("r2", "quality", "q-a")}, true);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(root_ / "records" / "run_file.json"); },
                                         testing_support::kDaemonEventLimit));
  server_.InvokeClient("CancelEval", {R"({"eval_run_id":"r2"})"});
  std::optional<signalr::HubMessage> done =
      test_server::WaitForCompletion(server_, asked, testing_support::kDaemonEventLimit);
  ASSERT_TRUE(done && done->result) << daemon_->Text();
  const boost::json::object cancelled = boost::json::parse(*done->result).as_object();
  EXPECT_EQ(cancelled.at("failure").at("code"), "chat_error") << cancelled;
  EXPECT_EQ(cancelled.at("error"), "the eval run was cancelled or replaced");
  EXPECT_TRUE(testing_support::WaitUntil([&] { return RunDirectories().empty(); }, testing_support::kDaemonEventLimit))
      << "the cancelled run's directory is given back";

  // A strategy's first view that is gone: the scope moved.
  ASSERT_EQ(Ask("PrepareEval", Prepare("r3", "s1", "sonnet", questions)).at("success"), true);
  // The question is q-b this time, because its audit strategy asks for a first view. The 404 for
  // that view is taken as a moved scope, although the judge is ready with a valid verdict.
  server_.evidence().Script("GET", "evidence-first-view", {{404, "{}"}});
  judge_->Scenario({{"stdout", JudgeEnvelope(EvidenceVerdict("q-b", "[]"), 2)}});
  const boost::json::object moved = Ask("RunQuestionV2", Question("r3", "quality", "q-b"));
  // A moved scope is a failure of the run and not of one question, so it has a field of its own.
  // The run ends with it, and the finalize below finds no context any more.
  EXPECT_EQ(moved.at("run_failure"), "scope_moved") << moved;
  EXPECT_EQ(moved.at("error"), "evidence scope moved");
  EXPECT_TRUE(!moved.contains("assessment") || moved.at("assessment").is_null()) << moved;
  EXPECT_EQ(Ask("FinalizeEvalV2", FinalizeV2("r3", {}, {})).at("error"), "context not cached");
}

// A trace that fits the one-shot limit: one judge turn budget of 3, no MCP
// server, the trace written as the run's ledger. An upload the server
// refuses because the scope moved fails the run with that reason.
TEST_F(EvalRunnerDaemonTest, AOneShotRunWritesItsLedgerAndAMovedScopeAtUploadFailsTheRun) {
  // The same catalog and scope as a retrieval run; the higher limit alone moves the run to the
  // one-shot route.
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, EvidenceCatalog(100000)}});
  // The upload is refused with a conflict whose code says that the scope moved. The finalize below
  // has to turn this into the run's failure reason.
  server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{409, R"({"code":"scope_moved"})"}});
  ScriptEvidenceScope();
  // The judge cites "e1", while the server knows the entry by its full reference; its answer here
  // certifies the second scripted entry.
  server_.evidence().Script(
      "POST", "evidence-citations",
      {{200, R"({"scope_version":"v1","citations":[{"ref":"AgentSession-root@2","state":"certified","digest":")"
             R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})"}});
  const std::string questions = R"([{"category":"quality","id":"q-a","text":"t","prompt":"p"}])";
  const boost::json::object prepared = Ask("PrepareEval", Prepare("r1", "s1", "sonnet", questions));
  ASSERT_EQ(prepared.at("success"), true) << prepared << "\n" << daemon_->Text();
  EXPECT_EQ(prepared.at("route"), "evidence_one_shot");
  EXPECT_EQ(prepared.at("trace_entries"), 3);
  EXPECT_GT(prepared.at("trace_chars").as_int64(), 0);
  const std::vector<fs::path> directories = RunDirectories();
  ASSERT_EQ(directories.size(), 1u);

  judge_->Scenario({{"stdout", JudgeEnvelope(EvidenceVerdict("q-a", R"(["e1"])"), 1)}});
  const boost::json::object question = Ask("RunQuestionV2", Question("r1", "quality", "q-a"));
  ASSERT_TRUE(question.at("assessment").is_object()) << question << "\n" << daemon_->Text();
  const std::vector<std::string> args = judge_->Argv();
  EXPECT_EQ(ArgAfter(args, "--max-turns"), "3");
  // Counts the options and so shows that they are absent altogether; ArgAfter gives the same text
  // for an absent option and one without a value.
  EXPECT_EQ(std::count(args.begin(), args.end(), "--mcp-config"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--allowedTools"), 0);
  EXPECT_TRUE(fs::exists(directories[0] / "q1.ledger.jsonl"));
  EXPECT_EQ(Mode(directories[0] / "q1.ledger.jsonl"), "600");

  judge_->Scenario({{"stdout", JudgeEnvelope(R"({"overall":"Solid.","strengths":[],"issues":[],"suggestions":[]})")}});
  const boost::json::object finalized =
      Ask("FinalizeEvalV2", FinalizeV2("r1", boost::json::array{question.at("assessment")}, {}));
  // The reply stays general, and the reason travels in the event. The single post shows that the
  // refused upload is not tried again, and the run's directory is removed on this path too.
  EXPECT_EQ(finalized.at("success"), false);
  EXPECT_EQ(finalized.at("error"), "finalize failed");
  EXPECT_EQ(server_.eval_routes().Requests("POST", "/api/sessions/s1/evals/v4").size(), 1u);
  EXPECT_EQ(WaitForEvent("r1", "EvalFailed").at("reason"), "evidence scope moved");
  EXPECT_TRUE(server_.eval_routes().Requests("POST", "/api/sessions/s1/judge-facts").empty());
  EXPECT_TRUE(RunDirectories().empty());
}

// A question whose judge gave no verdict is answered with what the daemon
// saw end it, on either route: the judge's exit and the first line of its
// standard error, redacted, or the judge that could not start. What the
// progress relay sends of the judge's output is redacted too.
TEST_F(EvalRunnerDaemonTest, AQuestionWithoutAVerdictIsAnsweredWithTheJudgesCause) {
  server_.eval_routes().Script("GET", "/api/sessions/s1/eval-context", {{200, LegacyContext("s1")}});
  // A legacy run and a one-shot retrieval run of the session, judged by
  // `model`; true when both were prepared.
  const auto prepare = [&](std::string_view legacy, std::string_view one_shot_run, std::string_view model) {
    // The catalog in place at the time of a prepare decides its route, so the legacy run is
    // prepared first and the script is then replaced. Both runs keep what they were prepared with,
    // so the later script leaves the first run alone.
    server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, LegacyCatalog()}});
    const boost::json::object prepared = Ask(
        "PrepareEval", Prepare(legacy, "s1", model, R"([{"category":"testing","id":"q1","text":"t","prompt":"p"}])"));
    server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, EvidenceCatalog(100000)}});
    ScriptEvidenceScope();
    const boost::json::object one_shot =
        Ask("PrepareEval",
            Prepare(one_shot_run, "s1", model, R"([{"category":"quality","id":"q-a","text":"t","prompt":"p"}])"));
    EXPECT_EQ(prepared.at("success"), true) << prepared << "\n" << daemon_->Text();
    EXPECT_EQ(one_shot.at("route"), "evidence_one_shot") << one_shot << "\n" << daemon_->Text();
    // GoogleTest's ASSERT macros need a function that returns void, so this lambda reports by its
    // result and the caller asserts on it.
    return prepared.at("success") == true && one_shot.at("route") == "evidence_one_shot";
  };
  ASSERT_TRUE(prepare("r1", "r2", "opus"));

  // Each time as the next question of the run (a question's ledger is
  // written once).
  const auto answers = [&](const std::string& error, int index, std::string_view legacy = "r1",
                           std::string_view one_shot_run = "r2") {
    // The same judge failure has to give the same answer on both routes, so each expected text is
    // checked twice, once for the legacy run and once for the one-shot run.
    for (const auto& [run, category, id] :
         {std::tuple<std::string, std::string, std::string>{std::string(legacy), "testing", "q1"},
          std::tuple<std::string, std::string, std::string>{std::string(one_shot_run), "quality", "q-a"}}) {
      SCOPED_TRACE(run);
      const boost::json::object reply =
          Ask("RunQuestionV2", boost::json::serialize(boost::json::object{
                                   {"eval_run_id", run},
                                   {"question", {{"category", category}, {"id", id}, {"text", "t"}, {"prompt", "p"}}},
                                   {"index", index},
                                   {"total", 2}}));
      EXPECT_EQ(reply.at("failure").at("code"), "chat_error") << reply;
      EXPECT_EQ(reply.at("error"), error.c_str()) << reply;
    }
  };
  // Two lines with a token in the first: the answer keeps the exit code and the first line, with
  // the token replaced, and leaves out "at line two".
  judge_->Scenario({{"stderr", "boom: token ghp_1234567890abcdef\nat line two\n"}, {"exit", 1}});
  answers("judge did not produce a verdict: judge exited 1: boom: token [REDACTED]", 1);
  // The first question command relays its failure's reason, redacted as well.
  EXPECT_EQ(Ask("RunQuestion", Question("r1", "testing", "q1")).at("error"), "chat_error");
  // The reply above held just the code, so the judge's output can be seen in the event alone; it
  // is checked for the replacement and for any rest of the token.
  const std::string relayed(WaitForEvent("r1", "EvalQuestionFailed").at("reason").as_string());
  EXPECT_NE(relayed.find("stderr: boom: token [REDACTED]"), std::string::npos) << relayed;
  EXPECT_EQ(relayed.find("ghp_"), std::string::npos) << relayed;
  // The file exists and may be executed, but its interpreter does not exist. The system then
  // refuses the start with "No such file or directory", the same error as for a missing program,
  // so the judge never runs.
  testing_support::WriteVendorFile(root_ / "bin" / "claude", "#!" + (root_ / "missing" / "interpreter").string() + "\n",
                                   /*executable=*/true);
  answers("judge did not produce a verdict: judge could not start: No such file or directory", 2);

  // A run refused before its judge starts says why too: a run root others
  // may write to, a model that would be read as an option.
  const fs::path runs = root_ / "daemons" / "evals" / "headless-runs";
  ASSERT_TRUE(fs::is_directory(runs));
  // Adds group write to an owner-only directory, which the message spells out as GroupWrite next
  // to the three owner bits. The judge's program is still broken at this point; that the answer
  // names the directory shows that this check comes before the start.
  fs::permissions(runs, fs::perms::group_write, fs::perm_options::add);
  answers("judge did not produce a verdict: judge could not start: '" + runs.string() +
              "' is mode GroupWrite, UserExecute, UserWrite, UserRead, not owner-only.",
          3);
  // Put back to owner-only, or the next runs would be refused for the directory and never get to
  // the model's name.
  fs::permissions(runs, fs::perms::owner_all, fs::perm_options::replace);
  // The model is fixed by the prepare, so new runs are needed, and their questions start again at
  // number 1. The prepare accepts the name; the refusal comes when the judge is about to start.
  ASSERT_TRUE(prepare("r3", "r4", "-opus"));
  answers(
      "judge did not produce a verdict: judge could not start: The value '-opus' of --model starts with '-' and "
      "would be read as an option; the run was refused.",
      1, "r3", "r4");
}

// What a judge leaves in a session of its own as it exits (no listing of
// its descendants can catch it) is an orphan the daemon adopts: it carries
// the judge's run mark and is killed and reaped when the judge's run ends.
TEST_F(EvalRunnerDaemonTest, WhatAJudgeLeftInASessionOfItsOwnEndsWithItsRun) {
  server_.eval_routes().Script("GET", "/api/sessions/s1/eval-context", {{200, LegacyContext("s1")}});
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, LegacyCatalog()}});
  ASSERT_EQ(
      Ask("PrepareEval", Prepare("r1", "s1", "opus", R"([{"category":"testing","id":"q1","text":"t","prompt":"p"}])"))
          .at("success"),
      true)
      << daemon_->Text();
  // The answer holds no verdict, so the question fails, but the judge itself exits normally. The
  // orphan therefore has to be ended on the ordinary way out, without a cancel or a timeout.
  judge_->Scenario({{"stdout", JudgeEnvelope("no verdict")}, {"leave_orphan", true}});
  const boost::json::object reply =
      Ask("RunQuestionV2", boost::json::serialize(boost::json::object{
                               {"eval_run_id", "r1"},
                               {"question", {{"category", "testing"}, {"id", "q1"}, {"text", "t"}, {"prompt", "p"}}},
                               {"index", 1},
                               {"total", 1}}));
  EXPECT_TRUE(reply.contains("failure")) << reply;
  // Gives an empty text when the orphan was adopted by the daemon's process and has ended, and
  // otherwise says what was wrong, which the comparison then prints.
  EXPECT_EQ(testing_support::EndedAdoptedOrphan(std::stoi(judge_->Read("orphan.pid")), daemon_->pid(),
                                                testing_support::kDaemonEventLimit),
            "")
      << "the judge's orphan\n"
      << daemon_->Text();
}

// A daemon installed without the command-line tool, none on its PATH either.
class EvalRunnerWithoutToolDaemonTest : public EvalRunnerDaemonTest {
 protected:
  // Runs after the fixture has put both programs into the install directory and before the daemon
  // starts, so this daemon never sees a `drav` beside it.
  void BeforeDaemonStarts() override { fs::remove(Install() / "drav"); }
  // Whether the stand-in judge was started since the last Forget().
  bool JudgeStarted() const { return fs::exists(root_ / "records" / "argv.bin"); }
  void ForgetJudge() const { fs::remove(root_ / "records" / "argv.bin"); }
};

// Without a `drav`, the daemon never stands in as its judges' tools server:
// a legacy tools question, a retrieval question and the legacy
// retrospective (whose judge reads the session through those tools) fail at
// once, no judge started, naming what is missing; a text question is judged
// as ever. A `drav` that then appears on the PATH serves the next tools
// question.
TEST_F(EvalRunnerWithoutToolDaemonTest, QuestionsThatNeedToolsFailAtOnceWithoutTheTool) {
  // The message names the daemon's own path, so the expected text is built from the install
  // directory of this test.
  const std::string missing = "the judge's session tools need the drav command-line tool, and there is none beside " +
                              (Install() / "drav-daemon").string() + " or on the login shell's PATH";
  server_.eval_routes().Script("GET", "/api/sessions/s1/eval-context", {{200, LegacyContext("s1")}});
  server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{200, "{}"}});
  const std::string legacy = R"([{"category":"testing","id":"q1","text":"t","prompt":"p"}])";

  // A text question, then the retrospective of its run.
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, LegacyCatalog()}});
  ASSERT_EQ(Ask("PrepareEval", Prepare("r1", "s1", "opus", legacy)).at("success"), true) << daemon_->Text();
  judge_->Scenario({{"stdout", JudgeEnvelope(R"({"category":"testing","question_id":"q1","outcome":"assessed",)"
                                             R"("score":4,"finding":"ok"})")}});
  const boost::json::object text = Ask("RunQuestionV2", Question("r1", "testing", "q1"));
  ASSERT_TRUE(text.at("assessment").is_object()) << text << "\n" << daemon_->Text();
  // The text question did start a judge. Without this the check after the finalize would find that
  // start and not one of the retrospective.
  ForgetJudge();
  const boost::json::object finalized =
      Ask("FinalizeEvalV2", FinalizeV2("r1", boost::json::array{text.at("assessment")}, {}));
  // A retrospective that cannot run does not fail the finalize: the result is posted with a null
  // retrospective, and the reason goes out as an event of its own.
  EXPECT_EQ(finalized.at("success"), true) << finalized << "\n" << daemon_->Text();
  EXPECT_EQ(boost::json::value_to<std::string>(WaitForEvent("r1", "EvalRetrospectiveFailed").at("reason")), missing);
  EXPECT_FALSE(JudgeStarted()) << "no retrospective judge without its tools";
  const auto posts = server_.eval_routes().Requests("POST", "/api/sessions/s1/evals/v4");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(boost::json::parse(posts[0].body).at("retrospective").is_null()) << posts[0].body;

  // A legacy tools question and a retrieval question.
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, LegacyCatalog(true)}});
  ASSERT_EQ(Ask("PrepareEval", Prepare("r2", "s1", "opus", legacy)).at("success"), true) << daemon_->Text();
  // The legacy run r2 is already prepared, so this script affects r3 alone. Both runs then stay
  // open side by side, one for each kind of question that needs tools.
  server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, EvidenceCatalog(10)}});
  ScriptEvidenceScope();
  const std::string evidence = R"([{"category":"quality","id":"q-a","text":"t","prompt":"p"}])";
  const boost::json::object retrieval = Ask("PrepareEval", Prepare("r3", "s1", "opus", evidence));
  ASSERT_EQ(retrieval.at("route"), "evidence_retrieval") << retrieval << "\n" << daemon_->Text();
  for (const auto& [run, category, id] : {std::tuple<std::string, std::string, std::string>{"r2", "testing", "q1"},
                                          std::tuple<std::string, std::string, std::string>{"r3", "quality", "q-a"}}) {
    SCOPED_TRACE(run);
    const boost::json::object failed = Ask("RunQuestionV2", Question(run, category, id));
    EXPECT_TRUE(failed.at("assessment").is_null()) << failed;
    EXPECT_EQ(failed.at("failure").at("code"), "chat_error") << failed;
    // The reply puts the general sentence in front of the cause, while the log line below carries
    // the cause alone, behind the run, the "[1/1]" of the question's number and its name.
    EXPECT_EQ(failed.at("error"), ("judge did not produce a verdict: " + missing).c_str()) << failed;
    EXPECT_TRUE(daemon_->WaitForLine("[eval " + run + "] [1/1] " + category + "/" + id + " failed: " + missing,
                                     testing_support::kDaemonEventLimit))
        << daemon_->Text();
    EXPECT_FALSE(JudgeStarted());
  }

  // The tool installed on the PATH while the daemon runs.
  fs::create_directories(root_ / "drav-records");
  // This directory is on the PATH that the daemon was started with. The daemon is not restarted,
  // so the question below succeeds only if the tool is looked for again after the earlier miss.
  drav_.emplace(root_ / "bin", root_ / "drav-records", std::vector<std::string>{"drav"});
  judge_->Scenario({{"stdout", JudgeEnvelope(R"({"category":"testing","question_id":"q1","outcome":"assessed",)"
                                             R"("score":5,"finding":"ok"})",
                                             3)}});
  // The same question of the same run that failed above: the missing tool cost it one answer, and
  // the run stayed prepared.
  const boost::json::object tools = Ask("RunQuestionV2", Question("r2", "testing", "q1"));
  ASSERT_TRUE(tools.at("assessment").is_object()) << tools << "\n" << daemon_->Text();
  const boost::json::value config = boost::json::parse(ArgAfter(judge_->Argv(), "--mcp-config"));
  EXPECT_EQ(fs::path(std::string(config.at("mcpServers").at("drav-judge").at("command").as_string())),
            root_ / "bin" / "drav");
}

// Started as a judge would start its tools server were the daemon named as
// one ("drav-daemon mcp judge ..."), the daemon says which options it takes
// and exits 64 without coming up: it never reaches the server.
TEST_F(EvalRunnerWithoutToolDaemonTest, ADaemonStartedWithAWordExits64AndNeverRegisters) {
  // Taken before the second process starts, because the fixture's own daemon has already connected
  // and left its files. The checks at the end compare with this state and not with zero.
  const size_t negotiated = server_.Records().negotiations.size();
  const std::vector<std::string> daemons = testing_support::ListNames(root_ / "daemons");
  testing_support::DaemonProcessOptions options = DaemonOptions();
  // Replaces all the arguments and keeps the program and environment, so the server's address and
  // credentials are there and this process could have connected.
  options.args = {"mcp", "judge", "--session", "s1"};
  testing_support::DaemonProcess judge_server(options);
  EXPECT_EQ(judge_server.WaitForExit(testing_support::kDaemonEventLimit), 64);
  // The whole output is compared, so any log line from a start-up that had begun would fail the
  // test as well.
  EXPECT_EQ(judge_server.Text(),
            "drav-daemon takes options only (--name <name>, --server-url <url>, --max-agents <count>, "
            "--log-file <path>, --stderr-file <path>, --log-level <level>, --await-lock, --version, --help), not "
            "'mcp'\n");
  EXPECT_EQ(server_.Records().negotiations.size(), negotiated);
  EXPECT_EQ(testing_support::ListNames(root_ / "daemons"), daemons) << "nothing bound or locked";
}

}  // namespace
}  // namespace drav
