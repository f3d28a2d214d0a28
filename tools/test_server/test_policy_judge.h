#pragma once

// The policy judge route of the loopback test server: POST
// /api/policy/judge. Every request body is recorded; a test scripts the
// answer (status, body and how long the server holds it first). Members may
// be called from any thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav::test_server {

inline constexpr std::string_view kPolicyJudgePath = "/api/policy/judge";

struct PolicyJudgeAnswer {
  int status = 200;
  std::string body = R"({"outcome":"uncertain"})";
  std::chrono::milliseconds delay{0};
};

struct PolicyJudgeRequest {
  std::string body;
  std::string content_type;
};

class TestPolicyJudge {
 public:
  void Script(PolicyJudgeAnswer answer);
  std::vector<PolicyJudgeRequest> Requests() const;

  // The answer to a request for `path`; none when it is not the judge.
  std::optional<PolicyJudgeAnswer> Answer(std::string_view method, std::string_view path,
                                          std::string_view content_type, std::string body);

 private:
  mutable std::mutex mutex_;
  PolicyJudgeAnswer answer_;
  std::vector<PolicyJudgeRequest> requests_;
};

}  // namespace drav::test_server
