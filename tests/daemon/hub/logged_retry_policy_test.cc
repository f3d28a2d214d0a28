/*
 * Checks the delays that LoggedRetryPolicy passes on from HubRetryPolicy and the exact text of the
 * warning it logs with each decision. The tests for NextRetryDelay create a CapturedLog before the
 * policy, make one decision, and expect one entry in that log. Reason and TypeName supply the
 * words in the parentheses of those lines, so they are also checked directly, without a policy or
 * a log.
 */
#include "daemon/hub/logged_retry_policy.h"

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

TEST(LoggedRetryPolicyTest, WalksTheLadderForeverWithOneLinePerDecision) {
  struct Case {
    int64_t previous_retry_count;
    std::chrono::milliseconds delay;
    std::string line;
  };
  const Error reset = Error::Make(signalr::HubReason::kTransport, "Connection reset");
  // A count of 0 is the loss itself and has its own wording; from 1 up the count names the attempt
  // that just failed. The delay climbs 1, 2, 5, 10, 30 seconds and then stays there, and the row
  // for 1000 shows that a high count does not end the retries.
  const std::vector<Case> cases = {
      {0, 1s, "Hub connection lost (Connection reset); reconnecting in 1s"},
      {1, 2s, "Reconnect attempt 1 failed (Connection reset); retrying in 2s"},
      {2, 5s, "Reconnect attempt 2 failed (Connection reset); retrying in 5s"},
      {3, 10s, "Reconnect attempt 3 failed (Connection reset); retrying in 10s"},
      {4, 30s, "Reconnect attempt 4 failed (Connection reset); retrying in 30s"},
      {5, 30s, "Reconnect attempt 5 failed (Connection reset); retrying in 30s"},
      {1000, 30s, "Reconnect attempt 1000 failed (Connection reset); retrying in 30s"},
  };
  for (const Case& c : cases) {
    // A new log for each row keeps the entry count below at one decision.
    testing_support::CapturedLog log;
    LoggedRetryPolicy policy(HubRetryPolicy(), Logger("drav.Hub.DaemonHub"));
    EXPECT_EQ(policy.NextRetryDelay({c.previous_retry_count, 3s, reset}), std::optional(c.delay))
        << c.previous_retry_count;
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0].level, LogLevel::kWarning);
    EXPECT_EQ(log.Entries()[0].text, c.line);
  }
}

TEST(LoggedRetryPolicyTest, ACloseWithoutAnErrorIsClosedByTheServer) {
  testing_support::CapturedLog log;
  LoggedRetryPolicy policy(HubRetryPolicy(), Logger("drav.Hub.DaemonHub"));
  EXPECT_EQ(policy.NextRetryDelay({0, 0ms, std::nullopt}), std::optional(std::chrono::milliseconds(1s)));
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].event_id, LoggedRetryPolicy::kLogConnectionLost.event_id);
  EXPECT_EQ(log.Entries()[0].text, "Hub connection lost (closed by the server); reconnecting in 1s");
}

TEST(LoggedRetryPolicyTest, ReasonIsOneTrimmedLine) {
  struct Case {
    std::optional<Error> error;
    std::string reason;
  };
  // Inner line breaks become one space and outer whitespace goes, so the reason cannot split a log
  // line. A message with nothing left after trimming, such as " \r\n\t", gives way to the type
  // name.
  const std::vector<Case> cases = {
      {std::nullopt, "closed by the server"},
      {Error::Make(signalr::HubReason::kTransport, "  refused\r\nby peer\nnow \r"), "refused by peer now"},
      {Error::Make(signalr::HubReason::kTimeout, ""), "TimeoutError"},
      {Error::Make(signalr::HubReason::kProtocol, " \r\n\t"), "ProtocolError"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggedRetryPolicy::Reason(c.error), c.reason);
}

// The type names are part of the log lines' text.
TEST(LoggedRetryPolicyTest, TypeNameOfEachHubReason) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"server", "HubServerError"},
      {"cancelled", "OperationCanceledError"},
      {"invalid_operation", "InvalidOperationError"},
      {"transport", "TransportError"},
      {"timeout", "TimeoutError"},
      {"protocol", "ProtocolError"},
      {"io", "HubError"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(LoggedRetryPolicy::TypeName(code), name) << code;
}

}  // namespace
}  // namespace drav
