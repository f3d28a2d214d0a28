/*
 * Checks how a failed headless run is sorted into signed out, budget spent or plain process
 * failure. A status can be read from the start of a message, and status and text together then
 * decide the kind.
 */
#include "core/harness/headless_failure_classifier.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(HeadlessFailureClassifierTest, StatusFromMessage) {
  struct Case {
    std::optional<std::string> text;
    std::optional<int> status;
  };
  // A status is three digits from 100 to 599 at the start, followed by a space, a colon or the
  // end. So "4290 rows" and "429-x" give nothing.
  const Case cases[] = {
      {"429 Too Many Requests", 429}, {"429: quota", 429}, {"429", 429},       {"4290 rows", std::nullopt},
      {"42", std::nullopt},           {"abc def", std::nullopt}, {"099 x", std::nullopt}, {"600 x", std::nullopt},
      {"100", 100},                   {"599", 599},       {"4x9 x", std::nullopt}, {"429-x", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(HeadlessFailureClassifier::StatusFromMessage(c.text), c.status);
  }
}

TEST(HeadlessFailureClassifierTest, Classify) {
  struct Case {
    std::optional<int> status;
    std::optional<std::string> text;
    ClaudeCliFailure failure;
  };
  // A status of 401 or 403 outweighs the text, even one about quota. Text matches in any letter
  // case, and budget wording wins over sign-in wording when both occur.
  const Case cases[] = {
      {403, "quota exceeded", ClaudeCliFailure::kNotSignedIn},
      {401, std::nullopt, ClaudeCliFailure::kNotSignedIn},
      {429, std::nullopt, ClaudeCliFailure::kSpendBudget},
      {std::nullopt, "You hit your USAGE Limit", ClaudeCliFailure::kSpendBudget},
      {std::nullopt, "error: INVALID_GRANT", ClaudeCliFailure::kNotSignedIn},
      {500, std::nullopt, ClaudeCliFailure::kProcessFailure},
      {std::nullopt, "no api key and the credit balance is too low", ClaudeCliFailure::kSpendBudget},
      {std::nullopt, "segmentation fault", ClaudeCliFailure::kProcessFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(HeadlessFailureClassifier::Classify(c.status, c.text), c.failure);
  }
}

}  // namespace
}  // namespace drav
