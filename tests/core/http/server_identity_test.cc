#include "core/http/server_identity.h"

#include <gtest/gtest.h>

#include "core/http/read_failures.h"

namespace drav {
namespace {

TEST(ServerIdentityTest, Canonicalize) {
  struct Case {
    std::optional<std::string_view> url;
    std::optional<std::string> canonical;
  };
  const Case cases[] = {
      {"https://Example.COM/", "https://example.com:443"},
      {"https://example.com:443", "https://example.com:443"},
      {"http://example.com/team/", "http://example.com:80/team"},
      {"http://example.com:8080//a//", "http://example.com:8080//a"},
      {"ftp://example.com", std::nullopt},
      {"https://user:pw@example.com", std::nullopt},
      {"https://example.com/?q=1", std::nullopt},
      {"https://example.com/#frag", std::nullopt},
      {"https://example.com/?", "https://example.com:443"},
      {"example.com", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerIdentity::Canonicalize(c.url), c.canonical) << c.url.value_or("<none>");
}

TEST(ServerIdentityTest, SameServerAndMatches) {
  EXPECT_TRUE(ServerIdentity::SameServer("https://a.example", "https://A.example:443/"));
  EXPECT_FALSE(ServerIdentity::SameServer("http://a.example", "https://a.example"));
  EXPECT_FALSE(ServerIdentity::SameServer("https://a.example/Team", "https://a.example/team"));
  EXPECT_FALSE(ServerIdentity::SameServer("ftp://a.example", "ftp://a.example"));
  EXPECT_FALSE(ServerIdentity::SameServer(std::nullopt, std::nullopt));
  EXPECT_TRUE(ServerIdentity::Matches(std::nullopt, ""));
  EXPECT_FALSE(ServerIdentity::Matches("https://a.example", std::nullopt));
  EXPECT_TRUE(ServerIdentity::Matches("https://a.example", "https://a.example/"));
}

TEST(HttpReadFailuresTest, IsTransient) {
  CancelSource live;
  CancelSource cancelled;
  cancelled.Cancel();
  struct Case {
    std::string_view code;
    bool caller_cancelled;
    bool transient;
  };
  const Case cases[] = {
      {ReasonText(ErrorReason::kCancelled), false, true},          {ReasonText(ErrorReason::kCancelled), true, false},
      {ReasonText(HttpReason::kRequestFailed), false, true},      {ReasonText(HttpReason::kJson), false, true},
      {ReasonText(HttpReason::kNotSupported), false, true},       {ReasonText(ErrorReason::kIo), false, true},
      {ReasonText(ErrorReason::kInvalidOperation), false, false},  {ReasonText(ErrorReason::kArgument), false, false},
      {ReasonText(HttpReason::kRefusedDestination), false, true}, {ReasonText(ErrorReason::kTimeout), false, false},
      {ReasonText(ErrorReason::kTooLarge), false, false},
  };
  for (const Case& c : cases) {
    Error failure = Error::Make(c.code, "x");
    EXPECT_EQ(HttpReadFailures::IsTransient(failure, c.caller_cancelled ? cancelled.Token() : live.Token()),
              c.transient)
        << c.code;
  }
  EXPECT_TRUE(HttpReadFailures::IsTransient(Error::Cancelled(), CancelToken()));
}

}  // namespace
}  // namespace drav
