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

using testing_support::Escaped;
using testing_support::PatternRunner;
using testing_support::RedactLine;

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

TEST(ProgramOptionFormsTest, EveryCorpusFormIsRedactedOrKeptAsItsRowSays) {
  const std::vector<CorpusForm> forms = ReadCorpus();
  ASSERT_FALSE(forms.empty());
  std::map<std::string, int> per_family;
  const PatternRunner run;
  for (const CorpusForm& form : forms) {
    ++per_family[form.family];
    EXPECT_EQ(run.RedactSecrets(form.text), form.expected) << form.family << ": " << form.text;
    EXPECT_EQ(run.RedactSecrets(Escaped(form.text)), Escaped(form.expected)) << form.family << ": " << form.text;
    const std::string line = R"({"type":"tool_result","content":")" + Escaped(form.text) + R"("})";
    EXPECT_EQ(RedactLine(line), R"({"type":"tool_result","content":")" + Escaped(form.expected) + R"("})") << line;
  }
  for (const auto& [family, count] : per_family) std::printf("%s: %d forms\n", family.c_str(), count);
}

}  // namespace
}  // namespace drav
