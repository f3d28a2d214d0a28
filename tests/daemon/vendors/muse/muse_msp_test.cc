/*
 * Pins the exact JSON-RPC text that MuseMsp builds and the way MuseMspFrame::TryParse sorts
 * incoming lines. The builder tests compare whole strings, so member order, spacing and escaping
 * all belong to the contract. The frame tests run the other way: a line becomes an optional frame
 * whose id and method decide whether it counts as a response or a notification. New ids are
 * checked against a manual clock, which keeps their time order repeatable.
 */
#include "daemon/vendors/muse/muse_msp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

TEST(MuseMspTest, BuildersWriteTheProtocolsMembersInOrder) {
  EXPECT_EQ(MuseMsp::Initialize(1, "2.3.4"),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"drav_daemon",)"
            R"("version":"2.3.4"},"capabilities":{"requestedCapabilities":["sessionMcp"]}}})");
  // An empty client version is written as 0.0.0, so the version member is never blank.
  EXPECT_EQ(MuseMsp::Initialize(1, ""),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"drav_daemon",)"
            R"("version":"0.0.0"},"capabilities":{"requestedCapabilities":["sessionMcp"]}}})");
  EXPECT_EQ(MuseMsp::Initialized(), R"({"jsonrpc":"2.0","method":"initialized"})");
  // With no model and no servers, the modelId and config members are left out entirely instead of
  // being written as null.
  EXPECT_EQ(MuseMsp::SessionStart(2, "c", "s", "/w", std::nullopt, ":ask-me", "onRequest", std::nullopt),
            R"({"jsonrpc":"2.0","id":2,"method":"session/start","params":{"commandId":"c","sessionId":"s",)"
            R"("workspaceRoot":"/w","providerId":"meta","permissionProfile":":ask-me","approvalMode":"onRequest"}})");
  const json::JsonElement servers = *json::ParseElement(R"({"drav_flow":{"transport":"stdio"}})");
  // The servers element goes in unchanged beneath config.mcpServers, after modelId. Both follow
  // the fixed members, so the earlier part of the line stays the same with or without them.
  EXPECT_EQ(MuseMsp::SessionStart(2, "c", "s", "/w", "m1", ":read-only", "onRequest", servers),
            R"({"jsonrpc":"2.0","id":2,"method":"session/start","params":{"commandId":"c","sessionId":"s",)"
            R"("workspaceRoot":"/w","providerId":"meta","permissionProfile":":read-only","approvalMode":"onRequest",)"
            R"("modelId":"m1","config":{"mcpServers":{"drav_flow":{"transport":"stdio"}}}}})");
  EXPECT_EQ(MuseMsp::SessionResume(3, "c", "s"),
            R"({"jsonrpc":"2.0","id":3,"method":"session/resume","params":{"commandId":"c","sessionId":"s"}})");
  EXPECT_EQ(MuseMsp::TurnSteer(4, "c", "s", "t1", "two words"),
            R"({"jsonrpc":"2.0","id":4,"method":"turn/steer","params":{"commandId":"c","sessionId":"s",)"
            R"("expectedTurnId":"t1","input":[{"type":"text","text":"two words"}]}})");
  EXPECT_EQ(MuseMsp::TurnStart(5, "c", "s", "hi \"x\""),
            R"({"jsonrpc":"2.0","id":5,"method":"turn/start","params":{"commandId":"c","sessionId":"s",)"
            R"("input":[{"type":"text","text":"hi \u0022x\u0022"}]}})");
  EXPECT_EQ(
      MuseMsp::TurnCancel(6, "c", "s", "t1"),
      R"({"jsonrpc":"2.0","id":6,"method":"turn/cancel","params":{"commandId":"c","sessionId":"s","turnId":"t1"}})");
  EXPECT_EQ(MuseMsp::UserInputCancel(7, "c", "s", "u1"),
            R"({"jsonrpc":"2.0","id":7,"method":"userInput/cancel","params":{"commandId":"c","sessionId":"s",)"
            R"("userInputId":"u1"}})");
  EXPECT_EQ(MuseMsp::RequestReceipt(42), R"({"jsonrpc":"2.0","id":42,"result":{}})");
  // Unlike the optional members of SessionStart, a missing session id stays in the object as an
  // explicit null.
  EXPECT_EQ(MuseMsp::Command("c", std::nullopt), R"({"commandId":"c","sessionId":null})");
}

// The requirement id may be a number, a string or a whole object, and it must return exactly as it
// was spelled. The value 2.50 shows why: reading it as a number and writing it again could give
// 2.5, which is no longer the same text.
TEST(MuseMspTest, ADecisionCopiesTheRequirementIdAsTheHostSentIt) {
  struct Case {
    const char* requirement;
    const char* written;
  };
  const Case cases[] = {{"3", "3"}, {R"("r-1")", R"("r-1")"}, {R"({"a":[1,2.50]})", R"({"a":[1,2.50]})"}};
  for (const Case& c : cases) {
    const json::JsonElement requirement = *json::ParseElement(c.requirement);
    EXPECT_EQ(*MuseMsp::ApprovalDecide(8, "c", "s", "a1", requirement, "allow", std::nullopt),
              std::string(R"({"jsonrpc":"2.0","id":8,"method":"approval/decide","params":{"commandId":"c",)"
                          R"("sessionId":"s","approvalId":"a1","requirementId":)") +
                  c.written + R"(,"choiceId":"allow"}})");
  }
  EXPECT_EQ(*MuseMsp::ApprovalDecide(8, "c", "s", "a1", *json::ParseElement("3"), "deny", "not now"),
            R"({"jsonrpc":"2.0","id":8,"method":"approval/decide","params":{"commandId":"c","sessionId":"s",)"
            R"("approvalId":"a1","requirementId":3,"choiceId":"deny","feedback":"not now"}})");
  // Without a requirement id no message is built at all, so a caller has to check the optional
  // before sending.
  EXPECT_FALSE(MuseMsp::ApprovalDecide(8, "c", "s", "a1", std::nullopt, "allow", std::nullopt).has_value());
}

