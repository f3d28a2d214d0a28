#include "recording/redaction/patterns/env_var_secret_pattern.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ExpectReplaced;

TEST(EnvVarSecretPatternTest, ReplacesValuesOfSecretVariables) {
  ExpectReplaced(SecretFamily::kEnvVarSecret,
                 {
                     {"export API_KEY=abc123 ok", "export API_KEY=[REDACTED] ok"},
                     {"password=a db_password=b ApiKey=c my_TOKEN=d",
                      "password=[REDACTED] db_password=[REDACTED] ApiKey=[REDACTED] my_TOKEN=[REDACTED]"},
                     {"FOO_KEY=a foo_key=b Foo_KEY=c", "FOO_KEY=[REDACTED] foo_key=b Foo_KEY=c"},
                     {"XSECRET=a aKEY=b 1KEY=c $KEY=d", "XSECRET=[REDACTED] aKEY=b 1KEY=[REDACTED] $KEY=[REDACTED]"},
                     {"SECRET_2=a DB2_PASSWORD=b", "SECRET_2=a DB2_PASSWORD=[REDACTED]"},
                     {"PWD=a OLDPWD=b TOKENIZER_PATH=c MONKEY=d BYPASS=e monkey=f bypass=g",
                      "PWD=[REDACTED] OLDPWD=[REDACTED] TOKENIZER_PATH=[REDACTED] MONKEY=[REDACTED] BYPASS=[REDACTED] "
                      "monkey=f bypass=g"},
                     {"API_\u212AEY=a \u212AEY=b", "API_\u212AEY=[REDACTED] \u212AEY=b"},
                     {"=a", "=a"},
                     {"API_KEY=", "API_KEY="},
                     {"API_KEY= x", "API_KEY= x"},
                     {"API_KEY = x", "API_KEY = x"},
                     // A quoted value goes whole, its quotes too; one not closed on its
                     // line is taken as an unquoted one.
                     {"API_KEY=\"x\"", "API_KEY=[REDACTED]"},
                     {"API_KEY='abc' API_KEY='a b'", "API_KEY=[REDACTED] API_KEY=[REDACTED]"},
                     {"API_KEY=\\\"a b\\\" x", "API_KEY=[REDACTED] x"},
                     {"API_KEY=\\\"a\\\\b\\\"c", "API_KEY=[REDACTED]c"},
                     {"API_KEY=\"\" API_KEY='' API_KEY=\\\"\\\"", "API_KEY=\"\" API_KEY=[REDACTED] API_KEY=\\\"\\\""},
                     {"API_KEY=\"a\nb\" API_KEY='a\nb'", "API_KEY=\"a\nb\" API_KEY=[REDACTED]\nb'"},
                     {"API_KEY=\\\"a\\nb\\\"", "API_KEY=[REDACTED]"},
                     {"A_TOKEN=x,B_TOKEN=y C_TOKEN=z", "A_TOKEN=[REDACTED] C_TOKEN=[REDACTED]"},
                     // A comparison, not an assignment.
                     {"TOKEN==x", "TOKEN==x"},
                     {"if PASSWORD==confirm", "if PASSWORD==confirm"},
                     {"API_KEY=[REDACTED]", "API_KEY=[REDACTED]"},
                     {"token=[REDACTED]&page=2", "token=[REDACTED]"},
                     {R"({"cmd":"API_KEY=abc\"x"})", R"({"cmd":"API_KEY=[REDACTED]\"x"})"},
                 });
}

}  // namespace
}  // namespace drav
