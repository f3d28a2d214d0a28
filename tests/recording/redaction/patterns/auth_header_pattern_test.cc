#include "recording/redaction/patterns/auth_header_pattern.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ExpectReplaced;

TEST(AuthHeaderPatternTest, ReplacesHeaderValues) {
  ExpectReplaced(
      SecretFamily::kAuthHeader,
      {
          {"AUTHORIZATION: Basic abc", "AUTHORIZATION: [REDACTED]"},
          {"authorization: Basic abc", "authorization: [REDACTED]"},
          {"AuThOrIzAtIoN: Basic abc", "AuThOrIzAtIoN: [REDACTED]"},
          {"coo\u212Aie: a=b", "coo\u212Aie: [REDACTED]"},
          {"\u017Fet-cookie: a=b", "\u017Fet-cookie: [REDACTED]"},
          {R"({"Authorization": "Bearer tok123"} tail)", R"({"Authorization": "[REDACTED]"} tail)"},
          {R"({\"authorization\": \"Bearer tok123\"})", R"({\"authorization\": \"[REDACTED]\"})"},
          {"'authorization': 'Bearer x'", "'authorization': 'Bearer x'"},
          {"my-authorization: abcdef", "my-authorization: [REDACTED]"},
          {"x-proxy-authorization: abcdef", "x-proxy-authorization: [REDACTED]"},
          {"x-api-key: abcdef", "x-api-key: [REDACTED]"},
          {"authorizations: abc", "authorizations: abc"},
          {"cookie-jar: abc", "cookie-jar: abc"},
          {"authorization\n: abc", "authorization\n: [REDACTED]"},
          {"authorization:\nnext line\nthird", "authorization:\n[REDACTED]\nthird"},
          {"cookie: a=1; authorization: b", "cookie: [REDACTED]"},
          {R"({"cookie": "a=1", "authorization": "b"})", R"({"cookie": "[REDACTED]", "authorization": "[REDACTED]"})"},
          {"cookie: ab\"cd", "cookie: [REDACTED]\"cd"},
          {"x-hub-signature-256: sha256=abc", "x-hub-signature-256: [REDACTED]"},
          {"x-amz-signature: abc x-vault-token: def", "x-amz-signature: [REDACTED]"},
          {"set-cookie:", "set-cookie:"},
          {"set-cookie:   ", "set-cookie:  [REDACTED]"},
          {R"("cookie": "")", R"("cookie":[REDACTED]"")"},
          {R"("cookie":"")", R"("cookie":"")"},
          {"Authorization: [REDACTED]", "Authorization: [REDACTED]"},
          {"cookie:x", "cookie:[REDACTED]"},
          {"no header here", "no header here"},
          // Quoted parameters after an equals sign belong to the value.
          {R"(Authorization: Digest username="bob", response="6629fae4"
next)",
           "Authorization: [REDACTED]\nnext"},
          {R"({"authorization": "Digest u=\"b\", response=\"66\""} x)", R"({"authorization": "[REDACTED]"} x)"},
          {R"(cookie: a="b c"; d="e")", "cookie: [REDACTED]"},
          {R"(cookie: "a b" c)", R"(cookie: "[REDACTED]" c)"},
      });
}

}  // namespace
}  // namespace drav
