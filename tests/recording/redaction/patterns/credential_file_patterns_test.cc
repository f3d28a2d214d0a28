#include "recording/redaction/patterns/credential_file_patterns.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::ExpectReplaced;
using testing_support::PatternRunner;

TEST(CredentialFilePatternsTest, NetrcPasswords) {
  ExpectReplaced(
      SecretFamily::kNetrcPassword,
      {
          {"machine h login u password p", "machine h login u password [REDACTED]"},
          {"machine h password p login u", "machine h password [REDACTED] login u"},
          {"machine h\n\tlogin u\n\tpassword p\nmachine g", "machine h\n\tlogin u\n\tpassword [REDACTED]\nmachine g"},
          {"machine h\\n  login u\\n  password p\\n", "machine h\\n  login u\\n  password [REDACTED]\\n"},
          {"default password p", "default password [REDACTED]"},
          {"account a password 'p q'", "account a password [REDACTED]"},
          {R"(login u password "p\"q" x)", "login u password [REDACTED] x"},
          {R"(login u password \"p\\\"q\" x)", "login u password [REDACTED] x"},
          // The keyword stands alone, is written in lower case, and has a token.
          {"mylogin u password p", "mylogin u password p"},
          {"Login u password p", "Login u password p"},
          {"login password p", "login password p"},
          {"login\tu\\xpassword p", "login\tu\\xpassword p"},
          {"the login page asks for a password", "the login page asks for a password"},
          {"login u passwords p", "login u passwords p"},
      });
  const PatternRunner run;
  EXPECT_FALSE(run.Matches(SecretFamily::kNetrcPassword, "machine h login u"));  // no "password": not run
}

TEST(CredentialFilePatternsTest, PgpassPasswords) {
  ExpectReplaced(SecretFamily::kPgpassPassword,
                 {
                     {"h:5432:db:u:pw", "h:5432:db:u:[REDACTED]"},
                     {"*:*:*:*:pw", "*:*:*:*:[REDACTED]"},
                     {"a h:1:d:u:p\nb:2:e:v:q", "a h:1:d:u:[REDACTED]\nb:2:e:v:[REDACTED]"},
                     {"x\\nh:1:d:u:p\\n", "x\\nh:1:d:u:[REDACTED]\\n"},
                     // The port is a number or "*", and the password is the last field.
                     {"root:x:0:0:root:/root:/bin/bash", "root:x:0:0:root:/root:/bin/bash"},
                     {"h:5432:db:u:pw:more", "h:5432:db:u:pw:more"},
                     {"h:5432:db:u:", "h:5432:db:u:"},
                     {"h:5432::u:pw", "h:5432::u:pw"},
                 });
}

}  // namespace
}  // namespace drav
