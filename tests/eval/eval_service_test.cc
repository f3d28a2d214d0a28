/*
 * Covers the fixed inputs of an evaluation run: the trace token budget read from the environment,
 * the model name and MCP configuration for the judge, and the JSON schema its verdict must meet.
 * The schema is checked twice, first as text and then by validating sample verdicts against its
 * parsed form.
 */
#include "eval/eval_service.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/harness/json_schema_check.h"
#include "eval/judge_setup.h"

namespace drav {
namespace {

TEST(EvalServiceTest, TraceBudgetTakesOnlyAPositiveInteger) {
  // Surrounding whitespace and a plus sign are accepted. Everything else that is not a positive
  // number falls back to 200000, including 99999999999, which does not fit in int32_t and is not
  // clamped.
  const std::pair<std::optional<std::string>, int32_t> cases[] = {
      {std::nullopt, 200000}, {"0", 200000},        {"-5", 200000},  {"lots", 200000}, {"", 200000},
      {"12x", 200000},        {" 300000 ", 300000}, {"+1000", 1000}, {"\t7\n", 7},     {"99999999999", 200000},
  };
  for (const auto& [value, budget] : cases) {
    std::map<std::string, std::string> variables;
    // An unset variable is left out of the table, which keeps it distinct from the one set to an
    // empty string.
    if (value) variables["DRAV_EVAL_TRACE_TOKEN_BUDGET"] = *value;
    EXPECT_EQ(EvalService::TraceTokenBudget(EnvironmentTable(variables)), budget) << value.value_or("(unset)");
  }
}

TEST(EvalServiceTest, JudgeModelWidensOnlyTheExactSonnetNames) {
  EXPECT_EQ(JudgeSetup::JudgeModelFor("sonnet"), "sonnet[1m]");
  EXPECT_EQ(JudgeSetup::JudgeModelFor("claude-sonnet-4-6"), "claude-sonnet-4-6[1m]");
  // Matching is case-sensitive, and a name that is not matched passes through unchanged.
  EXPECT_EQ(JudgeSetup::JudgeModelFor("Sonnet"), "Sonnet");
  EXPECT_EQ(JudgeSetup::JudgeModelFor("opus"), "opus");
}

TEST(EvalServiceTest, McpConfigNamesTheJudgeServerForTheSession) {
  EXPECT_EQ(
      JudgeSetup::BuildJudgeMcpConfig("/opt/drav/drav", "s-1\"x", "http://127.0.0.1:9"),
      R"({"mcpServers":{"drav-judge":{"command":"/opt/drav/drav","args":["mcp","judge","--session","s-1\u0022x"],)"
      R"("env":{"DRAV_URL":"http://127.0.0.1:9"}}}})");
}

TEST(EvalServiceTest, LegacyVerdictSchemaAcceptsAVerdictAndRefusesExtras) {
  const std::string& schema_text = EvalService::LegacyVerdictSchema();
  // The schema text is compact, with no space anywhere, so the exact prefix and suffix checks
  // below can hold.
  EXPECT_EQ(schema_text.find(' '), std::string::npos);
  EXPECT_TRUE(schema_text.starts_with(R"({"type":"object","properties":{"category":{"type":"string"},)"));
  EXPECT_NE(schema_text.find(R"("verdict":{"type":["string","null"],"enum":["pass","warn","fail",null]})"),
            std::string::npos);
  EXPECT_TRUE(
      schema_text.ends_with(R"("required":["category","question_id","outcome","score","verdict","finding","evidence",)"
                            R"("recommendation","retain_fact"],"additionalProperties":false})"));
  const std::optional<JsonSchemaCheck::Value> schema = JsonSchemaCheck::Parse(schema_text);
  ASSERT_TRUE(schema);
  // Also returns false for text that does not parse, so a refused sample must still be well-formed
  // JSON to say anything about the schema.
  const auto accepts = [&](std::string_view verdict) {
    const std::optional<JsonSchemaCheck::Value> value = JsonSchemaCheck::Parse(verdict);
    return value && JsonSchemaCheck::Validate(*schema, *schema, *value, 0);
  };
  constexpr std::string_view kHead = R"({"category":"c","question_id":"q","outcome":"assessed",)";
  EXPECT_TRUE(accepts(std::string(kHead) +
                      R"("score":2,"verdict":"warn","finding":"x","evidence":null,"recommendation":"r",)"
                      R"("retain_fact":{"fact":"Uses Testcontainers","applies_to_vendors":["claude"]}})"));
  // A score of 6 lies above the permitted range.
  EXPECT_FALSE(accepts(std::string(kHead) +
                       R"("score":6,"verdict":"warn","finding":"x","evidence":null,"recommendation":"r",)"
                       R"("retain_fact":null})"));
  // The finding is present but empty, which is not enough.
  EXPECT_FALSE(accepts(std::string(kHead) +
                       R"("score":2,"verdict":"warn","finding":"","evidence":null,"recommendation":"r",)"
                       R"("retain_fact":null})"));
  // The values are acceptable here, but "strategy" is not a declared property and
  // additionalProperties is false.
  EXPECT_FALSE(accepts(std::string(kHead) +
                       R"("score":2,"verdict":"warn","finding":"x","evidence":null,"recommendation":"r",)"
                       R"("retain_fact":null,"strategy":"s"})"));
}

}  // namespace
}  // namespace drav
