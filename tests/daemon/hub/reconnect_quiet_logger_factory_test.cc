#include "daemon/hub/reconnect_quiet_logger_factory.h"

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"

namespace drav {
namespace {

TEST(ReconnectQuietLoggerFactoryTest, DemotesHubClientLinesByTheRules) {
  struct Case {
    const char* event_name;
    LogLevel level;
    bool quiet_period;
    LogLevel minimum;
    std::optional<LogLevel> written;
  };
  const std::vector<Case> cases = {
      {"ReconnectFailed", LogLevel::kWarning, true, LogLevel::kTrace, LogLevel::kDebug},
      {"ReconnectFailed", LogLevel::kWarning, true, LogLevel::kInformation, std::nullopt},
      {"ReconnectFailed", LogLevel::kWarning, false, LogLevel::kInformation, LogLevel::kWarning},
      {"ArgumentBindingFailure", LogLevel::kError, true, LogLevel::kInformation, LogLevel::kError},
      {"NoHandler", LogLevel::kWarning, true, LogLevel::kInformation, LogLevel::kWarning},
      {"ServerDisconnectedWithError", LogLevel::kError, false, LogLevel::kTrace, LogLevel::kDebug},
      {"ResultNotSent", LogLevel::kError, false, LogLevel::kTrace, LogLevel::kDebug},
      {"Fatal", LogLevel::kCritical, true, LogLevel::kTrace, LogLevel::kCritical},
      {"", LogLevel::kInformation, false, LogLevel::kTrace, LogLevel::kInformation},
      {"", LogLevel::kInformation, true, LogLevel::kTrace, LogLevel::kDebug},
  };
  for (const Case& c : cases) {
    testing_support::CapturedLog log;
    LoggerFactory::Instance().SetMinimumLevel(c.minimum);
    ReconnectQuietLoggerFactory factory(LoggerFactory::Instance(),
                                        std::make_shared<std::atomic<bool>>(!c.quiet_period));
    const Quiet logger = factory.CreateLogger("drav.SignalR.HubConnection");
    ASSERT_TRUE(logger.IsWrapper());
    const LogMessage message{42, c.level, c.event_name, "Line {N}"};
    logger.Log(message, 7);
    const auto entries = log.Entries();
    if (!c.written) {
      EXPECT_TRUE(entries.empty()) << c.event_name;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.event_name;
    EXPECT_EQ(entries[0].level, *c.written) << c.event_name;
    EXPECT_EQ(entries[0].text, "Line 7");
    EXPECT_EQ(entries[0].event_id, 42);
  }
}

TEST(ReconnectQuietLoggerFactoryTest, OtherCategoriesGetTheInnerLogger) {
  ReconnectQuietLoggerFactory factory(LoggerFactory::Instance(), std::make_shared<std::atomic<bool>>(false));
  for (const char* category : {"drav.Hub.ServerConnection", "drav.SignalR", "drav.signalr.HubConnection"}) {
    const Quiet logger = factory.CreateLogger(category);
    EXPECT_FALSE(logger.IsWrapper()) << category;
    EXPECT_EQ(logger.inner().category(), category);
    EXPECT_EQ(logger.ResultingLevel({1, LogLevel::kWarning, "ReconnectFailed", ""}), LogLevel::kWarning);
  }
}

}  // namespace
}  // namespace drav
