#include "recording/redaction/patterns/json_key_secret_pattern.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ExpectReplaced;

TEST(JsonKeySecretPatternTest, ReplacesValuesOfSecretKeys) {
  ExpectReplaced(SecretFamily::kJsonKeySecret,
                 {
                     {R"({"password": "hunter2"})", R"({"password": "[REDACTED]"})"},
                     // A Python dictionary's single quotes, up to the unescaped closing one.
                     {"{'password': 'hunter2'}", "{'password': '[REDACTED]'}"},
                     {"{'API_KEY':'a\\'b', 'auth': 'c'}", "{'API_KEY':'[REDACTED]', 'auth': '[REDACTED]'}"},
                     {"{'name': 'bob', 'token': ''}", "{'name': 'bob', 'token': ''}"},
                     {"{'token': \"x\"}", "{'token': \"x\"}"},
                     {"{'token': 'unclosed}", "{'token': 'unclosed}"},
                     {R"({\"password\": \"hunter2\"})", R"({\"password\": \"[REDACTED]\"})"},
                     // The quote before the value tells how its backslashes read:
                     // after a plain one each escapes the unit after it.
                     {R"({\"password": "hunter2\"})", R"({\"password": "[REDACTED])"},
                     {R"("db_password_hash":"x" "my token list":"y")",
                      R"("db_password_hash":"[REDACTED]" "my token list":"[REDACTED]")"},
                     {R"("X-Api-Key":"x","AWS_ACCESS_KEY_ID":"y","clientSecretRef":"z")",
                      R"("X-Api-Key":"[REDACTED]","AWS_ACCESS_KEY_ID":"[REDACTED]","clientSecretRef":"[REDACTED]")"},
                     {R"("max_tokens":"8","tokenizer":"t","pwd":"/home")",
                      R"("max_tokens":"[REDACTED]","tokenizer":"[REDACTED]","pwd":"[REDACTED]")"},
                     {R"("authorization":"x","cookie":"y","passphrase":"z","key":"k","Pass":"p")",
                      R"("authorization":"x","cookie":"y","passphrase":"z","key":"k","Pass":"p")"},
                     {R"("api key":"x","api__key":"y","api+key":"z")", R"("api key":"x","api__key":"y","api+key":"z")"},
                     {R"("api.key":"x","APIKeys":"y")", R"("api.key":"[REDACTED]","APIKeys":"[REDACTED]")"},
                     {R"("SSH_KEY":"a","GPG_KEYS":"b","DB_PASS":"c","MONKEY":"d")",
                      R"("SSH_KEY":"[REDACTED]","GPG_KEYS":"[REDACTED]","DB_PASS":"[REDACTED]","MONKEY":"[REDACTED]")"},
                     {R"("ssh_key":"a","Ssh_Key":"b","SSH-KEY":"c","SSH_KEY_ID":"d","KEYBOARD":"e")",
                      R"("ssh_key":"a","Ssh_Key":"b","SSH-KEY":"c","SSH_KEY_ID":"d","KEYBOARD":"e")"},
                     {"\"to\u212Aen\":\"x\" \"\u212AEY\":\"y\"", "\"to\u212Aen\":\"[REDACTED]\" \"\u212AEY\":\"y\""},
                     {R"("password":"")", R"("password":"")"},
                     {"\"password\":\"abc\n", "\"password\":\"[REDACTED]"},
                     {R"("password":"abc, "next":"v")", R"("password":"[REDACTED]"next":"v")"},
                     {"\"password\" \t:\t \"x\"", "\"password\" \t:\t \"[REDACTED]\""},
                     // A registry configuration's "auth" member, and only the member named so.
                     {R"({"auths":{"https://index.docker.io/v1/":{"auth":"dXNlcjpwYXNz"}}})",
                      R"({"auths":{"https://index.docker.io/v1/":{"auth":"[REDACTED]"}}})"},
                     {R"({\"Auth\": \"dXNlcjpwYXNz\"})", R"({\"Auth\": \"[REDACTED]\"})"},
                     {R"("author":"x","oauth":"y","auths":"z")", R"("author":"x","oauth":"y","auths":"z")"},
                     {"\"password\"\n:\"x\"", "\"password\"\n:\"x\""},
                     // A value runs to its unescaped closing quote, in the decoded
                     // text and as a JSON string's text holds it.
                     {R"("password":"ab\"cd")", R"("password":"[REDACTED]")"},
                     {R"("password":"ab\ncd\\")", R"("password":"[REDACTED]")"},
                     {R"(\"password\":\"ab\\\"cd\\\\\", \"n\": 1)", R"(\"password\":\"[REDACTED]\", \"n\": 1)"},
                     {R"(\"password\":\"ab\ncd\u0041\")", R"(\"password\":\"[REDACTED]\")"},
                     {R"(\"password\":\"ab\\"x)", R"(\"password\":\"ab\\"x)"},
                     {"\"password\":\"ab\\", "\"password\":\"ab\\"},
                     {R"("pass\word":"x")", R"("pass\word":"x")"},
                     {R"("password":123,"token":true)", R"("password":123,"token":true)"},
                     {R"("token":"a" "secret":"b")", R"("token":"[REDACTED]" "secret":"[REDACTED]")"},
                     {R"("pwd":"")", R"("pwd":"")"},
                 });
}

}  // namespace
}  // namespace drav