TEST(MuseMspTest, AnAnswerItemCarriesOneKindOfAnswer) {
  using Labels = std::vector<std::string>;
  // The kinds of answer have a precedence: a non-empty label list, then the single label, then
  // free text. For q1 all three are set and only "many" is written; for q2 the list is empty, so
  // "one" wins over "free". With nothing set, as in q4, the item keeps just its questionId.
  const std::vector<MuseUserInputAnswer> answers = {
      {"q1", "one", Labels{"many"}, "free"},
      {"q2", "one", Labels{}, "free"},
      {"q3", std::nullopt, std::nullopt, "free"},
      {"q4", std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(
      MuseMsp::UserInputAnswer(9, "c", "s", "u1", answers),
      R"({"jsonrpc":"2.0","id":9,"method":"userInput/answer","params":{"commandId":"c","sessionId":"s",)"
      R"("userInputId":"u1","answers":[{"questionId":"q1","selectedLabels":["many"]},)"
      R"({"questionId":"q2","selectedLabel":"one"},{"questionId":"q3","freeText":"free"},{"questionId":"q4"}]}})");
}

TEST(MuseMspTest, NewIdsAreVersionSevenAndOrderedByTime) {
  testing_support::ManualClock clock;
  const std::string first = MuseMsp::NewId(clock);
  // Moving the clock by whole milliseconds changes the timestamp at the front of a version 7 UUID.
  // Within one millisecond the order would rest on the remaining bits instead.
  clock.Advance(std::chrono::milliseconds(2));
  const std::string second = MuseMsp::NewId(clock);
  // The size is asserted before the indexing below. In the 36-character form, index 14 holds the
  // version digit and index 19 the variant, which is 8, 9, a or b.
  ASSERT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '7');
  EXPECT_TRUE(first[19] == '8' || first[19] == '9' || first[19] == 'a' || first[19] == 'b') << first;
  EXPECT_LT(first, second);
  for (char c : first) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << first;
}

TEST(MuseMspFrameTest, LinesAreClassifiedByTheirIdAndMethod) {
  struct Case {
    std::string line;
    bool parses;
    std::optional<int64_t> id;
    std::optional<std::string> method;
    // Both flags are false for a request, which has an id and a method, and for an object whose id
    // or method could not be used.
    bool response;
    bool notification;
  };
  // An id counts only when it is written as an integer that fits int64_t. The values "1", 1.0, 1e2
  // and 9223372036854775808, one past the maximum, all leave it empty, yet the line still parses.
  // The minimum, -9223372036854775808, is kept. Valid JSON that is not an object, such as [1],
  // gives no frame.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", true, 1, std::nullopt, true, false},
      {"{\"id\":1,\"result\":null}\r\r", true, 1, std::nullopt, true, false},
      {R"({"method":"turn/started","params":{"turnId":"t"}})", true, std::nullopt, "turn/started", false, true},
      {R"({"id":7,"method":"approval/request"})", true, 7, "approval/request", false, false},
      {R"({"id":"1","result":{}})", true, std::nullopt, std::nullopt, false, false},
      {R"({"id":1.0,"result":{}})", true, std::nullopt, std::nullopt, false, false},
      {R"({"id":1e2,"result":{}})", true, std::nullopt, std::nullopt, false, false},
      {R"({"id":9223372036854775808,"result":{}})", true, std::nullopt, std::nullopt, false, false},
      {R"({"id":-9223372036854775808,"result":{}})", true, INT64_MIN, std::nullopt, true, false},
      {R"({"method":5})", true, std::nullopt, std::nullopt, false, false},
      {"[1]", false, std::nullopt, std::nullopt, false, false},
      {R"("text")", false, std::nullopt, std::nullopt, false, false},
      {"not json", false, std::nullopt, std::nullopt, false, false},
      {"  ", false, std::nullopt, std::nullopt, false, false},
      {"", false, std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<MuseMspFrame> frame = MuseMspFrame::TryParse(c.line);
    ASSERT_EQ(frame.has_value(), c.parses);
    if (!frame) continue;
    EXPECT_EQ(frame->id, c.id);
    EXPECT_EQ(frame->method, c.method);
    EXPECT_EQ(frame->IsResponse(), c.response);
    EXPECT_EQ(frame->IsNotification(), c.notification);
  }
  // A member present with the value null differs from an absent one: the optional is filled and
  // holds an element of kind kNull.
  const std::optional<MuseMspFrame> nulls =
      MuseMspFrame::TryParse(R"({"id":2,"params":null,"result":null,"error":null})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->params && nulls->result && nulls->error);
  EXPECT_EQ(nulls->result->kind(), json::JsonElement::Kind::kNull);
}

}  // namespace
}  // namespace drav
