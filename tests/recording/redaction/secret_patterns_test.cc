#include "recording/redaction/secret_patterns.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::PatternRunner;
using testing_support::ReplaceCase;
using testing_support::TickingClock;

TEST(SecretPatternsTest, KeyNameFamily) {
  const PatternRunner run;
  const struct {
    std::string name;
    bool secret;
  } cases[] = {
      // header and field words at the end of the name
      {"oauth", true}, {"basic_auth", true}, {"my-cookie", true}, {"x-hub-signature-256", true},
      {"X-Hub-Signature", true}, {"Authorization", true}, {"cookie\n", true},
      {"author", false}, {"cookies", false}, {"signature", false}, {"cookie ", false},
      // secret words anywhere
      {"max_tokens", true}, {"PASSWORD", true}, {"Api.Key", true}, {"apikey", true}, {"db_passwd", true},
      {"pwd", true}, {"client-secret-ref", true}, {"access_keys", true}, {"private.key", true},
      {"credentialsFile", true}, {"api key", false}, {"api__key", false}, {"passphrase", false},
      // upper-case names ending in KEY, KEYS or PASS
      {"KEY", true}, {"API_KEY", true}, {"MY_PASS", true}, {"MONKEY", true}, {"SSH_KEYS", true}, {"DB_KEY\n", true},
      {"key", false}, {"my_pass", false}, {"Api_Pass", false}, {"KEY_ID", false}, {"SSH-KEY", false},
      // case folding: k also as the Kelvin sign, nothing else
      {"to\u212Aen", true}, {"api_\u212Aey", true}, {"\u212AEY", false}, {"\u017Fecret", false},
      {"pa\u017F\u017Fword", false}, {"", false}, {"ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run.Matches(SecretFamily::kKeyName, c.name), c.secret) << c.name;
  }
}

TEST(SecretPatternsTest, TriggersKeepFamiliesFromTextsWithoutThem) {
  const struct {
    SecretFamily family;
    std::u16string with;
    std::u16string without;
  } cases[] = {
      {SecretFamily::kAuthHeader, u"a:b", u"a=b c"},
      {SecretFamily::kJsonKeySecret, u":", u"="},
      {SecretFamily::kYamlStyleSecret, u":", u" "},
      {SecretFamily::kUrlQuerySecret, u"=", u":"},
      {SecretFamily::kEnvVarSecret, u"=", u":"},
      {SecretFamily::kConnectionStringPwd, u"=", u":"},
      {SecretFamily::kLabeledSecret, u"a\tb", u"a:b"},
      {SecretFamily::kUrlUserinfo, u"x@y:/", u"x@y:z"},
      {SecretFamily::kUrlUserinfo, u"x\\u0040y:\\/", u"x\\U0040y:\\/"},
      {SecretFamily::kCommandPassword, u"curl -sSu a:b", u"curl -sS a:b --data x"},
      {SecretFamily::kCommandPassword, u"mysql -pX", u"mysql -Xp"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(SecretPatterns::CanMatch(c.family, c.with));
    EXPECT_FALSE(SecretPatterns::CanMatch(c.family, c.without));
  }
  EXPECT_TRUE(SecretPatterns::CanMatch(SecretFamily::kPemBlock, u""));
  // A text with "=" but no ":", space or tab: the colon and blank families
  // would redact it if they ran (their trigger keeps them away).
  const PatternRunner run;
  EXPECT_EQ(run.RedactSecrets("x=1;password=abc"), "x=1;password=[REDACTED]");
}

TEST(SecretPatternsTest, VendorTokenSearch) {
  const PatternRunner run;
  const auto& patterns = PatternRunner::patterns();
  auto next = [&](std::u16string_view text, size_t start) {
    return patterns.NextVendorToken(text, start, run.budget());
  };
  // A prefix not followed by a token is skipped.
  auto hit = next(u"sk-short then sk-abcdefghij1", 0);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->position, 14u);
  EXPECT_EQ(hit->length, 14u);
  // "sk-" after a letter or digit is no token start; the look-behind reads
  // before the search start too.
  EXPECT_FALSE(next(u"ask-abcdefghijkl", 0).has_value());
  EXPECT_FALSE(next(u"ask-abcdefghijkl", 1).has_value());
  EXPECT_TRUE(next(u"-sk-abcdefghijkl", 1).has_value());
  EXPECT_FALSE(next(u"9sk-abcdefghijkl", 1).has_value());
  EXPECT_EQ(run.RedactSecrets("a ghp_abcdefghij1 b npm_0123456789 c"), "a [REDACTED] b [REDACTED] c");
  // A token that ends the text, one that a run of other token units leads
  // to, and a search that starts inside a run.
  ASSERT_TRUE(next(u"x ghp_abcdefghij", 0).has_value());
  EXPECT_EQ(next(u"x ghp_abcdefghij", 0)->position, 2u);
  ASSERT_TRUE(next(u"path/to/file-ghp_abcdefghij and more", 0).has_value());
  EXPECT_EQ(next(u"path/to/file-ghp_abcdefghij and more", 0)->position, 13u);
  ASSERT_TRUE(next(u"file-ghp_abcdefghij", 4).has_value());
  EXPECT_EQ(next(u"file-ghp_abcdefghij", 4)->position, 5u);
  EXPECT_EQ(SecretPatterns::NextVendorPrefix(u"xx dckr_oat_", 0), 3u);
  EXPECT_EQ(SecretPatterns::NextVendorPrefix(u"nothing here", 0), std::u16string_view::npos);
}

TEST(SecretPatternsTest, NamesThatAreSecretsThemselves) {
  const PatternRunner run;
  const auto& patterns = PatternRunner::patterns();
  EXPECT_TRUE(patterns.IsSecretItself(u"ghp_abcdefghij", run.budget()));          // 14 units
  EXPECT_FALSE(patterns.IsSecretItself(u"sk-abcdefghi", run.budget()));           // 12 units
  EXPECT_TRUE(patterns.IsSecretItself(u"AKIAIOSFODNN7EXAMPLE", run.budget()));
  EXPECT_FALSE(patterns.IsSecretItself(u"password_for_the_db", run.budget()));
}

TEST(SecretPatternsTest, RedactOneValue) {
  const PatternRunner run;
  const auto& patterns = PatternRunner::patterns();
  EXPECT_FALSE(patterns.Redact(u"[REDACTED]", true, run.budget()).has_value());
  EXPECT_EQ(patterns.Redact(u"", true, run.budget()), u"[REDACTED]");
  EXPECT_EQ(patterns.Redact(u"anything", true, run.budget()), u"[REDACTED]");
  EXPECT_FALSE(patterns.Redact(u"plain words only", false, run.budget()).has_value());
  EXPECT_EQ(patterns.Redact(u"token ghp_abcdefghij1", false, run.budget()), u"token [REDACTED]");
  // A match whose replacement reads the same is no change.
  EXPECT_FALSE(patterns.Redact(u"API_KEY=[REDACTED]", false, run.budget()).has_value());
  // Values shorter than a vendor token match through their family's trigger.
  EXPECT_EQ(patterns.Redact(u"pwd=x", false, run.budget()), u"pwd=[REDACTED]");
  EXPECT_EQ(patterns.Redact(u"cookie:x", false, run.budget()), u"cookie:[REDACTED]");
  EXPECT_EQ(patterns.Redact(u"h:1:d:u:pw", false, run.budget()), u"h:1:d:u:[REDACTED]");
  EXPECT_EQ(patterns.Redact(u"pass = x", false, run.budget()), u"pass = [REDACTED]");
  EXPECT_FALSE(patterns.Redact(u"assistant", false, run.budget()).has_value());
}

// Each family sees the output of the ones before it.
TEST(SecretPatternsTest, FamiliesRunInTheirOrder) {
  const PatternRunner run;
  const ReplaceCase cases[] = {
      {"Authorization: Bearer ghp_abcdefghij1234", "Authorization: [REDACTED]"},
      // The environment family takes a query token's "=" and the parameters after it.
      {"https://api/x?token=abc&user=bob", "https://api/x?token=[REDACTED]"},
      {"see ?sig=abc&page=2 and API_TOKEN=zz", "see ?sig=[REDACTED]&page=2 and API_TOKEN=[REDACTED]"},
      {R"({"password": "hunter2"})", R"({"password": "[REDACTED]"})"},
      {"password: hunter2hunter2", "password: [REDACTED]"},
      {"secret my_database_password: hunter2hunter2", "secret [REDACTED] [REDACTED]"},
      {"Server=db;User Id=sa;Password=p@ss;", "Server=db;User Id=sa;Password=[REDACTED]"},
      {"Data Source=x; Pwd = p w;", "Data Source=x; Pwd = [REDACTED];"},
      {"redis://:pw@host:6379", "redis://:[REDACTED]@host:6379"},
      {"plain text with nothing", "plain text with nothing"},
  };
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(run.RedactSecrets(c.input), c.expected) << c.input;
  }
}

