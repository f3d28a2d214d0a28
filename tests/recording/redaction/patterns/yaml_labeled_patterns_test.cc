#include "recording/redaction/patterns/yaml_labeled_patterns.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ExpectReplaced;

TEST(YamlLabeledPatternsTest, YamlStyleKeys) {
  ExpectReplaced(
      SecretFamily::kYamlStyleSecret,
      {
          {"password: 1234567", "password: 1234567"},
          {"password: 12345678", "password: [REDACTED]"},
          {"password_hash: abcdefgh tokens.count: 12345678 api_key_id: abcdefgh client-secret.prod: abcdefgh",
           "password_hash: [REDACTED] tokens.count: [REDACTED] api_key_id: [REDACTED] client-secret.prod: [REDACTED]"},
          {"tokens.count: 1234567", "tokens.count: 1234567"},
          {"db_password: abcdefgh mytoken: abcdefgh x-api-key: abcdefgh",
           "db_password: [REDACTED] mytoken: [REDACTED] x-api-key: [REDACTED]"},
          {"password hash: abcdefgh token(s): abcdefgh \"token\": abcdefgh token x: abcdefgh",
           "password hash: abcdefgh token(s): abcdefgh \"token\": abcdefgh token x: abcdefgh"},
          // Blanks on both sides of the colon.
          {"token : abcdefgh AWS_SECRET_ACCESS_KEY\t :  abcdefgh",
           "token : [REDACTED] AWS_SECRET_ACCESS_KEY\t :  [REDACTED]"},
          {"token :abcdefgh token\n: abcdefgh", "token :abcdefgh token\n: abcdefgh"},
          {"password:abcdefgh password:\nabcdefgh", "password:abcdefgh password:\nabcdefgh"},
          {"password:\tabcdefgh", "password:\t[REDACTED]"},
          // A quoted value goes whole, with at least 8 units inside its quotes.
          {"password: \"abcdefghij\"", "password: [REDACTED]"},
          {"password: 'abcdefgh'", "password: [REDACTED]"},
          {"password: 'abc def ghi' x", "password: [REDACTED] x"},
          {"password: \\\"abc def ghi\\\" x", "password: [REDACTED] x"},
          {"password: \"abcdefg\" password: \\\"a\\\\b\\\\c\\\\d\\\"",
           "password: \"abcdefg\" password: \\\"a\\\\b\\\\c\\\\d\\\""},
          {"password: abcdefgh\\n rest", "password: [REDACTED]\\n rest"},
          {"password: abc\\defghijk", "password: abc\\defghijk"},
          {"PASSWORD: abcdefgh Api-Key: abcdefgh to\u212Aen: abcdefgh pa\u017F\u017Fword: abcdefgh",
           "PASSWORD: [REDACTED] Api-Key: [REDACTED] to\u212Aen: [REDACTED] pa\u017F\u017Fword: abcdefgh"},
          {"api key: abcdefgh", "api key: abcdefgh"},
          {"password: [REDACTED]", "password: [REDACTED]"},
          {"password: abcdefgh\npwd: 12345678", "password: [REDACTED]\npwd: [REDACTED]"},
      });
}

TEST(YamlLabeledPatternsTest, LabelledWords) {
  ExpectReplaced(SecretFamily::kLabeledSecret, {
      {"token 123456789012345", "token 123456789012345"},
      {"token 1234567890123456", "token [REDACTED]"},
      {"mytoken 1234567890123456 passwordless 1234567890123456 tokens_x 1234567890123456",
       "mytoken 1234567890123456 passwordless 1234567890123456 tokens_x 1234567890123456"},
      {"x-token 1234567890123456 .secret 1234567890123456", "x-token [REDACTED] .secret [REDACTED]"},
      {"token: 1234567890123456 token=1234567890123456", "token: 1234567890123456 token=1234567890123456"},
      {"the token is stored in the keychain", "the token is stored in the keychain"},
      {"token /usr/local/share/keys/x", "token [REDACTED]"},
      {"token \"1234567890123456\"", "token \"1234567890123456\""},
      {"token 12345678901234\\567890", "token 12345678901234\\567890"},
      {"\u00E9token 1234567890123456 \u200Dtoken 1234567890123456", "\u00E9token 1234567890123456 \u200Dtoken 1234567890123456"},
      {"client_secret\t\t1234567890123456", "client_secret\t\t[REDACTED]"},
      {"token [REDACTED]", "token [REDACTED]"},
      {"secret my_database_password: [REDACTED]", "secret [REDACTED] [REDACTED]"},
  });
  // A word that ends three units in, one before a tab, and the last two
  // letters in upper case or after a Kelvin sign.
  ExpectReplaced(SecretFamily::kLabeledSecret, {{"pwd 1234567890123456", "pwd [REDACTED]"},
                                                {"a API_KEY\t1234567890123456", "a API_KEY\t[REDACTED]"},
                                                {"a api_\u212Aey 1234567890123456", "a api_\u212Aey [REDACTED]"}});
}

}  // namespace
}  // namespace drav
