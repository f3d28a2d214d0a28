// The forms a secret takes in a tool's output that the families must take
// whole (quoted values, in the decoded text and as a JSON string's text
// holds them; blanks before a key's colon; curl's bundled short options),
// and the near-misses beside them that stay as they are.

#include <gtest/gtest.h>

#include <string>

#include "recording/redaction/secret_redactor.h"
#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ManualClock;
using testing_support::PatternRunner;
using testing_support::ReplaceCase;

// Each text as a JSON string's text holds it: its quotes, backslashes and
// line feeds escaped.
std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

std::string RedactLine(std::string line) {
  ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(std::move(line), budget, SecretPatterns::Main());
  EXPECT_FALSE(outcome.loss.has_value());
  return std::move(outcome.line);
}

const ReplaceCase kForms[] = {
    // Quoted values of assignments, double and single.
    {R"(export DB_PASSWORD="Db-Pass-Word-9")", "export DB_PASSWORD=[REDACTED]"},
    {R"(API_KEY="abc123def456" next)", "API_KEY=[REDACTED] next"},
    {R"(AWS_SECRET_ACCESS_KEY="wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY")", "AWS_SECRET_ACCESS_KEY=[REDACTED]"},
    {"export DB_PASSWORD='two words'", "export DB_PASSWORD=[REDACTED]"},
    {R"(export GITHUB_TOKEN="a b c" && make)", "export GITHUB_TOKEN=[REDACTED] && make"},
    {R"(aws_secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY")", "aws_secret_access_key = [REDACTED]"},
    {R"(Endpoint=sb://x/;SharedAccessKey="abc def==";)", "Endpoint=sb://x/;SharedAccessKey=[REDACTED];"},
    // Key names with blanks on both sides of the colon, quoted values too.
    {"AWS_SECRET_ACCESS_KEY : wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "AWS_SECRET_ACCESS_KEY : [REDACTED]"},
    {"db_password  :  hunter2hunter2", "db_password  :  [REDACTED]"},
    {R"(password: "correct horse battery")", "password: [REDACTED]"},
    {"api_token : 'correct horse battery'", "api_token : [REDACTED]"},
    // curl's -u last of bundled short options.
    {"curl -su deploy:Curl-Pass-9 https://h", "curl -su deploy:[REDACTED] https://h"},
    {"curl -vu deploy:Curl-Pass-9 https://h", "curl -vu deploy:[REDACTED] https://h"},
    {"curl -sSu 'deploy:Curl-Pass-9' https://h", "curl -sSu 'deploy:[REDACTED]' https://h"},
    {"curl -fsSLudeploy:Curl-Pass-9 https://h", "curl -fsSLudeploy:[REDACTED] https://h"},
};

const std::string_view kNearMisses[] = {
    "sort -u names.txt",
    "ps -u root",
    "docker run -u 1000:1000 alpine id",
    "curl --upload-file ./notes.txt https://h",
    "aws_secret_access_key = os.environ['AWS_SECRET_ACCESS_KEY']",
    R"(curl -u "$CI_USER:$CI_PASS" https://h)",
    R"(curl -su "${CI_USER}:${CI_PASS}" https://h)",
    "curl -u deploy:$DEPLOY_PASS https://h",
    R"(API_KEY="" and API_KEY=\"\")",
    R"(password : "short")",
    "token ? a : b",
    R"(API_KEY="unclosed)",
};

TEST(SecretFormsTest, QuotedBlankedAndBundledFormsAreRedacted) {
  const PatternRunner run;
  for (const ReplaceCase& c : kForms) {
    // The decoded text, as the walk hands a string value over.
    EXPECT_EQ(run.RedactSecrets(c.input), c.expected) << c.input;
    // The text as a JSON string holds it, as a line that is not JSON (or a
    // JSON document inside a string) gives it.
    EXPECT_EQ(run.RedactSecrets(Escaped(c.input)), Escaped(c.expected)) << Escaped(c.input);
    // A whole transcript line holding the text as a tool's output.
    const std::string line = R"({"type":"tool_result","content":")" + Escaped(c.input) + R"("})";
    EXPECT_EQ(RedactLine(line), R"({"type":"tool_result","content":")" + Escaped(c.expected) + R"("})") << line;
  }
}

TEST(SecretFormsTest, NearMissesStayAsTheyAre) {
  const PatternRunner run;
  for (const std::string_view text : kNearMisses) {
    EXPECT_EQ(run.RedactSecrets(text), text);
    EXPECT_EQ(run.RedactSecrets(Escaped(text)), Escaped(text));
  }
}

}  // namespace
}  // namespace drav
