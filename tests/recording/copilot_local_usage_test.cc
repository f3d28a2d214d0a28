/*
 * Checks how the requests of a local VS Code chat become usage and credit lines, and how each is
 * kept from being sent twice. Build hashes a request id to a slot that fixes the line numbers, and
 * leaves out what the sent ids and credits already cover. The state object supplies those two:
 * lines are staged after a build, and only a commit makes them count as sent. The expected slots
 * are computed here from the hash itself, independently of the code under test.
 */
#include "recording/copilot/copilot_local_usage.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "core/harness/copilot/copilot_local_usage_state.h"

namespace drav {
namespace {

// The slot computed from the digest itself: its first four bytes,
// little-endian.
uint32_t DigestSlot(std::string_view request_id) {
  XXH128_canonical_t canonical;
  // The canonical form has the same byte order on every machine, so the four bytes give the same
  // slot everywhere.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(request_id.data(), request_id.size()));
  const uint32_t value = uint32_t{canonical.digest[0]} | uint32_t{canonical.digest[1]} << 8 |
                         uint32_t{canonical.digest[2]} << 16 | uint32_t{canonical.digest[3]} << 24;
  // Slots stay below 200000000. Usage lines thus number from 1500000001 to 1700000000 and credit
  // lines from 1700000001 to 1900000000: the ranges never meet, and both fit an int32.
  return value % 200000000;
}

VsCodeChatRequest LocalRequest(std::string id, bool complete, std::optional<int64_t> tokens,
                               std::optional<double> credits, std::optional<std::string> model = "gpt-5") {
  VsCodeChatRequest request;
  request.request_id = std::move(id);
  request.complete = complete;
  request.completion_tokens = tokens;
  request.copilot_credits = credits;
  request.model = std::move(model);
  return request;
}

TEST(CopilotLocalUsageTest, LinesNumbersAndIds) {
  EXPECT_EQ(CopilotLocalUsage::Slot("r1"), DigestSlot("r1"));
  EXPECT_EQ(CopilotLocalUsage::UsageRecordLine("0a1b22", "r1", "gpt-5", 42),
            R"({"type":"session.usage_record","id":")" + CopilotLocalUsage::Id("copilot-local-request:0a1b22:r1").ToString() +
                R"(","data":{"usage":{"model":"gpt-5","outputTokens":42}}})");
  EXPECT_EQ(CopilotLocalUsage::CreditsLine("0a1b22", "r\"1", 3),
            R"({"type":"drav.vscode_request_credits","id":")" +
                CopilotLocalUsage::Id("copilot-local-credits:0a1b22:r\"1:3").ToString() +
                // The conservative escaping of every record the daemon writes.
                R"(","data":{"requestId":"r\u00221","totalNanoAiu":3}})");

  VsCodeChatSession session;
  // "incomplete" gives a credits line but no usage line, its 2.5 billionths rounding to 3.
  // "no-tokens" gives nothing, and neither does "no-model", whose 0.1 billionth rounds to 0. The
  // second "r1" is a duplicate, and the first one's 42 tokens win.
  session.requests = {LocalRequest("r1", true, 42, 0.5), LocalRequest("incomplete", false, 10, 0.0000000025),
                      LocalRequest("no-tokens", true, 0, std::nullopt), LocalRequest("no-model", true, 5, 1e-10, std::nullopt),
                      LocalRequest("r1", true, 99, 7.0)};
  const CopilotLocalUsageLines built = CopilotLocalUsage::Build("0A1B-22", session, {}, {});
  EXPECT_EQ(built.lines, (std::vector<std::string>{CopilotLocalUsage::UsageRecordLine("0a1b22", "r1", "gpt-5", 42),
                                                    CopilotLocalUsage::CreditsLine("0a1b22", "r1", 500000000),
                                                    CopilotLocalUsage::CreditsLine("0a1b22", "incomplete", 3)}));
  EXPECT_EQ(built.line_numbers,
            (std::vector<int32_t>{1500000001 + int32_t(DigestSlot("r1")), 1700000001 + int32_t(DigestSlot("r1")),
                                  1700000001 + int32_t(DigestSlot("incomplete"))}));
  EXPECT_EQ(built.request_ids, std::vector<std::string>{"r1"});
  EXPECT_EQ(built.credits, (std::vector<std::pair<std::string, int64_t>>{{"r1", 500000000}, {"incomplete", 3}}));
}

TEST(CopilotLocalUsageTest, BillionthsRoundHalvesAwayFromZeroInDecimal) {
  // The value 9.2e9 becomes 9.2e18, just under the int64 limit of about 9.22e18, while 1e300
  // cannot fit and gives no value.
  const std::vector<std::pair<double, std::optional<int64_t>>> cases = {
      {0.0000000004, 0}, {0.0000000025, 3}, {0.0000000015, 2}, {0.5, 500000000}, {1.234567891, 1234567891},
      {12.0, 12000000000}, {0.0, 0}, {1e-20, 0}, {9.2e9, 9200000000000000000}, {1e300, std::nullopt},
  };
  for (const auto& [credits, billionths] : cases) EXPECT_EQ(CopilotLocalUsage::Billionths(credits), billionths) << credits;
}

TEST(CopilotLocalUsageTest, StagedLinesCountOnlyOnceAcknowledged) {
  VsCodeChatSession session;
  session.requests = {LocalRequest("r1", true, 42, 0.5)};
  CopilotLocalUsageState state("/nowhere/chat.jsonl", "s");
  // Captures by reference, so each call sees the session and the sent state as they are at that
  // moment.
  auto build = [&] { return CopilotLocalUsage::Build("s", session, state.sent_ids(), state.sent_credits()); };

  CopilotLocalUsageLines first = build();
  state.Stage(first.request_ids, first.credits);
  // Not acknowledged: the next drain unstages and builds the same lines.
  state.Unstage();
  CopilotLocalUsageLines again = build();
  EXPECT_EQ(again, first);
  state.Stage(again.request_ids, again.credits);
  state.Commit();
  EXPECT_TRUE(build().lines.empty());

  // Larger credits: one new line, with the same number and a new id.
  session.requests[0].copilot_credits = 0.75;
  CopilotLocalUsageLines grown = build();
  ASSERT_EQ(grown.lines.size(), 1u);
  // The number comes from the request id alone, so it matches the first credits line, at index 1.
  // The id includes the billionths, so 0.75 credits gives a different line.
  EXPECT_EQ(grown.line_numbers[0], first.line_numbers[1]);
  EXPECT_NE(grown.lines[0], first.lines[1]);
  state.Stage(grown.request_ids, grown.credits);
  state.Commit();
  EXPECT_EQ(state.sent_credits().at("r1"), 750000000);
  // A smaller value committed later never lowers what was sent.
  state.Stage({}, {{"r1", 1}});
  state.Commit();
  EXPECT_EQ(state.sent_credits().at("r1"), 750000000);

  state.ForgetSent();
  // With the sent state forgotten, the usage line and the credits line are both built again.
  EXPECT_EQ(build().lines.size(), 2u);
}

}  // namespace
}  // namespace drav
