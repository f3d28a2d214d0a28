#pragma once

// The policy judge route of the loopback test server: POST
// /api/policy/judge, "uncertain" until a test scripts another answer.

#include <string_view>

#include "tools/test_server/test_scripted_post.h"

namespace drav::test_server {

inline constexpr std::string_view kPolicyJudgePath = "/api/policy/judge";

using PolicyJudgeAnswer = ScriptedPostAnswer;
using PolicyJudgeRequest = ScriptedPostRequest;

class TestPolicyJudge final : public TestScriptedPost {
 public:
  TestPolicyJudge() : TestScriptedPost(kPolicyJudgePath, {200, R"({"outcome":"uncertain"})", {}}) {}
};

}  // namespace drav::test_server
