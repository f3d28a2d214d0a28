/*
 * Checks how a declared plan's JSON is judged finished and how its single values are read. Each
 * plan text is parsed, its progress and is_complete members are taken out, and both go to
 * DeclaredPlanState::IsFinished. A second test feeds bare values to the boolean and count readers,
 * whose treatment of odd input explains several plan results.
 */
#include "core/resume/declared_plan_state.h"

#include <string>

#include <gtest/gtest.h>

#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {
namespace {

// EXPECT_TRUE does not stop the test, so unparsable text is reported and a default element is
// returned instead of dereferencing an empty result.
json::JsonElement PlanElement(const std::string& text) {
  Result<json::JsonElement> element = json::ParseElement(text);
  EXPECT_TRUE(element) << text;
  return element ? *element : json::JsonElement();
}

// An absent member is passed on as a default JsonElement, so a plan without progress or
// is_complete goes through the same call.
bool PlanIsFinished(const std::string& plan_text) {
  const json::JsonElement plan = PlanElement(plan_text);
  return DeclaredPlanState::IsFinished(json::MemberOf(plan, "progress").value_or(json::JsonElement()),
                                       json::MemberOf(plan, "is_complete").value_or(json::JsonElement()));
}

TEST(DeclaredPlanStateTest, AnExplicitFinishedDecidesElseCountsAndTheCompleteFlag) {
  // A finished that is not a boolean decides nothing: with "true" as text the counts decide, and
  // as both are absent, 0 equals 0 and the plan is finished.
  const std::pair<const char*, bool> cases[] = {
      {R"({"progress":{"finished":false,"total_known":true,"completed":3,"total":3},"is_complete":true})", false},
      {R"({"progress":{"finished":true},"is_complete":false})", true},
      {R"({"progress":{"total_known":true,"completed":3,"total":3},"is_complete":true})", true},
      {R"({"progress":{"total_known":true,"completed":2,"total":3},"is_complete":true})", false},
      {R"({"progress":{"total_known":false,"completed":3,"total":3},"is_complete":true})", false},
      {R"({"progress":{"completed":3,"total":3},"is_complete":true})", false},
      {R"({"progress":{"total_known":true,"completed":3,"total":3}})", false},
      {R"({"progress":{"total_known":true},"is_complete":true})", true},
      {R"({"is_complete":true})", false},
      {R"({"progress":{"finished":"true","total_known":true},"is_complete":true})", true},
      {R"({"progress":{"total_known":"true"},"is_complete":true})", false},
      // Counts beyond 32 bits or with a fraction read as 0.
      {R"({"progress":{"total_known":true,"completed":4294967296,"total":0},"is_complete":true})", true},
      {R"({"progress":{"total_known":true,"completed":1.5,"total":0},"is_complete":true})", true},
      // A progress of another kind is not finished rather than an error.
      {R"({"progress":[true],"is_complete":true})", false},
      {R"({"progress":"finished","is_complete":true})", false},
  };
  for (const auto& [plan, finished] : cases) EXPECT_EQ(PlanIsFinished(plan), finished) << plan;
}

TEST(DeclaredPlanStateTest, ReadsOnlyTheLiteralTrueAnd32BitWholeNumbers) {
  const std::pair<const char*, bool> truths[] = {{"true", true}, {"false", false}, {"\"true\"", false},
                                                 {"1", false},   {"null", false},  {"{}", false}};
  for (const auto& [text, truth] : truths) EXPECT_EQ(DeclaredPlanState::IsTrue(PlanElement(text)), truth) << text;
  // INT32_MIN still fits, while 2147483648 is one above INT32_MAX and gives 0, not a clipped or
  // wrapped number.
  const std::pair<const char*, int32_t> numbers[] = {
      {"7", 7}, {"-2147483648", INT32_MIN}, {"2147483648", 0}, {"1.5", 0}, {"\"3\"", 0}, {"[3]", 0}};
  for (const auto& [text, number] : numbers) {
    EXPECT_EQ(DeclaredPlanState::IntOrZero(PlanElement(text)), number) << text;
  }
  EXPECT_EQ(DeclaredPlanState::IntOrZero(json::JsonElement()), 0);
}

}  // namespace
}  // namespace drav
