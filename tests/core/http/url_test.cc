#include "core/http/url.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(MaskUrlForLogTest, MasksUserInformationAndParameterValues) {
  struct Case {
    const char* url;
    const char* masked;
  };
  const Case cases[] = {
      {"https://drav.example/team", "https://drav.example/team"},
      {"http://alice:s3cret@drav.example:8080/x", "http://***@drav.example:8080/x"},
      {"http://a@b@drav.example/", "http://***@drav.example/"},
      {"wss://h/hubs?id=abc&access_token=t0k", "wss://h/hubs?id=***&access_token=***"},
      {"https://h/p?bare&x=", "https://h/p?***&x=***"},
      {"https://h/p#access_token=t0k&state=1", "https://h/p#access_token=***&state=***"},
      {"https://u:p@h?q=1#f=2", "https://***@h?q=***#f=***"},
      {"not a url?token=abc", "not a url?token=***"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskUrlForLog(c.url), c.masked) << c.url;
}

}  // namespace
}  // namespace drav
