/*
 * Records each POST to the judge path and replies with the current scripted answer, which stays in
 * force until replaced.
 */
#include "tools/test_server/test_policy_judge.h"

namespace drav::test_server {

void TestPolicyJudge::Script(PolicyJudgeAnswer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<PolicyJudgeRequest> TestPolicyJudge::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<PolicyJudgeAnswer> TestPolicyJudge::Answer(std::string_view method, std::string_view path,
                                                         std::string_view content_type, std::string body) {
  if (path != kPolicyJudgePath) return std::nullopt;
  // Decided before anything is recorded, so a request with another method leaves no trace in
  // Requests(). Another path yields none instead.
  if (method != "POST") return PolicyJudgeAnswer{405, "", {}};
  std::lock_guard lock(mutex_);
  requests_.push_back({std::move(body), std::string(content_type)});
  return answer_;
}

}  // namespace drav::test_server
