#include "recording/redaction/secret_redactor.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ManualClock;
using testing_support::TickingClock;

RedactionOutcome Redact(std::string line) {
  ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  return SecretRedactor::RedactLineWithOutcome(std::move(line), budget, SecretPatterns::Main());
}

struct WalkCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The walk's change rules: only string values are redacted, a comment alone
// changes a line, a changed line comes out compact.
TEST(SecretRedactorTest, RewritesJsonLinesByTheWalkRules) {
  const WalkCase cases[] = {
      {"spaces and a secret name", R"({ "token" : "abc", "count" : 1 })", R"({"token":"[REDACTED]","count":1})"},
      {"already redacted", R"({ "password" : "[REDACTED]" })", R"({ "password" : "[REDACTED]" })"},
      {"number under a secret name", R"({"password": 1234})", R"({"password": 1234})"},
      {"plain value", R"({"k": 1})", R"({"k": 1})"},
      {"secret container",
       R"({"credentials": {"user": "bob", "port": 5432, "list": ["x", true]}, "note": "plain"})",
       R"({"credentials":{"user":"[REDACTED]","port":5432,"list":["[REDACTED]",true]},"note":"plain"})"},
      {"comment alone", R"({"n": 1} /* note */)", R"({"n":1})"},
      {"line comment and comment before a value", "{\"password\": // why\n \"x\"}", R"({"password":"[REDACTED]"})"},
      {"comment between name and colon", R"({"a" /* c */ : 1})", R"({"a":1})"},
      {"comment after a comma", R"([1, /* c */ 2])", "[1,2]"},
      {"kept text is written raw", R"({"a": "\u0041\/b", "n": 1.50e+3, "password": "p"})",
       R"({"a":"A/b","n":1.50e+3,"password":"[REDACTED]"})"},
      {"pattern family in a value", R"({"m":"export API_KEY=abc123 ok"})", R"({"m":"export API_KEY=[REDACTED] ok"})"},
      {"url password", R"({"u":"postgres://bob:s3cr3t@db:5432/x"})", R"({"u":"postgres://bob:[REDACTED]@db:5432/x"})"},
      {"top-level string", R"("Authorization: Bearer abc")", R"("Authorization: [REDACTED]")"},
      {"secret names numbered per line",
       R"({"ghp_abcdefghijklmnop": 1, "x": {"sk-abcdefghijklmn": "v", "password": "w"}})",
       R"({"[REDACTED]-1":1,"x":{"[REDACTED]-2":"v","password":"[REDACTED]"}})"},
      {"secret name with a secret-looking name keeps redacting the value",
       R"({"token_ghp_abcdefghijkl": "v"})", R"({"[REDACTED]-1":"[REDACTED]"})"},
      {"names inside a secret container stay", R"({"auth": {"ghp_abcdefghijklmnop": "v", "user": "u"}})",
       R"({"auth":{"[REDACTED]-1":"[REDACTED]","user":"[REDACTED]"}})"},
      {"container after a secret container", R"({"secret": [], "list": ["a"]})", R"({"secret": [], "list": ["a"]})"},
      {"empty line", "", ""},
  };
  for (const WalkCase& c : cases) {
    const RedactionOutcome outcome = Redact(c.input);
    EXPECT_EQ(outcome.line, c.expected) << c.name;
    EXPECT_FALSE(outcome.loss.has_value()) << c.name;
  }
}

TEST(SecretRedactorTest, AnUnchangedLineIsTheSameString) {
  ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  std::string line = R"({"type":"user","message":{"content":"hello there, nothing secret"}})";
  line.reserve(200);  // past the small-string buffer, so the pointer tells a move from a copy
  const char* data = line.data();
  const RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(std::move(line), budget, SecretPatterns::Main());
  EXPECT_EQ(outcome.line.data(), data);
  EXPECT_FALSE(outcome.loss.has_value());
}

TEST(SecretRedactorTest, LinesThatAreNotOneJsonValueAreRedactedAsPlainText) {
  const WalkCase cases[] = {
      {"white space only", "   ", "   "},
      {"two objects", R"({"a":1} {"b":2})", R"({"a":1} {"b":2})"},
      {"header line", "Authorization: Bearer abc", "Authorization: [REDACTED]"},
      {"trailing comma", R"({"password":"x",})", R"({"password":"[REDACTED]",})"},
      {"raw control character", "{\"a\":\"x\ty\"}", "{\"a\":\"x\ty\"}"},
      {"unclosed comment", R"({"a":1} /* x)", R"({"a":1} /* x)"},
      {"env assignment", "export GITHUB_TOKEN=abc def", "export GITHUB_TOKEN=[REDACTED] def"},
  };
  for (const WalkCase& c : cases) {
    const RedactionOutcome outcome = Redact(c.input);
    EXPECT_EQ(outcome.line, c.expected) << c.name;
    EXPECT_EQ(outcome.loss, RedactionLossReason::kMalformedInput) << c.name;
  }
}

// The escaping of a rewritten line's strings.
TEST(SecretRedactorTest, EscapesRewrittenStringsByTheRelaxedRule) {
  struct Case {
    std::string text;  // UTF-8 of the kept value
    std::string written;
  };
  const Case cases[] = {
      {"\"\\", R"(\"\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x01\x1f\x7f", 3), R"(\u0001\u001F\u007F)"},
      {"\xC2\x80\xC2\x9F", R"(\u0080\u009F)"},
      {"\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       R"(\u00A0\u1680\u2000\u200A\u202F\u205F\u3000)"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF", R"(\u2028\u2029\uFEFF)"},
      {"\xEE\x80\x80\xEF\xA3\xBF", R"(\uE000\uF8FF)"},
      {"\xCD\xB8", R"(\u0378)"},  // unassigned
      {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},
      {"/<>&'+`", "/<>&'+`"},
      {"\xC3\xA9\xC2\xAD\xE2\x80\x8B\xCC\x81", "\xC3\xA9\xC2\xAD\xE2\x80\x8B\xCC\x81"},
  };
  for (const Case& c : cases) {
    std::string escaped;
    for (char ch : c.text) {
      if (static_cast<unsigned char>(ch) < 0x20) {
        // raw controls are not JSON: write them escaped in the input
        static constexpr char kHex[] = "0123456789abcdef";
        escaped += "\\u00";
        escaped += kHex[(ch >> 4) & 15];
        escaped += kHex[ch & 15];
      } else if (ch == '"' || ch == '\\') {
        escaped += '\\';
        escaped += ch;
      } else {
        escaped += ch;
      }
    }
    const RedactionOutcome outcome = Redact("{\"password\":\"x\", \"v\":\"" + escaped + "\"}");
    EXPECT_EQ(outcome.line, "{\"password\":\"[REDACTED]\",\"v\":\"" + c.written + "\"}") << c.written;
  }
}

