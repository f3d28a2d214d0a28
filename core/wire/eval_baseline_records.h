#pragma once

// The baseline output of an evaluation run: what each question and the
// retrospective cost and how long they took, the run's totals and its
// treatment. It is the file the command-line tool's `--baseline-out` writes;
// the daemon builds none of these, and their shape is a contract with the
// tool.
//
// The strings start empty and the lists start as empty lists; a JSON null
// read into either stays null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/wire/eval_assessment_records.h"

namespace drav {

// The treatment of a run: its gate, its budgets by name and a hash per
// named preamble.
struct EvalTreatment {
  bool gate_on = false;
  std::optional<json::Map<int64_t>> budgets = json::Map<int64_t>{};
  std::optional<json::Map<std::string>> preamble_hashes = json::Map<std::string>{};

  bool operator==(const EvalTreatment&) const = default;

  using R = EvalTreatment;
  static constexpr auto kJson =
      json::Record("EvalTreatment", json::Member("gate_on", &R::gate_on).Required(),
                   json::Member("budgets", &R::budgets), json::Member("preamble_hashes", &R::preamble_hashes));
};

// One judged question.
struct BaselineQuestionOutput {
  std::optional<std::string> question_id = std::string();
  std::optional<std::string> route = std::string();
  std::optional<EvalUsage> usage = EvalUsage{};
  int32_t calls = 0;
  int64_t elapsed_ms = 0;
  // The copy of the question's judge ledger under "<path>.ledgers/".
  std::optional<std::string> ledger_path;

  bool operator==(const BaselineQuestionOutput&) const = default;

  using R = BaselineQuestionOutput;
  static constexpr auto kJson = json::Record(
      "BaselineQuestionOutput", json::Member("question_id", &R::question_id), json::Member("route", &R::route),
      json::Member("usage", &R::usage), json::Member("calls", &R::calls), json::Member("elapsed_ms", &R::elapsed_ms),
      json::Member("ledger_path", &R::ledger_path).OmitWhenNull());
};

// One question that produced no judged result.
struct BaselineQuestionFailure {
  std::optional<std::string> question_id = std::string();
  std::optional<std::string> category = std::string();
  std::optional<std::string> reason = std::string();

  bool operator==(const BaselineQuestionFailure&) const = default;

  using R = BaselineQuestionFailure;
  static constexpr auto kJson =
      json::Record("BaselineQuestionFailure", json::Member("question_id", &R::question_id),
                   json::Member("category", &R::category), json::Member("reason", &R::reason));
};

struct BaselineRetrospectiveOutput {
  std::optional<EvalUsage> usage = EvalUsage{};
  int32_t calls = 0;
  int64_t elapsed_ms = 0;

  bool operator==(const BaselineRetrospectiveOutput&) const = default;

  using R = BaselineRetrospectiveOutput;
  static constexpr auto kJson =
      json::Record("BaselineRetrospectiveOutput", json::Member("usage", &R::usage), json::Member("calls", &R::calls),
                   json::Member("elapsed_ms", &R::elapsed_ms));
};

// The whole document of one run.
struct BaselineOutput {
  std::optional<std::string> session_id = std::string();
  std::optional<std::string> eval_run_id = std::string();
  std::optional<std::string> model = std::string();
  bool chain = false;
  std::optional<std::vector<BaselineQuestionOutput>> questions = std::vector<BaselineQuestionOutput>{};
  std::optional<std::vector<BaselineQuestionFailure>> failures = std::vector<BaselineQuestionFailure>{};
  std::optional<BaselineRetrospectiveOutput> retrospective;
  std::optional<EvalUsage> totals = EvalUsage{};
  int64_t total_elapsed_ms = 0;
  std::optional<EvalTreatment> treatment;

  bool operator==(const BaselineOutput&) const = default;

  using R = BaselineOutput;
  static constexpr auto kJson = json::Record(
      "BaselineOutput", json::Member("session_id", &R::session_id), json::Member("eval_run_id", &R::eval_run_id),
      json::Member("model", &R::model), json::Member("chain", &R::chain), json::Member("questions", &R::questions),
      json::Member("failures", &R::failures), json::Member("retrospective", &R::retrospective),
      json::Member("totals", &R::totals), json::Member("total_elapsed_ms", &R::total_elapsed_ms),
      json::Member("treatment", &R::treatment).OmitWhenNull());
};

}  // namespace drav
