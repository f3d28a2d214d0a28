#pragma once

// A policy judge gateway whose answer is scripted, keeping every request it
// was asked to build (for the budget it was given).

#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/policy/claude/claude_judge_declarations.h"
#include "core/policy/line_redactor.h"
#include "core/policy/policy_document.h"
#include "core/policy/policy_judge.h"
#include "core/policy/policy_snapshot.h"

namespace drav::testing_support {

class ScriptedJudgeGateway final : public IPolicyJudgeGateway {
 public:
  // Throws when `throws` is set.
  Result<PolicyJudgeResult> answer = PolicyJudgeResult::PassThrough(judge_failure::kUncertain);
  bool throws = false;
  std::vector<PolicyJudgeRequestV1> requests;
  std::vector<std::chrono::milliseconds> budgets;

  boost::asio::awaitable<Result<PolicyJudgeResult>> ConsultAsync(PolicyJudgeRequestBuild build,
                                                                 std::chrono::milliseconds budget,
                                                                 CancelToken) override {
    budgets.push_back(budget);
    requests.push_back(build(static_cast<int32_t>(budget.count())));
    if (throws) throw std::runtime_error("the judge client broke");
    co_return answer;
  }
};

// The session the policy seams' tests ask about.
inline constexpr std::string_view kSeamSessionId = "0f8fad5bd9cb469fa16570867728950e";

// A redactor that keeps every text as it is.
class KeepText final : public ILineRedactor {
 public:
  std::string Redact(std::string text) const override { return text; }
};

// A snapshot of one user approvals.yaml holding `yaml`.
inline PolicySnapshot SnapshotOf(std::string_view yaml) {
  Result<PolicyDocument> document = PolicyDocumentBinder::Bind(yaml, PolicyScope::kUser);
  EXPECT_TRUE(document) << document.error().message;
  PolicySnapshot snapshot;
  snapshot.documents.push_back(PolicyScopeDocument{PolicyScope::kUser, "/c/approvals.yaml", std::string(yaml),
                                                   document ? *document : PolicyDocument{}});
  snapshot.id = PolicySnapshotBuilder::ComputeId(snapshot.documents);
  return snapshot;
}

// Declares no turns and an incomplete, empty list of refusals.
class NoClaudeJudgeDeclarations final : public IClaudeJudgeDeclarations {
 public:
  ClaudeJudgeDeclarations Read(const std::optional<std::string>&, const std::optional<std::string>&,
                               const std::string&, const std::string&) override {
    return ClaudeJudgeDeclarations::Unavailable();
  }
};

}  // namespace drav::testing_support
