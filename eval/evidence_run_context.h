#pragma once

// The private directory of one evidence-route evaluation and what lives in
// it: per question a run file (what the judge's evidence server needs: the
// scope token, deadlines, budgets, the seeded pages), written just before the
// judge starts and deleted as soon as it returns, and a judge ledger, kept
// until the directory goes. Also the facts judges asked to retain, buffered
// until the evaluation is finalised, the sweep of directories that earlier
// processes left behind, and the prepared state of an evidence evaluation.
//
// Run directories live under one root that the caller creates owner-only
// (the daemon's "eval-runs"): never the shared temporary directory, where
// another local user could plant names or links beside the judge's evidence.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/config/profile.h"
#include "core/json/values.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_evidence_records.h"
#include "core/wire/eval_records.h"
#include "eval/eval_observer.h"
#include "eval/evidence_orientation.h"
#include "eval/evidence_route.h"
#include "eval/evidence_run_records.h"
#include "eval/evidence_trace.h"
#include "eval/judge_ledger_records.h"

namespace drav {

class Clock;
class EvidenceCitationClient;
class EvidenceReadClient;
class EvidenceScopeClient;

// A fact a judge asked the server to keep, and the vendors and session
// kinds it applies to.
struct RetainedFact {
  std::string text;
  std::vector<std::string> vendors;
  std::vector<std::string> session_kinds;

  bool operator==(const RetainedFact&) const = default;
};

// Stores one retained fact on the server: true when the server kept it.
class IRetainedFactPoster {
 public:
  virtual ~IRetainedFactPoster() = default;
  virtual boost::asio::awaitable<Result<bool>> PostAsync(const std::string& category, const RetainedFact& fact,
                                                         CancelToken cancel) = 0;
};

// What the judge's evidence server reads for one question.
struct EvidenceRunFile {
  std::optional<std::string> eval_run_id;
  std::optional<std::string> question_id;
  std::optional<std::string> root_session_id;
  std::optional<std::string> scope_version;
  std::optional<std::string> token;
  json::DateTimeOffset deadline;
  std::vector<EvidenceRunSource> sources;
  EvidenceRunBudgets budgets;
  json::DateTimeOffset soft_deadline;
  std::optional<std::string> ledger_path;
  std::vector<JudgeLedgerPage> seeded_pages;

  bool operator==(const EvidenceRunFile&) const = default;

  // One compact object, "version" 1 first; fails when a seeded page cannot
  // be written.
  Result<std::string> ToJson() const;
};

class EvidenceRunContext {
 public:
  static constexpr std::string_view kDirectoryPrefix = "drav-eval-";
  static constexpr std::chrono::hours kStaleAfter{24};
  static constexpr int32_t kMaxSweptPerCall = 32;

  struct Sweep {
    int32_t removed = 0;
    // What the sweep could not do, one line each.
    std::vector<std::string> messages;
  };

  // A new "drav-eval-<16 hex>" directory, exactly 0700, under `root`; a
  // name that exists is never reused.
  static Result<std::unique_ptr<EvidenceRunContext>> Create(std::string eval_run_id, const std::string& root);
  // Removes up to 32 "drav-eval-*" directories under `root` last written a
  // day ago or earlier: real directories of this user, mode exactly 0700,
  // never through a link.
  static Sweep SweepStale(const std::string& root, const Clock& clock);

  EvidenceRunContext(const EvidenceRunContext&) = delete;
  EvidenceRunContext& operator=(const EvidenceRunContext&) = delete;

  const std::string& RunDirectory() const { return directory_; }
  const std::string& EvalRunId() const { return eval_run_id_; }
  // "q<N>.run.json" and "q<N>.ledger.jsonl" in the run directory.
  std::string RunFilePath(int32_t question) const;
  std::string LedgerFilePath(int32_t question) const;

  // Creates the question's run file new, 0600; an existing one is an error
  // and is left as it is.
  Result<void> WriteRunFile(int32_t question, const EvidenceRunFile& file) const;
  // Deletes the question's run file; a missing one or a failed delete is
  // nothing to report.
  void DeleteRunFile(int32_t question) const;

  void BufferRetainedFact(std::string category, RetainedFact fact);
  void DiscardRetainedFacts();
  // Posts the buffered facts in order, the buffer emptied first; the number
  // the server kept, each told to `observer`. A refused fact is dropped; a
  // failed post ends the drain with its error.
  boost::asio::awaitable<Result<int32_t>> DrainRetainedFactsAsync(IRetainedFactPoster& poster, IEvalObserver& observer,
                                                                  CancelToken cancel);

