/*
 * Feeds texts through a Codex idle variable in a made-up environment and checks which window
 * IdleEnd resolves, with 60 minutes as the default.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "recording/idle_end.h"
#include "tests/support/environment_lookup.h"

namespace drav {
namespace {

using std::chrono::minutes;

// An idle variable holds whole minutes; white space around them and a sign
// are allowed, and anything else (or 0 or less) leaves the default.
TEST(IdleWindowTextTest, WholeMinutesWithWhiteSpaceAndASignElseTheDefault) {
  struct Case {
    std::string text;
    minutes window;
  };
  // The text must be one number as a whole: "1 5", "15m" and "+-5" fail even though they contain
  // digits. "-5" reads as a number but is not above 0, and 99999999999 does not fit in 32 bits;
  // both give 60 and are not clamped.
  for (const Case& c : std::vector<Case>{{"15", minutes(15)},
                                         {" 15 ", minutes(15)},
                                         {"\t20\n", minutes(20)},
                                         {"+15", minutes(15)},
                                         {"0", minutes(60)},
                                         {"-5", minutes(60)},
                                         {"abc", minutes(60)},
                                         {"", minutes(60)},
                                         {"   ", minutes(60)},
                                         {"1 5", minutes(60)},
                                         {"+", minutes(60)},
                                         {"+-5", minutes(60)},
                                         {"15m", minutes(60)},
                                         {"99999999999", minutes(60)}}) {
    // The quotes make blank and empty texts visible in a failure message.
    SCOPED_TRACE("'" + c.text + "'");
    const auto env = testing_support::EnvironmentOf({{"DRAV_CODEX_IDLE_MINUTES", c.text}});
    EXPECT_EQ(IdleEnd::ResolveIdleWindow("codex", true, env), c.window);
  }
}

}  // namespace
}  // namespace drav
