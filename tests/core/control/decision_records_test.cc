#include "core/control/decision_records.h"

#include <gtest/gtest.h>

#include "core/base/round_trip_time.h"
#include "core/control/control_json.h"

namespace drav {
namespace {

using std::chrono::system_clock;

TEST(DecisionRecordsTest, LinesCarryEveryMemberInOrderAndReadBack) {
  const ConsentDecisionRecord unknown_requester{.decided_at = "2026-12-17T05:30:00.1234567+00:00",
                                                .agent_id = "a1",
                                                .requester = std::nullopt,
                                                .requester_is_owner = false,
                                                .kind = "review-flow",
                                                .repo_path = "/src/r\u00e9po",
                                                .vendor = "claude",
                                                .outcome = "allowed",
                                                .source = "rule[2]",
                                                .requester_display = std::nullopt};
  const PermissionDecisionRecord withdrawn{.decided_at = "2026-12-17T05:30:00.0000000+00:00",
                                           .agent_id = "a1",
                                           .session_id = "0123456789abcdef0123456789abcdef",
                                           .vendor = "codex",
                                           .tool_name = "",
                                           .outcome = "withdrawn",
                                           .source = "tool_settled"};
  EXPECT_EQ(WriteControlMessage(unknown_requester),
            // '+' is among the characters written as escapes.
            R"({"decided_at":"2026-12-17T05:30:00.1234567\u002B00:00","agent_id":"a1","requester":null,)"
            R"("requester_is_owner":false,"kind":"review-flow","repo_path":"/src/r\u00E9po","vendor":"claude",)"
            R"("outcome":"allowed","source":"rule[2]","requester_display":null})");
  EXPECT_EQ(WriteControlMessage(withdrawn),
            R"({"decided_at":"2026-12-17T05:30:00.0000000\u002B00:00","agent_id":"a1",)"
            R"("session_id":"0123456789abcdef0123456789abcdef","vendor":"codex","tool_name":"",)"
            R"("outcome":"withdrawn","source":"tool_settled"})");
  EXPECT_EQ(ReadControlMessage<ConsentDecisionRecord>(WriteControlMessage(unknown_requester)).value(),
            unknown_requester);
  EXPECT_EQ(ReadControlMessage<PermissionDecisionRecord>(WriteControlMessage(withdrawn)).value(), withdrawn);
  // A member holding anything but a string or null is unreadable.
  EXPECT_FALSE(ReadControlMessage<PermissionDecisionRecord>(R"({"agent_id":5})"));
}

TEST(DecisionRecordsTest, DecisionTimesAreUtcWithSevenFractionDigits) {
  struct Case {
    system_clock::time_point at;
    const char* text;
  };
  const Case cases[] = {
      {system_clock::time_point(), "1970-01-01T00:00:00.0000000+00:00"},
      {system_clock::time_point(std::chrono::seconds(1'800'000'000) + std::chrono::microseconds(123'456)),
       "2027-01-15T08:00:00.1234560+00:00"},
      {system_clock::time_point(std::chrono::nanoseconds(-100)), "1969-12-31T23:59:59.9999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRoundTripUtc(c.at), c.text);
}

}  // namespace
}  // namespace drav
