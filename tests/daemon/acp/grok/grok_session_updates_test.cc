/*
 * Feeds hand-written notifications to two stateless readers and compares the lists they return.
 * One turns the usage of a completed turn into an envelope per model, the other turns a child
 * session's start or end into a signal. Both check the method and the kind of update before they
 * read the rest, and answer anything they do not recognise with an empty list instead of an error.
 */
#include "daemon/acp/grok/grok_session_updates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {
namespace {

// The update is pasted in as JSON text, not as a string value, so passing 7 gives params whose
// update is a number. Callers have to pass text that parses, because the result is dereferenced at
// once.
AcpNotification GrokUpdate(std::string_view update, std::string_view method = "_x.ai/session/update") {
  AcpNotification notification;
  notification.method = std::string(method);
  notification.params = *json::ParseElement(R"({"sessionId":"s","update":)" + std::string(update) + "}");
  return notification;
}

// The usage text is pasted in raw as well, which lets a case replace the per-model object with an
// empty object or an array.
AcpNotification GrokUsage(std::string_view model_usage) {
  return GrokUpdate(R"({"sessionUpdate":"turn_completed","usage":{"modelUsage":)" + std::string(model_usage) + "}}");
}

TEST(GrokTurnUsageTest, CacheWritesJoinTheInputOnlyWhenTheTotalCountsThem) {
  struct Case {
    std::string counts;
    std::optional<int64_t> input;
  };
  // Cache writes are added to the input only when input, output and writes sum to the stated
  // total: 100 + 20 + 30 is 150, so the input becomes 130, while a total of 140 or no total leaves
  // 100. A missing output counts as zero, so 100 + 30 matches 130. A missing or fractional input
  // gives no value. In the last row the sum would pass the 64-bit maximum, so the input stays as
  // sent.
  const std::vector<Case> cases = {
      {R"("inputTokens":100,"outputTokens":20,"cacheCreationTokens":30,"totalTokens":150)", 130},
      {R"("inputTokens":100,"outputTokens":20,"cacheCreationTokens":30,"totalTokens":140)", 100},
      {R"("inputTokens":100,"outputTokens":20,"cacheCreationTokens":30)", 100},
      {R"("inputTokens":100,"cacheCreationTokens":30,"totalTokens":130)", 130},
      {R"("inputTokens":100,"outputTokens":20,"cacheCreationTokens":0,"totalTokens":150)", 100},
      {R"("outputTokens":20,"cacheCreationTokens":30,"totalTokens":150)", std::nullopt},
      {R"("inputTokens":100.5,"outputTokens":20,"cacheCreationTokens":30,"totalTokens":150)", std::nullopt},
      {R"("inputTokens":9223372036854775800,"cacheCreationTokens":30,"totalTokens":9223372036854775807)",
       9223372036854775800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts);
    const std::vector<AcpEventEnvelope> envelopes = GrokTurnUsage::Read(GrokUsage(R"({"grok-4":{)" + c.counts + "}}"));
    // An envelope is produced even in the rows where the input count is missing or unusable; only
    // that field is left empty.
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].usage_input_tokens, c.input);
  }
  const std::vector<AcpEventEnvelope> one = GrokTurnUsage::Read(GrokUsage(
      R"({"grok-4":{"inputTokens":100,"outputTokens":20,"cacheCreationTokens":30,"totalTokens":150,"cachedReadTokens":5,"reasoningTokens":7}})"));
  ASSERT_EQ(one.size(), 1u);
  // The whole envelope is compared, so a field that is not set here must keep its default. The 5
  // cached reads get their own field and do not change the input of 130.
  AcpEventEnvelope expected;
  expected.contract_version = 1;
  expected.kind = "token_usage";
  expected.model = "grok-4";
  expected.usage_input_tokens = 130;
  expected.usage_cached_input_tokens = 5;
  expected.usage_cache_write_input_tokens = 30;
  expected.usage_output_tokens = 20;
  expected.usage_reasoning_tokens = 7;
  EXPECT_EQ(one[0], expected);
}

