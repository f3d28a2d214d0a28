#pragma once

// One question of the evidence route, in named steps: prepare (the scope
// held for the question, the judge's ledger seeded and its request built),
// judge (its run, read back through the ledger its evidence server left),
// read its answer, certify the citations under the scope still held, and
// measure what the assessment covered. A step may end the question with an
// outcome of its own: a failure for the reply, or a moved scope.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/wire/eval_assessment_records.h"
#include "eval/evidence_run_context.h"

namespace drav {

class ClaudeCliRunner;
class IEvalObserver;
class JudgeLedger;
class JudgeToolsCommand;

class EvidenceQuestionRun {
 public:
  static constexpr int32_t kOneShotMaxTurns = 3;
  // The share of the retrieval judge's limit after which its soft deadline
  // falls.
  static constexpr double kSoftDeadlineShare = 0.8;

  // `judge` runs the judge; `tools_command` starts its evidence server. The
  // references outlive the run.
  EvidenceQuestionRun(const ClaudeCliRunner& judge, const JudgeToolsCommand& tools_command, EvidenceRunSetup& setup,
                      std::string server_url, EvalQuestionDto question, std::string model, int32_t index, int32_t total,
                      IEvalObserver& observer, const Clock& clock, CancelToken cancel);

  // Reports the question started, then completed or failed; errors are the
  // run's own (a file that cannot be written, the caller's cancellation).
  boost::asio::awaitable<Result<EvidenceQuestionOutcome>> RunAsync();

 private:
  struct Prepared;
  struct Judged;
  struct Answer;
  struct Citations;
  struct Assessed;
  // A step's product, or the outcome that ends the question there.
  template <typename T>
  using Step = std::variant<T, EvidenceQuestionOutcome>;

  boost::asio::awaitable<Result<Step<Prepared>>> PrepareAsync();
  Result<void> PrepareOneShot(Prepared& prepared) const;
  boost::asio::awaitable<Result<Step<std::optional<EvidenceFirstView>>>> FirstViewAsync(
      const EvidenceScopeState& state);
  Result<void> PrepareRetrieval(Prepared& prepared, const std::string& tools_command) const;
  Result<void> SeedRetrievalFiles(const Prepared& prepared) const;
  boost::asio::awaitable<Result<Step<Judged>>> JudgeAsync(Prepared& prepared);
  Step<Answer> ReadAnswer(const Prepared& prepared, const Judged& judged) const;
  Citations CollectCitations(const JudgeLedger& ledger, const Answer& answer) const;
  boost::asio::awaitable<Result<Step<std::vector<EvalEvidenceCitation>>>> CertifyAsync(
      const std::vector<std::string>& cited);
  static Assessed Assess(const Prepared& prepared, const Answer& answer, const Citations& citations,
                         const std::vector<EvalEvidenceCitation>& certified);
  Result<void> Measure(const Prepared& prepared, const Judged& judged, Assessed& assessed) const;
  EvidenceQuestionOutcome Complete(const Prepared& prepared, const Answer& answer,
                                   EvalQuestionAssessment assessment) const;
  // `reason` goes to the observer; `cause`, one line, to the reply.
  EvidenceQuestionOutcome Failed(std::string code, std::string reason, std::string cause,
                                 std::optional<EvalQuestionFailure> record = std::nullopt) const;
  std::string Note(std::string_view note) const;

  const ClaudeCliRunner& judge_;
  const JudgeToolsCommand& tools_command_;
  EvidenceRunSetup& setup_;
  const std::string server_url_;
  const EvalQuestionDto question_;
  const std::string model_;
  const int32_t index_;
  const int32_t total_;
  IEvalObserver& observer_;
  const Clock& clock_;
  const CancelToken cancel_;
  const bool one_shot_;
  // What the judge reported it used, once it has run.
  std::optional<EvalUsage> usage_;
};

}  // namespace drav
