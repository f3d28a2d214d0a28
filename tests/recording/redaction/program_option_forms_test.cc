// The password forms of common programs, from the corpus
// tests/support/fixtures/redaction/program_option_forms.jsonl: each form
// is redacted as its row says (or stays, when the row gives no "redacted"),
// as decoded text, as a JSON string's text and inside a whole transcript line.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "recording/redaction/secret_redactor.h"
#include "tests/recording/redaction/redaction_test_util.h"
#include "tests/support/build_paths.h"

namespace drav {
namespace {

using testing_support::ManualClock;
using testing_support::PatternRunner;

struct CorpusForm {
  std::string family;
  std::string text;
  std::string expected;  // the text itself for a form that stays
};

std::vector<CorpusForm> ReadCorpus() {
  std::ifstream in(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/redaction/program_option_forms.jsonl");
  std::vector<CorpusForm> forms;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const boost::json::object row = boost::json::parse(line).as_object();
    CorpusForm form{std::string(row.at("family").as_string()), std::string(row.at("text").as_string()), {}};
    const auto* redacted = row.if_contains("redacted");
    form.expected = redacted != nullptr ? std::string(redacted->as_string()) : form.text;
    forms.push_back(std::move(form));
  }
  return forms;
}

std::string CorpusJsonText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

std::string RedactCorpusLine(std::string line) {
  ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(std::move(line), budget, SecretPatterns::Main());
  EXPECT_FALSE(outcome.loss.has_value());
  return std::move(outcome.line);
}

TEST(ProgramOptionFormsTest, EveryCorpusFormIsRedactedOrKeptAsItsRowSays) {
  const std::vector<CorpusForm> forms = ReadCorpus();
  ASSERT_FALSE(forms.empty());
  std::map<std::string, int> per_family;
  const PatternRunner run;
  for (const CorpusForm& form : forms) {
    ++per_family[form.family];
    EXPECT_EQ(run.RedactSecrets(form.text), form.expected) << form.family << ": " << form.text;
    EXPECT_EQ(run.RedactSecrets(CorpusJsonText(form.text)), CorpusJsonText(form.expected))
        << form.family << ": " << form.text;
    const std::string line = R"({"type":"tool_result","content":")" + CorpusJsonText(form.text) + R"("})";
    EXPECT_EQ(RedactCorpusLine(line), R"({"type":"tool_result","content":")" + CorpusJsonText(form.expected) + R"("})")
        << line;
  }
  for (const auto& [family, count] : per_family) std::printf("%s: %d forms\n", family.c_str(), count);
}

}  // namespace
}  // namespace drav