TEST(GrokTurnUsageTest, OneEnvelopePerModelOfATurnCompletedOnly) {
  // The unnamed model and the one whose value is a plain number are skipped. The others keep the
  // order of the message, b before a, and are not sorted.
  const std::vector<AcpEventEnvelope> two =
      GrokTurnUsage::Read(GrokUsage(R"({"b":{"inputTokens":1},"":{"inputTokens":2},"x":3,"a":{"outputTokens":4}})"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].model, "b");
  EXPECT_EQ(two[1].model, "a");
  // A count the message leaves out stays empty, which keeps "not reported" apart from a reported
  // zero.
  EXPECT_EQ(two[1].usage_input_tokens, std::nullopt);
  EXPECT_EQ(two[1].usage_output_tokens, 4);
  // The method is accepted with and without its leading underscore.
  EXPECT_TRUE(GrokTurnUsage::Read(
                  GrokUpdate(R"({"sessionUpdate":"turn_completed","usage":{"modelUsage":{"m":{"inputTokens":1}}}})",
                             "x.ai/session/update"))
                  .size() == 1);

  // Several of these differ from a readable message in one point only: the fifth carries good
  // usage under another kind of update, and the sixth has the right body under the plain
  // session/update method.
  for (const AcpNotification& nothing :
       {GrokUsage("{}"), GrokUsage("[]"), GrokUpdate(R"({"sessionUpdate":"turn_completed"})"),
        GrokUpdate(R"({"sessionUpdate":"turn_completed","usage":{"modelUsage":7}})"),
        GrokUpdate(R"({"sessionUpdate":"agent_message_chunk","usage":{"modelUsage":{"m":{"inputTokens":1}}}})"),
        GrokUpdate(R"({"sessionUpdate":"turn_completed","usage":{"modelUsage":{"m":{"inputTokens":1}}}})",
                   "session/update"),
        GrokUpdate("7")}) {
    EXPECT_TRUE(GrokTurnUsage::Read(nothing).empty());
  }
  // Here the params keep their default and hold no update at all, which must also read as nothing.
  AcpNotification bare;
  bare.method = "_x.ai/session/update";
  EXPECT_TRUE(GrokTurnUsage::Read(bare).empty());
}

// A signal holds a started flag, the child's id as sent, the same id without its dashes, and the
// subagent type. A finished signal leaves the type empty even though the message names one.
TEST(GrokSubagentSignalsTest, SpawnedAndFinishedChildren) {
  const std::string child = "0b7e2c1a-4f3d-4e8b-9a6c-1d2e3f4a5b6c";
  EXPECT_EQ(GrokSubagentSignals::Read(GrokUpdate(R"({"sessionUpdate":"subagent_spawned","child_session_id":")" + child +
                                                 R"(","subagent_type":"explore"})")),
            (std::vector<AcpSubagentSignal>{{true, child, "0b7e2c1a4f3d4e8b9a6c1d2e3f4a5b6c", "explore"}}));
  EXPECT_EQ(GrokSubagentSignals::Read(GrokUpdate(R"({"sessionUpdate":"subagent_finished","child_session_id":")" +
                                                 child + R"(","subagent_type":"explore"})")),
            (std::vector<AcpSubagentSignal>{{false, child, "0b7e2c1a4f3d4e8b9a6c1d2e3f4a5b6c", std::nullopt}}));
  // A missing or empty child id, another kind of update, and the plain method each suppress the
  // signal.
  for (const AcpNotification& nothing :
       {GrokUpdate(R"({"sessionUpdate":"subagent_spawned"})"),
        GrokUpdate(R"({"sessionUpdate":"subagent_spawned","child_session_id":""})"),
        GrokUpdate(R"({"sessionUpdate":"turn_completed","child_session_id":"c"})"),
        GrokUpdate(R"({"sessionUpdate":"subagent_spawned","child_session_id":"c"})", "session/update")}) {
    EXPECT_TRUE(GrokSubagentSignals::Read(nothing).empty());
  }
}

}  // namespace
}  // namespace drav
