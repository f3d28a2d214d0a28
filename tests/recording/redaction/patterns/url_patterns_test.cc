#include "recording/redaction/patterns/url_patterns.h"

#include <gtest/gtest.h>

#include "tests/recording/redaction/redaction_test_util.h"

namespace drav {
namespace {

using testing_support::PatternRunner;
using testing_support::ExpectReplaced;

TEST(UrlPatternsTest, QueryParameters) {
  ExpectReplaced(SecretFamily::kUrlQuerySecret, {
      {"https://h/p?token=abc", "https://h/p?token=[REDACTED]"},
      {"https://h/p?a=1&access_token=abc&b=2&sig=xyz#frag", "https://h/p?a=1&access_token=[REDACTED]&b=2&sig=[REDACTED]#frag"},
      {"see &password=hunter2 in prose", "see &password=[REDACTED] in prose"},
      {"?SIGNATURE=a&X-Amz-Signature=b&AWSAccessKeyId=c", "?SIGNATURE=[REDACTED]&X-Amz-Signature=[REDACTED]&AWSAccessKeyId=[REDACTED]"},
      {"?api_\u212Aey=abc", "?api_\u212Aey=[REDACTED]"},
      {"?mytoken=abc&token_type=x&tokens=y", "?mytoken=abc&token_type=x&tokens=y"},
      {"?token=&sa=1&token=#x", "?token=&sa=1&token=#x"},
      {"?token=a\\\"b", "?token=[REDACTED]\\\"b"},
      {"\\u0026token=abc", "\\u0026token=abc"},
      {"?sas=abc&sa=1", "?sas=[REDACTED]&sa=1"},
      {"?apikey=k&api-key=l&id_token=m&refresh_token=n&client_secret=o&secret=p&auth_token=q",
       "?apikey=[REDACTED]&api-key=[REDACTED]&id_token=[REDACTED]&refresh_token=[REDACTED]&client_secret=[REDACTED]"
       "&secret=[REDACTED]&auth_token=[REDACTED]"},
  });
}

TEST(UrlPatternsTest, UserInfoPasswords) {
  const PatternRunner run;
  ExpectReplaced(SecretFamily::kUrlUserinfo, {
      {"postgres://bob:s3cr3t@db:5432/x", "postgres://bob:[REDACTED]@db:5432/x"},
      {"https://bob@host/x", "https://bob@host/x"},
      {"redis://bob@host", "redis://[REDACTED]@host"},
      {"https://bob:@host", "https://bob:@host"},
      {"rediss://bob:@host", "rediss://[REDACTED]@host"},
      {"valkey://:@host", "valkey://[REDACTED]@host"},
      {"ftp://:pw@host", "ftp://:[REDACTED]@host"},
      {"https://u:p@ss@w0rd@host/x", "https://u:[REDACTED]@host/x"},
      {"https://u:pw@@host", "https://u:[REDACTED]@@host"},
      {"https://u:pw@", "https://u:[REDACTED]@"},
      {R"(https:\/\/u:pw@host)", R"(https:\/\/u:[REDACTED]@host)"},
      {R"(https://u:pw\u0040host)", R"(https://u:[REDACTED]\u0040host)"},
      {R"(x@ https://u:p\u0040w@host)", R"(x@ https://u:[REDACTED]@host)"},
      {"https://u:pw@h;name=v@x", "https://u:[REDACTED]@h;name=v@x"},
      {"https://u:pw@h1,h2@h3", "https://u:[REDACTED]@h3"},
      {"https://u:p/w@host", "https://u:p/w@host"},
      {"https://u:p w@host", "https://u:p w@host"},
      {"(https://u:pw@h) \"ftp://a:b@c\"", "(https://u:[REDACTED]@h) \"ftp://a:[REDACTED]@c\""},
      {"1https://u:pw@h", "1https://u:pw@h"},
      {"xhttps://u:pw@h", "xhttps://u:[REDACTED]@h"},
      {"xredis://bob@h", "xredis://bob@h"},
      {"no url at all @ here", "no url at all @ here"},
  });
  // The escape with a capital U is a separator, but the trigger wants "@"
  // or the lower-case escape somewhere.
  EXPECT_FALSE(run.Matches(SecretFamily::kUrlUserinfo, R"(https://u:pw\U0040host)"));
  EXPECT_TRUE(run.Matches(SecretFamily::kUrlUserinfo, R"(@ https://u:pw\U0040host)"));
}

}  // namespace
}  // namespace drav
