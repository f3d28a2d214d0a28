/*
 * Takes one evaluation question from holding its scope to a reported assessment, as a chain of
 * coroutine steps that RunAsync drives in order. A step hands on either its product or an outcome
 * that ends the question early, while errors travel separately in Result. The one-shot and
 * retrieval routes differ in how the judge is prepared and how coverage is measured, and share the
 * middle: handles in the answer become references through the ledger, references are certified,
 * and the verdict is reconciled with what was certified. The setup object is shared mutable state
 * that holds the scope client, the first-view cache and the retained facts.
 */
#include "eval/evidence_question_run.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "core/harness/claude/claude_cli_runner.h"
#include "core/json/values.h"
#include "eval/eval_contracts.h"
#include "eval/eval_judge_facts.h"
#include "eval/eval_obligations.h"
#include "eval/eval_verdicts.h"
#include "eval/eval_vocabularies.h"
#include "eval/evidence_citation_client.h"
#include "eval/evidence_coverage_measure.h"
#include "eval/evidence_judge_prompts.h"
#include "eval/evidence_orientation.h"
#include "eval/evidence_question_steps.h"
#include "eval/evidence_scope_client.h"
#include "eval/judge_cite_handles.h"
#include "eval/judge_ledger_reader.h"
#include "eval/judge_ledger_writer.h"
#include "eval/judge_setup.h"
#include "eval/judge_tools_command.h"