TEST(SecretPatternsTest, BudgetIsCheckedBeforeEachFamily) {
  testing_support::ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_THROW((void)PatternRunner::patterns().Matches(SecretFamily::kLabeledSecret, u"no trigger", budget),
               RedactionBudgetExceededError);
}

// The budget stops a pattern that is about to run; a text that the family's
// trigger keeps away costs no clock read.
TEST(SecretPatternsTest, BudgetIsCheckedWhereAPatternRuns) {
  testing_support::ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  clock.Advance(std::chrono::seconds(2));
  const SecretPatterns& patterns = PatternRunner::patterns();
  std::u16string out;
  EXPECT_FALSE(patterns.Matches(SecretFamily::kLabeledSecret, u"no-trigger-here", budget));
  EXPECT_FALSE(patterns.Matches(SecretFamily::kEnvVarSecret, u"a:b", budget));
  EXPECT_FALSE(patterns.Replace(SecretFamily::kAuthHeader, u"a=b", u"x", budget, out));
  EXPECT_FALSE(patterns.Matches(SecretFamily::kVendorToken, u"plain words", budget));
  EXPECT_THROW((void)patterns.Matches(SecretFamily::kEnvVarSecret, u"a=b", budget), RedactionBudgetExceededError);
  EXPECT_THROW((void)patterns.Replace(SecretFamily::kAuthHeader, u"a:b", u"x", budget, out),
               RedactionBudgetExceededError);
  EXPECT_THROW((void)patterns.Matches(SecretFamily::kVendorToken, u"ghp_abcdefghij1", budget),
               RedactionBudgetExceededError);

  // Every value family over a value none of them can match: only the two
  // families without a trigger (PEM blocks and AWS ids) check the budget.
  // The budget is spent and the third check from now is the next that reads
  // the clock: two checks pass, a third throws.
  testing_support::ManualClock still;
  const RedactionBudget fresh(still, std::chrono::seconds(1));
  for (int i = 0; i < RedactionBudget::kChecksPerRead - 2; ++i) fresh.Check();
  still.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(patterns.AnyPatternMatches(u"plain_identifier_value", fresh));
}

TEST(SecretPatternsTest, MatchTimeOutStopsAnOperation) {
  TickingClock clock(std::chrono::milliseconds(5));
  std::u16string text;
  for (int i = 0; i < 5000; ++i) text += u"x=y ";
  EXPECT_THROW((void)PatternRunner::patterns().Family(SecretFamily::kEnvVarSecret).IsMatch(text, clock),
               MatchTimeoutError);
  // The same work fits the out-of-process time-out.
  EXPECT_FALSE(SecretPatterns::OutOfProcess().Family(SecretFamily::kEnvVarSecret).IsMatch(text, clock));
}

}  // namespace
}  // namespace drav
