// Kiro's per-turn usage read from a session's metadata file into anchors
// (the last message id of each turn, in first-insertion order, up to the
// first fault of shape) and written into an anchor's assistant line: the
// bytes of an enriched line, and lines left exactly as they were.

#include "transcripts/kiro/kiro_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

using Turn = KiroUsage::TurnUsage;

// Both arguments are raw JSON. The turns are the array's elements without its brackets, and the
// model state may be replaced by a value of the wrong shape to test how the reading takes it.
std::string KiroMetadata(std::string_view turns,
                         std::string_view model_state = R"({"model_info":{"model_id":"claude-x"}})") {
  return R"({"session_state":{"rts_model_state":)" + std::string(model_state) +
         R"(,"conversation_metadata":{"user_turn_metadatas":[)" + std::string(turns) + "]}}}";
}

// Copied into a vector so that the comparison covers the order of the anchors as well as their
// contents.
std::vector<std::pair<std::string, Turn>> KiroAnchorsOf(const std::string& metadata) {
  const KiroUsage::Anchors anchors = KiroUsage::AnchorMap(metadata);
  return {anchors.begin(), anchors.end()};
}

TEST(KiroUsageTest, AnchorsAreTheTurnsLastMessagesInFirstInsertionOrder) {
  struct Case {
    std::string metadata;
    std::vector<std::pair<std::string, Turn>> anchors;
  };
  // In the first case the credits are 0.25 + 0.5 = 0.75: the token unit and the value written as a
  // string do not count, and an output count of 0 is the same as none. A turn with only a context
  // percentage gets no model, though the metadata names one. A last id that is empty drops its
  // turn, even with "m2" before it. A model state that is a string is a fault met before any turn,
  // so no anchor is left; a null one only means no model.
  const std::vector<Case> cases = {
      {KiroMetadata(R"({"message_ids":["a","b","m1"],"metering_usage":[{"unit":"credit","value":0.25},)"
                    R"({"unit":"credit","value":0.5},{"unit":"token","value":9},{"unit":"credit","value":"1"}],)"
                    R"("context_usage_percentage":12.5,"input_token_count":10,"output_token_count":0})"),
       {{"m1", Turn{.credits = 0.75, .context_pct = 12.5, .input_tokens = 10, .model = "claude-x"}}}},
      // The second turn with the same anchor replaces the first in place.
      {KiroMetadata(
           R"({"message_ids":["m1"],"context_usage_percentage":1},{"message_ids":["m2"],"context_usage_percentage":2},)"
           R"({"message_ids":["m1"],"context_usage_percentage":3})"),
       {{"m1", Turn{.context_pct = 3}}, {"m2", Turn{.context_pct = 2}}}},
      // Nothing worth storing, no ids, a null turn: skipped.
      {KiroMetadata(
           R"({"message_ids":["m1"],"input_token_count":0},{"message_ids":[],"context_usage_percentage":1},null,)"
           R"({"message_ids":["m2",""],"context_usage_percentage":1},{"message_ids":["m3"],"metering_usage":[{"unit":"credit","value":"2"}]},)"
           R"({"message_ids":["m4"],"output_token_count":4})",
           R"({"model_info":{"model_id":7}})"),
       {{"m4", Turn{.output_tokens = 4}}}},
      // A fault ends the reading: the turns before it stay.
      {KiroMetadata(
           R"({"message_ids":["m1"],"context_usage_percentage":1},{"message_ids":["m2"],"metering_usage":[5]},)"
           R"({"message_ids":["m3"],"context_usage_percentage":1})"),
       {{"m1", Turn{.context_pct = 1}}}},
      {KiroMetadata(R"({"message_ids":["m1"],"context_usage_percentage":1},{"message_ids":[5]})"),
       {{"m1", Turn{.context_pct = 1}}}},
      {KiroMetadata(R"({"message_ids":["m1"],"context_usage_percentage":1})", R"("gone")"), {}},
      {KiroMetadata(R"({"message_ids":["m1"],"context_usage_percentage":1})", "null"),
       {{"m1", Turn{.context_pct = 1}}}},
      {"not json", {}},
      {"  ", {}},
      {"null", {}},
      {R"({"session_state":{"conversation_metadata":{"user_turn_metadatas":{}}}})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(KiroAnchorsOf(c.metadata), c.anchors) << c.metadata;
}

TEST(KiroUsageTest, AnAnchorsAssistantLineGetsItsUsageAndEveryOtherLineStaysAsItWas) {
  // Makes two anchors, "m1" and "m2"; "m0" is in the first turn but is not its last message.
  const KiroUsage::Anchors anchors = KiroUsage::AnchorMap(KiroMetadata(
      R"({"message_ids":["m0","m1"],"context_usage_percentage":12.5},)"
      R"({"message_ids":["m2"],"metering_usage":[{"unit":"credit","value":0.8}],"input_token_count":3,"output_token_count":4})"));
  struct Case {
    std::string line;
    std::string enriched;  // empty: unchanged
  };
  // An enriched line is written anew: the space after the comma goes, escapes take one form, and
  // 1.50 keeps its digits. Credits are written as 0 when the turn has none, while other missing
  // values are left out. A usage member that is already there is replaced where it stands;
  // otherwise it goes last in data. The unchanged lines keep their space after the comma, which
  // would be lost if they had been parsed and written back.
  const std::vector<Case> cases = {
      {R"({"kind":"AssistantMessage", "data":{"message_id":"m1","content":"caf\u00e9 <b>","n":1.50}})",
       R"({"kind":"AssistantMessage","data":{"message_id":"m1","content":"caf\u00E9 \u003Cb\u003E","n":1.50,)"
       R"("_drav_usage":{"credits":0,"context_usage_percentage":12.5}}})"},
      {R"({"kind":"AssistantMessage","data":{"_drav_usage":1,"message_id":"m2"},"v":2})",
       R"({"kind":"AssistantMessage","data":{"_drav_usage":{"credits":0.8,"input_token_count":3,"output_token_count":4,)"
       R"("model":"claude-x"},"message_id":"m2"},"v":2})"},
      {R"({"kind":"AssistantMessage", "data":{"message_id":"m0"}})", ""},
      {R"({"kind":"Prompt", "data":{"message_id":"m1"}})", ""},
      {R"({"kind":"AssistantMessage", "data":{"message_id":1}})", ""},
      {"not json {", ""},
  };
  for (const Case& c : cases) {
    // An empty expectation stands for the line itself, compared byte for byte.
    EXPECT_EQ(KiroUsage::EnrichLine(c.line, anchors), c.enriched.empty() ? c.line : c.enriched) << c.line;
  }
  // With no anchors at all, a line that is not JSON still comes back as it was.
  EXPECT_EQ(KiroUsage::EnrichLine("not json", KiroUsage::Anchors{}), "not json");
}

}  // namespace
}  // namespace drav