  // Deletes the directory once (whoever calls first), its facts discarded;
  // a directory already gone is nothing to do.
  Result<void> DeleteDirectory();

 private:
  EvidenceRunContext(std::string directory, std::string eval_run_id)
      : directory_(std::move(directory)), eval_run_id_(std::move(eval_run_id)) {}

  const std::string directory_;
  const std::string eval_run_id_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, RetainedFact>> facts_;
  std::atomic<bool> deleted_{false};
};

// The prepared state of one evidence-route evaluation: built once by its
// preparation, read by every question and by the finalize step.
class EvidenceRunSetup {
 public:
  static constexpr std::chrono::minutes kOneShotJudgeTimeout{5};
  static constexpr std::chrono::minutes kRetrievalJudgeTimeout{10};
  static constexpr std::chrono::minutes kRetrospectiveJudgeTimeout{15};
  static constexpr int32_t kExtraRetrievalTurns = 4;

  // The first budget of the advertisement below zero, by its wire name:
  // such an advertisement cannot be run.
  static std::optional<std::string_view> NegativeBudget(const EvalEvidenceAdvertisementDto& advertisement);

  EvidenceRunSetup(std::unique_ptr<EvidenceRunContext> context, std::unique_ptr<EvidenceScopeClient> scope,
                   std::unique_ptr<EvidenceReadClient> reader, std::unique_ptr<EvidenceCitationClient> citations,
                   EvalEvidenceAdvertisementDto advertisement);
  ~EvidenceRunSetup();
  EvidenceRunSetup(const EvidenceRunSetup&) = delete;
  EvidenceRunSetup& operator=(const EvidenceRunSetup&) = delete;

  EvidenceRunContext& Context() const { return *context_; }
  EvidenceScopeClient& Scope() const { return *scope_; }
  const EvidenceReadClient& Reader() const { return *reader_; }
  const EvidenceCitationClient& Citations() const { return *citations_; }
  const EvalEvidenceAdvertisementDto& Advertisement() const { return advertisement_; }

  EvidenceRunBudgets Budgets() const;
  // The retrieval judge's turn limit.
  int32_t MaxTurns() const { return advertisement_.max_tool_calls + kExtraRetrievalTurns; }

  // Releases the scope's hold (its failure is the scope client's
  // release_failure()), then deletes the run directory whatever the release
  // did; the deletion's failure is the answer.
  boost::asio::awaitable<Result<void>> DisposeAsync();

  EvidenceTraceResult trace;
  EvidenceOrientation orientation;
  std::vector<EvalQuestionDto> questions;  // reconciled with the catalog
  std::optional<std::string> reporting_question_id;
  std::string eval_run_id;
  std::string session_id;
  std::string encoded_session_id;  // for paths
  std::string retrospective_prompt;
  std::string retrospective_prompt_version;
  std::string model;  // as requested, before JudgeModelFor
  Profile profile;
  // The repository block put ahead of every judge prompt of the run.
  std::string repo_context;
  // A strategy's first view (or the answer that there is none), read once.
  std::map<std::string, std::optional<EvidenceFirstView>, std::less<>> first_views;
  EvidenceRoute route = EvidenceRoute::kRetrieval;
  int32_t one_shot_budget_chars = 0;
  std::chrono::nanoseconds one_shot_judge_timeout = kOneShotJudgeTimeout;
  std::chrono::nanoseconds retrieval_judge_timeout = kRetrievalJudgeTimeout;
  std::chrono::nanoseconds retrospective_judge_timeout = kRetrospectiveJudgeTimeout;

 private:
  std::unique_ptr<EvidenceRunContext> context_;
  std::unique_ptr<EvidenceScopeClient> scope_;
  std::unique_ptr<EvidenceReadClient> reader_;
  std::unique_ptr<EvidenceCitationClient> citations_;
  EvalEvidenceAdvertisementDto advertisement_;
};

// What one evidence-route question came to.
struct EvidenceQuestionOutcome {
  std::optional<EvalQuestionAssessment> assessment;
  std::optional<EvalQuestionFailure> failure;
  std::optional<EvalUsage> usage;
  // The scope moved under the question: the whole evaluation stops.
  bool scope_moved = false;
  // With a failure: what the daemon saw end the question, as one line that
  // may quote the judge's output.
  std::optional<std::string> cause;

  bool operator==(const EvidenceQuestionOutcome&) const = default;
};

}  // namespace drav