TEST(SecretRedactorTest, LossReasonsAtTheirEdges) {
  // Input size: 4 MiB passes, one byte more is lost unread.
  std::string fits = "\"" + std::string(SecretRedactor::kInputLimitBytes - 2, 'a') + "\"";
  RedactionOutcome outcome = Redact(fits);
  EXPECT_FALSE(outcome.loss.has_value());
  EXPECT_EQ(outcome.input_utf8_bytes, 4'194'304);
  outcome = Redact(fits + " ");
  EXPECT_EQ(outcome.loss, RedactionLossReason::kInputLimit);
  EXPECT_EQ(outcome.line, SecretRedactor::kOversizeLossLine);
  EXPECT_EQ(outcome.input_utf8_bytes, 4'194'305);
  EXPECT_EQ(outcome.input_utf16_length, 4'194'305);

  // Plain text up to 65,536 units; one more is lost with the oversize line.
  outcome = Redact(std::string(65'536, 'x'));
  EXPECT_EQ(outcome.loss, RedactionLossReason::kMalformedInput);
  EXPECT_EQ(outcome.line, std::string(65'536, 'x'));
  outcome = Redact(std::string(65'537, 'x'));
  EXPECT_EQ(outcome.loss, RedactionLossReason::kMalformedInput);
  EXPECT_EQ(outcome.line, SecretRedactor::kOversizeLossLine);

  // Depth: 1000 nested arrays pass, 1001 are lost.
  outcome = Redact(std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_FALSE(outcome.loss.has_value());
  outcome = Redact(std::string(1001, '[') + std::string(1001, ']'));
  EXPECT_EQ(outcome.loss, RedactionLossReason::kMalformedInput);
  EXPECT_EQ(outcome.line, SecretRedactor::kUnparsableLossLine);

  // An unpaired surrogate escape (a vendor's string cut inside a pair) keeps
  // its line: the line is written again with U+FFFD in place of the escape,
  // the rest as it was; escapes that spell no lone half leave the line as it
  // came.
  const struct {
    std::string line;
    std::string redacted;
  } surrogates[] = {
      {R"({"a":"\ud800"})", "{\"a\":\"\xEF\xBF\xBD\"}"},
      {R"({"a":"\udc00x", "n": 1.50})", "{\"a\":\"\xEF\xBF\xBDx\",\"n\":1.50}"},
      {R"({"\ud800x":1})", "{\"\xEF\xBF\xBDx\":1}"},
      {R"({"a":"\ud83d\u0041\ud83d\ude00"})",
       "{\"a\":\"\xEF\xBF\xBD"
       "A\\uD83D\\uDE00\"}"},
      {R"({"password":"\ud83d","b":"\ude00"})", "{\"password\":\"[REDACTED]\",\"b\":\"\xEF\xBF\xBD\"}"},
      {R"({"a":"\ud83d\ude00","b":"\\ud800"})", R"({"a":"\ud83d\ude00","b":"\\ud800"})"},
  };
  for (const auto& c : surrogates) {
    outcome = Redact(c.line);
    EXPECT_FALSE(outcome.loss.has_value()) << c.line;
    EXPECT_EQ(outcome.line, c.redacted) << c.line;
  }

  // Output: a line within the input limit whose rewrite no longer fits.
  const std::string controls = "{\"password\":\"x\",\"v\":\"" + std::string(800'000, '\x7f') + "\"}";
  outcome = Redact(controls);
  EXPECT_EQ(outcome.loss, RedactionLossReason::kOutputLimit);
  EXPECT_EQ(outcome.line, SecretRedactor::kOversizeLossLine);
}

TEST(SecretRedactorTest, SizesCountTheInputAsDecoded) {
  // "é" (2 bytes, 1 unit), an emoji (4 bytes, 2 units), a stray byte (U+FFFD: 3 bytes, 1 unit).
  const RedactionOutcome outcome = Redact("\xC3\xA9\xF0\x9F\x98\x80\xFF");
  EXPECT_EQ(outcome.input_utf16_length, 4);
  EXPECT_EQ(outcome.input_utf8_bytes, 9);
  EXPECT_EQ(outcome.line, "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
  const RedactionOutcome empty = Redact("");
  EXPECT_EQ(empty, (RedactionOutcome{"", std::nullopt, 0, 0}));
}

TEST(SecretRedactorTest, TimeRunningOutLosesTheLine) {
  // The budget is spent before the redaction starts.
  {
    ManualClock clock;
    const RedactionBudget budget(clock, std::chrono::seconds(1));
    clock.Advance(std::chrono::seconds(1));
    const RedactionOutcome outcome =
        SecretRedactor::RedactLineWithOutcome(R"({"a":"b"})", budget, SecretPatterns::Main());
    EXPECT_EQ(outcome.loss, RedactionLossReason::kRecordBudget);
    EXPECT_EQ(outcome.line, SecretRedactor::kUnparsableLossLine);
  }
  // The budget runs out during the walk: every read moves the clock by
  // 100 ms, and the budget reads it once every kChecksPerRead tokens.
  {
    TickingClock clock(std::chrono::milliseconds(100));
    const RedactionBudget budget(clock, std::chrono::seconds(1));
    std::string line = "[1";
    for (int i = 1; i < 12 * RedactionBudget::kChecksPerRead; ++i) line += ",1";
    line += "]";
    const RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(line, budget, SecretPatterns::Main());
    EXPECT_EQ(outcome.loss, RedactionLossReason::kRecordBudget);
  }
  // A pattern operation runs past its match time-out: many candidate
  // positions, each read of the clock 10 ms later.
  {
    TickingClock clock(std::chrono::milliseconds(10));
    const RedactionBudget budget(clock, std::chrono::hours(1));
    std::string value;
    for (int i = 0; i < 20'000; ++i) value += "\"x ";
    value += ": \"v\"";
    std::string line = "{\"m\":\"";
    for (char c : value) line += c == '"' ? std::string("\\\"") : std::string(1, c);
    line += "\"}";
    const RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(line, budget, SecretPatterns::Main());
    EXPECT_EQ(outcome.loss, RedactionLossReason::kRegexTimeout);
    EXPECT_EQ(outcome.line, SecretRedactor::kOversizeLossLine);
    // The out-of-process set's 30 s leave it enough time.
    TickingClock slow(std::chrono::milliseconds(10));
    const RedactionBudget long_budget(slow, std::chrono::hours(1));
    EXPECT_FALSE(
        SecretRedactor::RedactLineWithOutcome(line, long_budget, SecretPatterns::OutOfProcess()).loss.has_value());
  }
}

TEST(SecretRedactorTest, RedactsRealTranscriptShapedSecrets) {
  const WalkCase cases[] = {
      {"env dump",
       R"({"type":"tool_result","content":"HOME=/home/bob\nAWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG\nPATH=/usr/bin"})",
       R"({"type":"tool_result","content":"HOME=/home/bob\nAWS_SECRET_ACCESS_KEY=[REDACTED]\nPATH=/usr/bin"})"},
      {"curl -v", R"({"out":"> GET /v1 HTTP/1.1\r\n> Authorization: Bearer eyJhbGciOi.x\r\n> Accept: */*"})",
       R"({"out":"> GET /v1 HTTP/1.1\r\n> Authorization: [REDACTED]\r\n> Accept: */*"})"},
      {"private key",
       R"({"out":"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIGf0\n-----END PRIVATE KEY-----\n"})",
       R"({"out":"[REDACTED]\n"})"},
      {"vendor tokens", R"({"out":"gh ghp_0123456789abcdefABCD and glpat-abcdefghij1234 and xoxb-1234567890-abc"})",
       R"({"out":"gh [REDACTED] and [REDACTED] and [REDACTED]"})"},
  };
  for (const WalkCase& c : cases) {
    const RedactionOutcome outcome = Redact(c.input);
    EXPECT_EQ(outcome.line, c.expected) << c.name;
    EXPECT_FALSE(outcome.loss.has_value()) << c.name;
  }
}

TEST(SecretRedactorTest, WireNamesOfTheLossReasons) {
  EXPECT_EQ(RedactionLossReasonWireName(RedactionLossReason::kInputLimit), "input_limit");
  EXPECT_EQ(RedactionLossReasonWireName(RedactionLossReason::kMalformedInput), "malformed_input");
  EXPECT_EQ(RedactionLossReasonWireName(RedactionLossReason::kRegexTimeout), "regex_timeout");
  EXPECT_EQ(RedactionLossReasonWireName(RedactionLossReason::kRecordBudget), "record_budget");
  EXPECT_EQ(RedactionLossReasonWireName(RedactionLossReason::kOutputLimit), "output_limit");
}

}  // namespace
}  // namespace drav