namespace drav {
namespace {

namespace asio = boost::asio;

// Bounds each judge log line quoted in a failure reason, not the reason as a whole: four long
// lines can add about 1200 characters.
constexpr size_t kJudgeLineChars = 300;
constexpr size_t kRawAnswerChars = 500;

// Carries no assessment, failure or usage, and is returned without a call to the observer, so a
// question that ends this way has been reported as started but neither completed nor failed.
EvidenceQuestionOutcome ScopeMovedOutcome() { return EvidenceQuestionOutcome{.scope_moved = true}; }

// Returns a pointer into the variant, or null when the step holds its product. The caller moves
// the outcome out through it, so the variant must still be alive. RunAsync checks this before
// std::get of the product, which would throw on the other alternative.
template <typename T>
EvidenceQuestionOutcome* Ended(std::variant<T, EvidenceQuestionOutcome>& step) {
  return std::get_if<EvidenceQuestionOutcome>(&step);
}

}  // namespace

// The judge's run as the preparation leaves it.
struct EvidenceQuestionRun::Prepared {
  // A copy taken once the scope was held. A later renewal does not reach it, which is why
  // CertifyAsync reads the token from the scope client again.
  EvidenceScopeState state;
  std::string ledger_path;
  // The limit given to the judge, and the same number that the iteration-cap record and the
  // retrieval trace coverage are later built with.
  int32_t max_turns = 0;
  // Taken after the scope is held, so the reported duration leaves out the wait for the scope but
  // includes the first-view read, the judge and the certification.
  Clock::SteadyTime started;
  // Moved into the judge's run by JudgeAsync, so no later step may read it.
  ClaudeCliRequest request;
  // Stays empty on the one-shot route and for a question without a strategy.
  std::optional<EvidenceFirstView> first_view;
  bool reporting = false;
};

// The judge's run and the ledger its evidence server left.
struct EvidenceQuestionRun::Judged {
  ClaudeCliOutcome ran;
  JudgeLedger ledger;
  // The retrieval budget the judge was stopped on.
  std::optional<std::string> budget_stop;
};

// What the judge's answer says.
struct EvidenceQuestionRun::Answer {
  std::optional<std::string> raw;
  EvalQuestionAssessment verdict;
  // Handles as the judge wrote them, not yet looked up in the ledger.
  std::vector<std::string> tokens;
  // No verdict came back: an "insufficient_evidence" one stands in.
  bool synthesized = false;
  // Filled only for the reporting question. When its answer leaves obligations out or gives null,
  // both this and not_reported stay empty.
  std::optional<std::vector<EvalReportedObligation>> reported;
  std::optional<std::string> not_reported;
};

// The references the answer cites, to be certified.
struct EvidenceQuestionRun::Citations {
  JudgeCiteHandles::Expansion expanded;
  std::vector<std::pair<std::string, std::string>> obligation_tokens;  // token -> reference
  // Holds each reference once, the verdict's own before those of the obligations, up to
  // kMaxCitations.
  std::vector<std::string> cited;
};

// The verdict reconciled with what was certified, and the citations its
// coverage counts.
struct EvidenceQuestionRun::Assessed {
  EvalQuestionAssessment assessment;
  std::vector<EvalEvidenceCitation> kept;
};

// The question, strings and cancel token are moved in, so the coroutines can suspend without
// relying on the caller's copies. The route is read once here, so every step of the question sees
// the same one.
EvidenceQuestionRun::EvidenceQuestionRun(const ClaudeCliRunner& judge, const JudgeToolsCommand& tools_command,
                                         EvidenceRunSetup& setup, std::string server_url, EvalQuestionDto question,
                                         std::string model, int32_t index, int32_t total, IEvalObserver& observer,
                                         const Clock& clock, CancelToken cancel)
    : judge_(judge),
      tools_command_(tools_command),
      setup_(setup),
      server_url_(std::move(server_url)),
      question_(std::move(question)),
      model_(std::move(model)),
      index_(index),
      total_(total),
      observer_(observer),
      clock_(clock),
      cancel_(std::move(cancel)),
      one_shot_(setup.route == EvidenceRoute::kOneShot) {}

// The step results stay in this coroutine's frame, and run, judge and answer are references into
// them, so those results must not be reassigned while later steps use them. A step's error is
// returned without a failure report to the observer; only failures made by Failed are reported
// there.
asio::awaitable<Result<EvidenceQuestionOutcome>> EvidenceQuestionRun::RunAsync() {
  observer_.OnQuestionStarted(index_, total_, question_.category, question_.id);
  Result<Step<Prepared>> prepared = co_await PrepareAsync();
  if (!prepared) co_return prepared.error();
  if (EvidenceQuestionOutcome* ended = Ended(*prepared)) co_return std::move(*ended);
  Prepared& run = std::get<Prepared>(*prepared);

  Result<Step<Judged>> judged = co_await JudgeAsync(run);
  if (!judged) co_return judged.error();
  if (EvidenceQuestionOutcome* ended = Ended(*judged)) co_return std::move(*ended);
  const Judged& judge = std::get<Judged>(*judged);

  Step<Answer> answered = ReadAnswer(run, judge);
  if (EvidenceQuestionOutcome* ended = Ended(answered)) co_return std::move(*ended);
  const Answer& answer = std::get<Answer>(answered);

  // Certification takes references, not handles, so the ledger lookup has to come first.
  const Citations citations = CollectCitations(judge.ledger, answer);
  Result<Step<std::vector<EvalEvidenceCitation>>> certified = co_await CertifyAsync(citations.cited);
  if (!certified) co_return certified.error();
  if (EvidenceQuestionOutcome* ended = Ended(*certified)) co_return std::move(*ended);
  Assessed assessed = Assess(run, answer, citations, std::get<std::vector<EvalEvidenceCitation>>(*certified));

  // Runs after Assess, because coverage depends on the reconciled outcome and the kept citations,
  // and before Complete, which validates the filled-in assessment.
  if (Result<void> measured = Measure(run, judge, assessed); !measured) co_return measured.error();
  co_return Complete(run, answer, std::move(assessed.assessment));
}

// The scope held for the question and the judge's request built. A
// retrieval judge reads the session only through its tools: without them it
// gets no question.
auto EvidenceQuestionRun::PrepareAsync() -> asio::awaitable<Result<Step<Prepared>>> {
  // Resolved before the scope is requested, so a command that cannot be found ends the question
  // without any work on the scope. It stays empty for a one-shot judge, whose path returns before
  // the value is dereferenced.
  std::optional<std::string> tools_command;
  if (!one_shot_) {
    Result<std::string> resolved = tools_command_.Resolve();
    if (!resolved) co_return Failed("chat_error", resolved.error().message, resolved.error().message);
    tools_command = std::move(*resolved);
  }

  EvidenceScopeClient& scope = setup_.Scope();
  Result<EvidenceScopeStatus> ensured =
      co_await scope.EnsureScopeAsync(EvidenceScopeClient::QuestionHeadroom(setup_.route), cancel_);
  if (!ensured) co_return ensured.error();
  if (*ensured == EvidenceScopeStatus::kMoved) co_return ScopeMovedOutcome();
  // A scope that cannot be held fails this question through an outcome; only an error from the
  // call itself is passed up as an error.
  if (*ensured != EvidenceScopeStatus::kOk) {
    const std::string reason = scope.LastErrorOr(EvidenceScopeClient::kNoRenewalText);
    co_return Failed("chat_error", reason, reason);
  }

  Prepared prepared{.state = *scope.state(),
                    .ledger_path = setup_.Context().LedgerFilePath(index_),
                    .max_turns = one_shot_ ? kOneShotMaxTurns : setup_.MaxTurns(),
                    .started = clock_.SteadyNow()};
  prepared.request.profile = &setup_.profile;
  prepared.request.model = JudgeSetup::JudgeModelFor(model_);
  prepared.request.max_turns = prepared.max_turns;
  // The one-shot path returns here, so first_view stays empty and reporting stays false for it.
  if (one_shot_) {
    if (Result<void> ready = PrepareOneShot(prepared); !ready) co_return ready.error();
    co_return std::move(prepared);
  }
  Result<Step<std::optional<EvidenceFirstView>>> first_view = co_await FirstViewAsync(prepared.state);
  if (!first_view) co_return first_view.error();
  if (EvidenceQuestionOutcome* ended = Ended(*first_view)) co_return std::move(*ended);
  prepared.first_view = std::get<std::optional<EvidenceFirstView>>(std::move(*first_view));
  // Both conditions are needed: the matching question without a first view gets the plain prompt
  // and schema, and its obligations are not read.
  prepared.reporting = prepared.first_view && setup_.reporting_question_id == question_.id;
  // Has to follow the two assignments above, since the prompt, the schema and the seeded pages all
  // depend on them.
  if (Result<void> ready = PrepareRetrieval(prepared, *tools_command); !ready) co_return ready.error();
  co_return std::move(prepared);
}

// A one-shot judge is shown the whole trace: its ledger, the trace as one
// page, is written before it runs.
Result<void> EvidenceQuestionRun::PrepareOneShot(Prepared& prepared) const {
  const EvidenceScopeState& state = prepared.state;
  Result<void> written = EvidenceQuestionSteps::WriteOneShotLedger(
      prepared.ledger_path, OneShotLedgerInput{setup_.eval_run_id, question_.id, state.scope_version, setup_.Budgets()},
      setup_.trace, setup_.orientation, clock_);
  if (!written) return written.error();
  Result<std::string> prompt = EvidenceJudgePrompts::BuildOneShotPrompt(question_, state.root_session_id,
                                                                        setup_.eval_run_id, setup_.trace.trace_json);
  if (!prompt) return prompt.error();
  // The trace is part of the prompt itself, so this route sets no tool server, allowed tools or
  // spend cap on the request.
  prepared.request.prompt = setup_.repo_context + *prompt;
  prepared.request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(setup_.one_shot_judge_timeout);
  prepared.request.json_schema = EvidenceJudgePrompts::PlainVerdictSchema();
  return {};
}

// The first view of the question's strategy, read once a run when the
// server answers it.
auto EvidenceQuestionRun::FirstViewAsync(const EvidenceScopeState& state)
    -> asio::awaitable<Result<Step<std::optional<EvidenceFirstView>>>> {
  using View = std::optional<EvidenceFirstView>;
  // An empty view is a normal product here, not an ended question: the judge then runs with the
  // orientation alone.
  if (!question_.strategy || question_.strategy->empty()) co_return View();
  const std::string& strategy = *question_.strategy;
  // Keyed by strategy, so two questions that share one cost a single server read.
  if (const auto cached = setup_.first_views.find(strategy); cached != setup_.first_views.end()) {
    co_return View(cached->second);
  }
  // In the seeded ledger the view's pages follow the orientation's, so the reader is told how many
  // come before: with 4 orientation pages it is given 4.
  Result<EvidenceFirstViewRead> read = co_await EvidenceFirstViewReader::ReadAsync(
      setup_.Reader(), state.token, strategy, static_cast<int32_t>(setup_.orientation.pages.size()), cancel_);
  if (!read) co_return read.error();
  if (read->scope_lost) co_return ScopeMovedOutcome();
  // A read that was not answered is left out of the cache, so the next question with this strategy
  // asks the server again. A lost scope has already returned above and caches nothing either.
  if (read->answered) setup_.first_views.emplace(strategy, read->view);
  co_return View(read->view);
}

// A retrieval judge's ledger seeded with the orientation and the first
// view, and the run file its evidence server reads.
Result<void> EvidenceQuestionRun::SeedRetrievalFiles(const Prepared& prepared) const {
  const EvidenceScopeState& state = prepared.state;
  const std::optional<EvidenceFirstView>& first_view = prepared.first_view;
  // The orientation comes first, then the first view. The same list is written to the ledger and
  // named in the run file, so both must keep this order.
  std::vector<JudgeLedgerPage> seeded = setup_.orientation.pages;
  if (first_view) seeded.insert(seeded.end(), first_view->pages.begin(), first_view->pages.end());
  // Counted from the writing of these files. With a judge limit of 600 seconds and a share of 0.8,
  // the soft deadline falls 480 seconds from now, which leaves 120 seconds of the limit after it.
  const auto soft_after = std::chrono::duration<double>(setup_.retrieval_judge_timeout) * kSoftDeadlineShare;
  const int64_t soft_ticks = std::llround(soft_after.count() * json::DateTimeOffset::kTicksPerSecond);
  json::DateTimeOffset soft_deadline = json::DateTimeOffset::FromSystemTime(clock_.UtcNow());
  soft_deadline.utc_ticks += soft_ticks;

  // Scope version, budgets and soft deadline appear here and again in the run file below; a change
  // to one has to be made in both.
  JudgeLedgerHeader header{.eval_run_id = setup_.eval_run_id,
                           .question_id = question_.id,
                           .scope_version = state.scope_version,
                           .budgets = setup_.Budgets(),
                           .soft_deadline = soft_deadline,
                           .started_at = json::DateTimeOffset::FromSystemTime(clock_.UtcNow())};
  Result<JudgeLedgerWriter> ledger = JudgeLedgerWriter::Create(prepared.ledger_path, header);
  if (!ledger) return ledger.error();
  // A failed append closes the writer before the error is returned, and the run file is then not
  // written.
  for (const JudgeLedgerPage& page : seeded) {
    if (Result<void> appended = ledger->Append(page); !appended) {
      ledger->Dispose();
      return appended.error();
    }
  }
  // Closed before the run file names the path, because the evidence server adds its own pages to
  // this same ledger while the judge runs.
  ledger->Dispose();

  std::vector<EvidenceRunSource> sources;
  for (const EvidenceSourceDto& source : state.sources) sources.push_back(EvidenceRunSource::From(source));
  // Carries the scope token, so the file should exist no longer than the judge needs it:
  // JudgeAsync deletes it after the run, and PrepareRetrieval does so when the prompt cannot be
  // built.
  const EvidenceRunFile run_file{.eval_run_id = setup_.eval_run_id,
                                 .question_id = question_.id,
                                 .root_session_id = state.root_session_id,
                                 .scope_version = state.scope_version,
                                 .token = state.token,
                                 .deadline = state.deadline,
                                 .sources = std::move(sources),
                                 .budgets = setup_.Budgets(),
                                 .soft_deadline = soft_deadline,
                                 .ledger_path = prepared.ledger_path,
                                 .seeded_pages = std::move(seeded)};
  // Written last, so a run file on disk implies that its ledger was created and seeded. The
  // question's index picks the file, and the later path lookup and deletion must use the same
  // index.
  return setup_.Context().WriteRunFile(index_, run_file);
}

// The retrieval judge's files written, and a request with its tools, under
// a spend cap.
Result<void> EvidenceQuestionRun::PrepareRetrieval(Prepared& prepared, const std::string& tools_command) const {
  if (Result<void> seeded = SeedRetrievalFiles(prepared); !seeded) return seeded.error();
  const EvidenceScopeState& state = prepared.state;
  const std::optional<EvidenceFirstView>& first_view = prepared.first_view;
  // The judge reads the first view as a continuation of the orientation, matching the page order
  // in the ledger.
  const std::string orientation = setup_.orientation.text + (first_view ? first_view->text : std::string());
  Result<std::string> prompt = EvidenceJudgePrompts::BuildQuestionPrompt(
      question_, state.root_session_id, setup_.eval_run_id, orientation, setup_.Advertisement().max_tool_calls);
  if (!prompt) {
    // The run file is already on disk at this point, and JudgeAsync, which otherwise deletes it,
    // will not be reached.
    setup_.Context().DeleteRunFile(index_);
    return prompt.error();
  }
  ClaudeCliRequest& request = prepared.request;
  // One flag picks the prompt suffix and the schema here, and ReadAnswer tests it again before it
  // looks for obligations. If these came apart, the judge could be held to a schema that does not
  // match its prompt, or its obligations could go unread.
  const bool reporting = prepared.reporting;
  request.prompt =
      setup_.repo_context + *prompt + (reporting ? std::string(EvidenceJudgePrompts::kReportingSuffix) : "");
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(setup_.retrieval_judge_timeout);
  request.json_schema =
      reporting ? EvidenceJudgePrompts::ReportingVerdictSchema() : EvidenceJudgePrompts::PlainVerdictSchema();
  // The server finds its scope, budgets and ledger through the run file path given here, so
  // SeedRetrievalFiles must have succeeded first.
  request.mcp_config_json = EvidenceJudgePrompts::BuildMcpConfig(tools_command, setup_.session_id,
                                                                 setup_.Context().RunFilePath(index_), server_url_);
  request.allowed_tools = std::vector<std::string>(std::begin(EvidenceJudgePrompts::kJudgeTools),
                                                   std::end(EvidenceJudgePrompts::kJudgeTools));
  // Set on this route only. A run ended by the spend limit is reported under the code
  // "spend_budget".
  request.max_budget_usd = EvidenceJudgePrompts::kRetrievalSpendCapUsd;
  return {};
}

// The judge's run, and the ledger its evidence server wrote during it. A
// failed run ends the question, unless only its verdict could not be read.
auto EvidenceQuestionRun::JudgeAsync(Prepared& prepared) -> asio::awaitable<Result<Step<Judged>>> {
  // Each line goes to the observer at once and is also kept, since a failure reason below quotes
  // the lines.
  std::vector<std::string> log_lines;
  const HeadlessLog log = [&](std::string_view line) {
    log_lines.emplace_back(line);
    observer_.OnInfo("  " + std::string(line));
  };
  Result<ClaudeCliOutcome> ran =
      co_await judge_.RunDetailedAsync(std::move(prepared.request), std::nullopt, log, cancel_);
  // Comes after the run, because the evidence server needs the file during it, and before the
  // error check, so a run that returned an error leaves no run file behind. The one-shot route
  // writes none.
  if (!one_shot_) setup_.Context().DeleteRunFile(index_);
  if (!ran) co_return ran.error();

  // The judge has ended: its evidence server wrote its last page.
  Result<JudgeLedger> ledger = JudgeLedgerReader::Read(prepared.ledger_path);
  if (!ledger) co_return ledger.error();
  // A ledger without a footer gives no stop reason and is treated as not stopped.
  const std::optional<std::string> stop_reason = ledger->footer() ? ledger->footer()->stop_reason : std::nullopt;
  // Tested before the judge's own failure, so a run that broke off because the scope moved is not
  // reported as a failed judge.
  if (stop_reason == "scope_moved") co_return ScopeMovedOutcome();
  // Stored before the failure is handled, so that Failed can attach what an unsuccessful run used.
  if (ran->result) usage_ = EvalUsage::FromResult(*ran->result);

  if (ran->failure) {
    const std::string_view code = EvidenceQuestionSteps::FailureCode(*ran);
    if (code != "verdict_parse_failed") {
      // With the code "judge_timeout" and the log lines "a" and "b", the reason reads "claude
      // judge_timeout; a | b". Without log lines it ends after the code.
      std::string reason = "claude " + std::string(code);
      if (!log_lines.empty()) {
        reason += "; ";
        for (size_t i = 0; i < log_lines.size(); ++i) {
          if (i > 0) reason += " | ";
          reason += EvalVerdicts::Truncate(log_lines[i], kJudgeLineChars);
        }
      }
      std::optional<EvalQuestionFailure> record;
      // Only this code gets a record built from the ledger, which shows how far the judge came.
      // For the others the record stays empty and Failed builds a plain one from the code.
      if (code == "iteration_cap") {
        record = EvidenceCoverageMeasure::IterationCap(question_.category, question_.id, prepared.state, *ledger,
                                                       prepared.max_turns);
      }
      co_return Failed(std::string(code), std::move(reason), EvidenceQuestionSteps::JudgeCause(*ran),
                       std::move(record));
    }
  }
  // Only a stop reason from the known set counts as a budget stop. With any other, an answer
  // without a verdict fails the question instead of becoming "insufficient_evidence".
  std::optional<std::string> budget_stop =
      stop_reason && EvalStopReasons::kKnown.Contains(*stop_reason) ? stop_reason : std::nullopt;
  co_return Judged{.ran = std::move(*ran), .ledger = std::move(*ledger), .budget_stop = std::move(budget_stop)};
}

// The verdict, its citation handles and the reporting question's
// obligations out of the judge's answer. A judge stopped on a retrieval
// budget without a verdict leaves an "insufficient_evidence" one.
auto EvidenceQuestionRun::ReadAnswer(const Prepared& prepared, const Judged& judged) const -> Step<Answer> {
  Answer answer;
  answer.raw = judged.ran.result ? std::optional(judged.ran.result->result) : std::nullopt;
  std::optional<EvalQuestionAssessment> verdict;
  if (answer.raw) {
    // Parser warnings are passed on as notes and do not fail the question by themselves.
    verdict = EvalVerdicts::ParseVerdict(*answer.raw, question_,
                                         [&](std::string_view warning) { observer_.OnInfo(Note(warning)); });
    answer.tokens = EvidenceQuestionSteps::ParseCitationTokens(*answer.raw);
  }
  if (!verdict) {
    // Without a budget stop there is nothing to explain a missing verdict, so the question fails.
    // The reason quotes the start of the raw answer if there is one, and otherwise the judge's
    // cause goes into the reply.
    if (!judged.budget_stop) {
      const std::optional<std::string>& raw = answer.raw;
      return Failed(
          "verdict_parse_failed",
          raw ? "verdict JSON could not be parsed; raw response: " + EvalVerdicts::Truncate(*raw, kRawAnswerChars)
              : std::string("claude verdict_parse_failed"),
          raw ? std::string(EvidenceQuestionSteps::kUnreadableVerdictCause)
              : EvidenceQuestionSteps::JudgeCause(judged.ran));
    }
    verdict = EvalQuestionAssessment{
        .category = question_.category,
        .question_id = question_.id,
        .outcome = "insufficient_evidence",
        .finding = "Retrieval stopped on " + *judged.budget_stop + " and the judge returned no usable verdict.",
        .prompt_version = question_.prompt_version};
    answer.tokens.clear();
    answer.synthesized = true;
  }
  answer.verdict = std::move(*verdict);

  if (prepared.reporting) {
    if (answer.synthesized) {
      answer.not_reported = "budget_stop";
    } else if (std::optional<std::string> member =
                   answer.raw ? EvidenceQuestionSteps::ObligationsMember(*answer.raw) : std::nullopt) {
      answer.reported = EvalObligationContract::TryParse(*member);
      if (!answer.reported) answer.not_reported = "unparseable";
    }
  }
  return std::move(answer);
}

// The references to certify: the verdict's handles expanded, then the
// obligations' handles, each once and at most kMaxCitations.
auto EvidenceQuestionRun::CollectCitations(const JudgeLedger& ledger, const Answer& answer) const -> Citations {
  Citations citations{.expanded = JudgeCiteHandles::Expand(answer.tokens, ledger, JudgeCiteHandles::kMaxCitations)};
  // An unknown handle or one over the cap costs only that citation; the count is noted and the
  // question goes on.
  if (citations.expanded.dropped > 0) {
    observer_.OnInfo(Note(std::to_string(citations.expanded.dropped) +
                          " citation(s) dropped: unknown handle or over the " +
                          std::to_string(JudgeCiteHandles::kMaxCitations) + "-citation cap"));
  }
  std::vector<std::pair<std::string, std::string>>& obligation_tokens = citations.obligation_tokens;
  if (answer.reported) {
    for (const EvalReportedObligation& obligation : *answer.reported) {
      // The anchor is looked up before the other citations. The views point into the answer, which
      // has to outlive this loop.
      std::vector<std::string_view> handles{obligation.anchor};
      handles.insert(handles.end(), obligation.citations.begin(), obligation.citations.end());
      for (std::string_view handle : handles) {
        std::optional<std::string> ref;
        // Pages are searched in ledger order and the first one that knows the handle wins. A
        // handle found on no page is left out, so Assess will not see it as certified.
        for (const JudgeLedgerPage& page : ledger.pages()) {
          if (const std::string* found = page.cites.Find(handle)) {
            ref = *found;
            break;
          }
        }
        // Duplicates are judged by handle, not by reference: two handles for one reference both
        // stay, because Assess looks obligations up by handle.
        if (ref && std::none_of(obligation_tokens.begin(), obligation_tokens.end(),
                                [&](const auto& entry) { return entry.first == handle; })) {
          obligation_tokens.emplace_back(std::string(handle), std::move(*ref));
        }
      }
    }
  }
  std::set<std::string, std::less<>> cited_set;
  const auto cite = [&](const std::string& ref) {
    // The size is tested first, so nothing is marked as seen once the list is full. If the verdict
    // cites A and B, and the obligations' handles lead to B and C, the result is A, B, C.
    if (citations.cited.size() < static_cast<size_t>(JudgeCiteHandles::kMaxCitations) && cited_set.insert(ref).second) {
      citations.cited.push_back(ref);
    }
  };
  // The verdict's references go first and so take the places under the cap; references from
  // obligations get what remains.
  for (const std::string& ref : citations.expanded.references) cite(ref);
  for (const auto& entry : obligation_tokens) cite(entry.second);
  return citations;
}

// The citations the server certifies under the scope still held; none
// when the scope could not be renewed.
auto EvidenceQuestionRun::CertifyAsync(const std::vector<std::string>& cited)
    -> asio::awaitable<Result<Step<std::vector<EvalEvidenceCitation>>>> {
  using Certified = std::vector<EvalEvidenceCitation>;
  // With nothing cited, neither the scope nor the server is asked.
  if (cited.empty()) co_return Certified();
  EvidenceScopeClient& scope = setup_.Scope();
  // Held again because the judge's run may have outlasted the scope that PrepareAsync obtained.
  Result<EvidenceScopeStatus> held =
      co_await scope.EnsureScopeAsync(EvidenceScopeClient::kCertificationHeadroom, cancel_);
  if (!held) co_return held.error();
  if (*held == EvidenceScopeStatus::kMoved) co_return ScopeMovedOutcome();
  // Unlike in PrepareAsync, a scope that cannot be renewed does not fail the question here: the
  // verdict already exists and goes on with no certified citations.
  if (*held != EvidenceScopeStatus::kOk) {
    observer_.OnInfo(Note("certification skipped (" + std::string(ToString(*held)) +
                          "): " + scope.LastErrorOr(EvidenceScopeClient::kNoRenewalText) + "; " +
                          std::to_string(cited.size()) + " citation(s) not certified"));
    co_return Certified();
  }
  // Read after the renewal, so the token and version are the current ones and not the copy in
  // Prepared.
  const EvidenceScopeState& now = *scope.state();
  Result<EvidenceCertificationOutcome> outcome =
      co_await setup_.Citations().CertifyAsync(now.token, now.scope_version, cited, cancel_);
  if (!outcome) co_return outcome.error();
  if (outcome->scope_lost) co_return ScopeMovedOutcome();
  // The server may certify only part of the list. The rest is noted and then missing from what
  // Assess receives.
  if (outcome->dropped > 0) {
    observer_.OnInfo(
        Note(std::to_string(outcome->dropped) + " of " + std::to_string(cited.size()) + " citation(s) not certified"));
  }
  co_return std::move(outcome->certified);
}

// The verdict reconciled with the obligations whose handles were
// certified, and the citations coverage counts: the verdict's own certified
// ones, then the settled obligations'.
auto EvidenceQuestionRun::Assess(const Prepared& prepared, const Answer& answer, const Citations& citations,
                                 const std::vector<EvalEvidenceCitation>& certified) -> Assessed {
  std::map<std::string, EvalEvidenceCitation, std::less<>> by_ref;
  for (const EvalEvidenceCitation& citation : certified) by_ref.emplace(citation.ref, citation);
  EvalObligationRules::CertifiedHandles certified_tokens;
  for (const auto& [handle, ref] : citations.obligation_tokens) {
    // A handle counts as certified only if its reference came back. With e1 leading to A, e2 to B
    // and only A certified, the map holds e1 alone.
    if (const auto found = by_ref.find(ref); found != by_ref.end()) certified_tokens.emplace(handle, found->second);
  }
  Assessed assessed{.assessment = EvalObligationRules::Reconcile(answer.verdict, answer.reported, certified_tokens,
                                                                 prepared.reporting)};
  EvalQuestionAssessment& assessment = assessed.assessment;
  // True when at least one obligation is left after reconciliation.
  const bool settled = assessment.obligations && !assessment.obligations->empty();
  std::optional<std::string> not_reported = answer.not_reported;
  // The judge did report obligations but none was left, which is told apart from an empty report:
  // that one gets no reason.
  if (answer.reported && !answer.reported->empty() && !settled && !not_reported) not_reported = "uncertified";
  assessment.obligations_not_reported = settled ? std::nullopt : not_reported;

  std::set<std::string, std::less<>> kept_refs;
  // Keeps each reference once and stops at the cap, so what is added first has priority.
  const auto keep = [&](const EvalEvidenceCitation& citation) {
    if (assessed.kept.size() < static_cast<size_t>(JudgeCiteHandles::kMaxCitations) &&
        kept_refs.insert(citation.ref).second) {
      assessed.kept.push_back(citation);
    }
  };
  const std::set<std::string, std::less<>> own(citations.expanded.references.begin(),
                                               citations.expanded.references.end());
  // Certified citations include those requested only for obligations, so they are filtered by the
  // verdict's own references. With A, B and C certified and the verdict citing A and B, C is kept
  // only if a settled obligation uses it.
  for (const EvalEvidenceCitation& citation : certified) {
    if (own.contains(citation.ref)) keep(citation);
  }
  if (settled) {
    for (const EvalObligationResult& obligation : *assessment.obligations) {
      if (obligation.anchor) keep(*obligation.anchor);
      if (obligation.citations) {
        for (const EvalEvidenceCitation& citation : *obligation.citations) keep(citation);
      }
    }
  }
  return assessed;
}

// What the assessment covered of the session and of the trace, the judge's
// tool calls and the strategy it was shown.
Result<void> EvidenceQuestionRun::Measure(const Prepared& prepared, const Judged& judged, Assessed& assessed) const {
  EvalQuestionAssessment& assessment = assessed.assessment;
  std::optional<EvalEvidenceCoverage> coverage;
  EvalTraceCoverage trace_coverage;
  // The one-shot figures come from the prepared trace and the budget in the setup; the ledger is
  // consulted on the retrieval route only.
  if (one_shot_) {
    coverage = EvidenceCoverageMeasure::ForOneShot(prepared.state, assessed.kept);
    trace_coverage = EvalTraceCoverage{.mode = "one_shot",
                                       .trace_trimmed = false,
                                       .trace_chars = setup_.trace.chars,
                                       .trace_total_chars = setup_.trace.total_chars,
                                       .trace_limit_chars = setup_.one_shot_budget_chars};
  } else {
    coverage = EvidenceCoverageMeasure::ForRetrieval(prepared.state, judged.ledger, assessed.kept);
    // A judge stopped without a result has no turn count, so zero is passed.
    Result<EvalTraceCoverage> measured = EvidenceCoverageMeasure::RetrievalTraceCoverage(
        judged.ledger, judged.ran.result ? judged.ran.result->num_turns : 0, prepared.max_turns);
    if (!measured) return measured.error();
    trace_coverage = std::move(*measured);
  }
  // Uses the outcome as reconciled, so it must not run before Assess has settled it.
  assessment.evidence_coverage =
      EvidenceQuestionSteps::ReconcileEvidenceCoverage(assessment.outcome, std::move(coverage));
  assessment.trace_coverage = std::move(trace_coverage);
  // Left unset for a one-shot judge, which had no tools, so it differs from a retrieval judge that
  // made no calls.
  assessment.tools_used = one_shot_ ? std::nullopt : std::optional(judged.ledger.ToolCalls());
  const std::optional<EvidenceFirstView>& first_view = prepared.first_view;
  // Recorded from the view and not from the question, so a strategy whose view was never shown is
  // not claimed.
  assessment.strategy = first_view ? std::optional(first_view->strategy) : std::nullopt;
  assessment.strategy_version = first_view ? std::optional(first_view->strategy_version) : std::nullopt;
  return {};
}

// The assessment checked and reported, and the fact the judge asked to
// retain buffered for the finalize step.
EvidenceQuestionOutcome EvidenceQuestionRun::Complete(const Prepared& prepared, const Answer& answer,
                                                      EvalQuestionAssessment assessment) const {
  // Checks the assessment in its final form. A rejected one becomes a failure of the question,
  // still with its usage, and no fact is retained from it.
  if (std::optional<std::string> error = EvalContract::Validate(assessment)) {
    return Failed("chat_error", "assessment rejected: " + *error, "assessment rejected: " + *error);
  }
  // The observer gets a default usage when the judge reported none, while the returned outcome
  // leaves usage empty. This call must precede the move of the assessment below.
  observer_.OnQuestionCompleted(index_, total_, assessment, usage_.value_or(EvalUsage{}), ToWire(setup_.route),
                                clock_.SteadyNow() - prepared.started, true);
  if (answer.raw) {
    // Taken from the raw answer, independently of whether the verdict was the judge's own. Absent
    // vendor or session-kind lists are stored as empty ones.
    if (std::optional<JudgeFactPayload> fact = ExtractRetainFact(*answer.raw, question_.category, setup_.eval_run_id)) {
      setup_.Context().BufferRetainedFact(
          question_.category,
          RetainedFact{.text = std::move(fact->fact),
                       .vendors = fact->applies_to_vendors.value_or(std::vector<std::string>{}),
                       .session_kinds = fact->applies_to_session_kinds.value_or(std::vector<std::string>{})});
    }
  }
  return EvidenceQuestionOutcome{.assessment = std::move(assessment), .usage = usage_};
}

// Reports the failure and builds the outcome in one place, so the two stay together. A given
// record replaces the one made from the code, and the code is then unused. Usage is empty if the
// judge has not run yet.
EvidenceQuestionOutcome EvidenceQuestionRun::Failed(std::string code, std::string reason, std::string cause,
                                                    std::optional<EvalQuestionFailure> record) const {
  observer_.OnQuestionFailed(index_, total_, question_.category, question_.id, reason);
  EvalQuestionFailure failure =
      record
          ? std::move(*record)
          : EvalQuestionFailure{.category = question_.category, .question_id = question_.id, .code = std::move(code)};
  return EvidenceQuestionOutcome{.failure = std::move(failure), .usage = usage_, .cause = std::move(cause)};
}

// For category "tools", id "q1" and the note "x" this gives "  tools/q1: x", indented like the
// judge's log lines.
std::string EvidenceQuestionRun::Note(std::string_view note) const {
  return "  " + question_.category + "/" + question_.id + ": " + std::string(note);
}

}  // namespace drav
