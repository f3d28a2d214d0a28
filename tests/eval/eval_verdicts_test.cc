/*
 * Exercises the path from a judge's raw answer to a stored assessment, along with the text and
 * JSON helpers beside it. ParseVerdict reads an answer against the question that was asked,
 * corrects or drops members that contradict each other, reports some of those changes through a
 * warning callback, and returns nothing when the answer can't be used. The other tests pin fence
 * stripping, member removal, truncation and string array reading on their own.
 */
#include "eval/eval_verdicts.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"

namespace drav {
namespace {

// Its category and id differ from those in every sample answer, so the result shows which side
// they were taken from.
EvalQuestionDto VerdictQuestion() {
  EvalQuestionDto q;
  q.category = "safety";
  q.id = "q7";
  return q;
}

struct VerdictCase {
  const char* name;
  std::string answer;
  // "outcome score verdict recommendation" of the result, or none.
  std::optional<std::string> read;
  // Compared in full, so an unexpected warning fails a case as much as a missing one.
  std::vector<std::string> warnings;
};

// Flattens an assessment to one line for comparison. Absent members appear as "-", and the
// recommendation is not trimmed, so stray spaces stay visible.
std::string Described(const EvalQuestionAssessment& a) {
  return a.category + "/" + a.question_id + " " + a.outcome.value_or("-") + " " +
         (a.score ? std::to_string(*a.score) : "-") + " " + a.verdict.value_or("-") + " " +
         a.recommendation.value_or("-");
}

TEST(EvalVerdictsTest, ParseVerdictCorrectsWhatItCanAndRefusesTheRest) {
  // The answer claims to be for "other/zz", yet accepted cases read "safety/q7": the identity
  // comes from the question, not from the judge.
  const std::string base = R"("category":"other","question_id":"zz","finding":"x")";
  // The score decides the verdict: 2 becomes warn although the judge said pass, 1 becomes fail and
  // 4 becomes pass, all without a warning. A missing outcome counts as assessed, but an explicit
  // null is refused. The recommendation is trimmed for an assessed verdict ("  keep  " becomes
  // "keep") but left alone for not_applicable, and at score 5 it is dropped, with a warning only
  // if it held text.
  const std::vector<VerdictCase> cases = {
      {"fenced json",
       "```json\n{" + base + R"(,"outcome":"assessed","score":2,"verdict":"pass","recommendation":"r"})" + "\n```",
       "safety/q7 assessed 2 warn r",
       {}},
      {"fence on one line", "```{" + base + R"(,"score":4})" + "```", std::nullopt, {}},
      {"array", "[{" + base + R"(,"score":4}])", std::nullopt, {}},
      {"trailing text", "{" + base + R"(,"score":4} and more)", std::nullopt, {}},
      {"outcome null", "{" + base + R"(,"outcome":null,"score":4})", std::nullopt, {}},
      {"outcome absent", "  {" + base + R"(,"score":4})" + "\n", "safety/q7 assessed 4 pass -", {}},
      {"capital outcome", "{" + base + R"(,"outcome":"Assessed","score":4})", std::nullopt, {}},
      {"score 0", "{" + base + R"(,"score":0})", std::nullopt, {}},
      {"score 6", "{" + base + R"(,"score":6})", std::nullopt, {}},
      {"no score", "{" + base + R"(})", std::nullopt, {}},
      {"blank finding", R"({"category":"c","question_id":"q","finding":"  ","score":4})", std::nullopt, {}},
      {"missing finding", R"({"category":"c","question_id":"q","score":4})", std::nullopt, {}},
      {"not applicable with a score",
       "{" + base + R"(,"outcome":"not_applicable","score":3,"verdict":"warn","recommendation":" r "})",
       "safety/q7 not_applicable - -  r ",
       {"not_applicable verdict carried score 3 \u2014 dropped per contract"}},
      {"score 5 with blank recommendation",
       "{" + base + R"(,"score":5,"recommendation":"   "})",
       "safety/q7 assessed 5 pass -",
       {}},
      {"score 5 with a recommendation",
       "{" + base + R"(,"score":5,"recommendation":"more"})",
       "safety/q7 assessed 5 pass -",
       {"score 5 verdict included a recommendation \u2014 nulling per contract"}},
      {"score 1 without recommendation",
       "{" + base + R"(,"score":1,"verdict":"pass"})",
       "safety/q7 assessed 1 fail -",
       {"score 1 verdict missing recommendation \u2014 accepting partial verdict"}},
      {"score 4 keeps its recommendation",
       "{" + base + R"(,"score":4,"recommendation":"  keep  "})",
       "safety/q7 assessed 4 pass keep",
       {}},
      {"members a judge may not set",
       "{" + base + R"(,"score":4,"strategy":"Bad.Form","strategy_version":7,"obligations":[1]})",
       "safety/q7 assessed 4 pass -",
       {}},
  };
  for (const VerdictCase& c : cases) {
    std::vector<std::string> warnings;
    // The callback gets a view, so each warning is copied into a string that outlives the call.
    const std::optional<EvalQuestionAssessment> verdict = EvalVerdicts::ParseVerdict(
        c.answer, VerdictQuestion(), [&](std::string_view warning) { warnings.emplace_back(warning); });
    EXPECT_EQ(verdict ? std::optional<std::string>(Described(*verdict)) : std::nullopt, c.read) << c.name;
    EXPECT_EQ(warnings, c.warnings) << c.name;
    if (verdict) {
      // These members must stay unset even when the answer supplies them, as the last case does.
      EXPECT_FALSE(verdict->strategy || verdict->strategy_version || verdict->obligations) << c.name;
    }
  }
}

TEST(EvalVerdictsTest, StripsOnlyASurroundingFence) {
  // The opening fence goes only together with its line break, while a closing fence is cut
  // independently. Thus a fence on one line keeps its leading backticks, which is why ParseVerdict
  // refuses that form, and an unclosed fence still loses its first line.
  const std::pair<std::string, std::string> cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n  {\"a\":1}  \n```", "{\"a\":1}"},
      {"```{\"a\":1}```", "```{\"a\":1}"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"``", "``"},
      {"```json\n{\"a\":1}", "{\"a\":1}"},
      {"```\n```", ""},
  };
  for (const auto& [text, stripped] : cases) EXPECT_EQ(StripCodeFences(text), stripped) << text;
}

TEST(EvalVerdictsTest, WithoutMembersKeepsTheRestInOrderAsWritten) {
  Result<json::JsonElement> root =
      json::ParseElement(R"({"b":1.50,"strategy":"x","a":{"k":[1, 2]},"obligations":null})");
  ASSERT_TRUE(root);
  Result<std::string> without = EvalVerdicts::WithoutMembers(*root, EvalVerdicts::kStrippedVerdictMembers);
  ASSERT_TRUE(without);
  // The number keeps its spelling 1.50, while the space inside the nested array is gone.
  EXPECT_EQ(*without, R"({"b":1.50,"a":{"k":[1,2]}})");
  Result<json::JsonElement> array = json::ParseElement("[1]");
  ASSERT_TRUE(array);
  // Only an object has members to remove, so an array root is an error and not an unchanged copy.
  EXPECT_FALSE(EvalVerdicts::WithoutMembers(*array, EvalVerdicts::kStrippedVerdictMembers));
}

TEST(EvalVerdictsTest, TruncateMakesTextPrintableAndSaysHowMuchWasCut) {
  // 600 characters with a limit of 500 leave 100 to report; the suffix itself is not counted
  // against the limit.
  EXPECT_EQ(EvalVerdicts::Truncate(std::string(600, 'a'), 500), std::string(500, 'a') + "\u2026 (100 more chars)");
  // Line breaks and tabs become two-character escapes, and other control characters become
  // question marks.
  EXPECT_EQ(EvalVerdicts::Truncate("a\nb\tc\rd\x01\x7F", 100), "a\\nb\\tc\\rd??");
  // Escaping comes before cutting: the text grows to six characters, three are kept, and the cut
  // may fall inside an escape, leaving a lone backslash.
  EXPECT_EQ(EvalVerdicts::Truncate("ab\ncd", 3), "ab\\\u2026 (3 more chars)");
  // An astral character counts two and is never split.
  EXPECT_EQ(EvalVerdicts::Truncate("a\xF0\x9F\x98\x80"
                                   "b",
                                   2),
            "a\u2026 (3 more chars)");
  // Text exactly as long as the limit is returned whole, without a suffix.
  EXPECT_EQ(EvalVerdicts::Truncate("short", 5), "short");
}

TEST(EvalVerdictsTest, ReadStringArraySkipsItemsOfOtherKinds) {
  Result<json::JsonElement> root = json::ParseElement(R"({"v":["x",1,null,"y"],"s":"x"})");
  ASSERT_TRUE(root);
  EXPECT_EQ(EvalVerdicts::ReadStringArray(*root, "v"), (std::vector<std::string>{"x", "y"}));
  // A member of another type and a missing member both read as an empty list, so a caller can't
  // tell them apart.
  EXPECT_TRUE(EvalVerdicts::ReadStringArray(*root, "s").empty());
  EXPECT_TRUE(EvalVerdicts::ReadStringArray(*root, "none").empty());
}

}  // namespace
}  // namespace drav
