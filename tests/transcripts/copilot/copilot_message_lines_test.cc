/*
 * Feeds single Copilot transcript lines to a CopilotTranscript and checks both the events returned
 * and the context left behind. The context lasts between calls, so asset lines, which yield no
 * events themselves, must come before the user message that refers to them, and cases that must
 * not affect each other use a fresh transcript. Expected event and attachment ids derive from a
 * hash of the whole line, which is why tests keep the exact string they feed in.
 */
#include "transcripts/copilot/copilot_message_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/base64.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "tests/transcripts/copilot/copilot_transcript_lines.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/transcript_ids.h"

namespace drav {
namespace {

using namespace testing_support;

// The half second and the +01:00 offset make lost fractions or a dropped offset visible in the
// timestamp checks.
constexpr std::string_view kCopilotMessageTime = "2026-03-01T10:00:00.5+01:00";

// Arguments are spliced into the JSON unescaped, so a caller must pass text that is already valid
// inside a JSON string.
std::string AssetLine(std::string_view id, std::string_view base64, std::string_view mime = "image/png") {
  return CopilotLine("session.binary_asset", R"({"assetId":")" + std::string(id) + R"(","mimeType":")" +
                                                 std::string(mime) + R"(","data":")" + std::string(base64) + "\"}");
}

// The attachments argument is raw JSON, a whole array, while content lands between quotes and must
// already be escaped.
std::string AttachingLine(std::string_view content, std::string_view attachments) {
  return CopilotLine("user.message",
                     R"({"content":")" + std::string(content) + R"(","attachments":)" + std::string(attachments) + "}",
                     kCopilotMessageTime);
}

// Encodes three bytes as four digits and pads the last group with '=', so "first" (5 bytes) gives
// "Zmlyc3Q=" and "second" (6 bytes) needs no padding.
std::string Base64Of(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i instead of subtracting from size() keeps the unsigned arithmetic from wrapping on
  // inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts stop a negative char from spreading its sign bits over the rest of the
    // group.
    const uint32_t group = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kDigits[(group >> shift) & 63]);
  }
  // One byte left: its 8 bits fill two digits, the second padded with zero bits. The 1024 bytes
  // used below end this way, as 1024 = 3 * 341 + 1.
  if (i + 1 == bytes.size()) {
    const uint32_t group = uint8_t(bytes[i]) << 16;
    out += {kDigits[group >> 18], kDigits[(group >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left: 16 bits fill three digits, so a single '=' completes the group.
    const uint32_t group = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {kDigits[group >> 18], kDigits[(group >> 12) & 63], kDigits[(group >> 6) & 63], '='};
  }
  return out;
}

std::vector<uint8_t> BytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(CopilotMessageLinesTest, AssetsAreKeptBoundedAndAttachedByLaterMessages) {
  CopilotTranscript transcript;
  // The first asset of an id stays; blanks and line breaks inside the text
  // are skipped; text that is not base64 stores nothing.
  EXPECT_TRUE(transcript.Events(AssetLine("a1", "Zmlyc3Q=")).empty());
  // The bytes differ from the first a1 so that the attachment check below shows which of the two
  // was kept.
  EXPECT_TRUE(transcript.Events(AssetLine("a1", Base64Of("second"))).empty());
  // The doubled backslashes reach the parser as JSON escapes, so the decoded string holds a real
  // CR, LF and space between the digits of "second".
  EXPECT_TRUE(transcript.Events(AssetLine("a2", "c2Vj\\r\\n b25k")).empty());
  // Seven digits without the final '=' are rejected, not decoded leniently. The next line has
  // valid data but an empty mime type, and is not stored either, which leaves two assets.
  EXPECT_TRUE(transcript.Events(AssetLine("bad", "Zmlyc3Q")).empty());
  EXPECT_TRUE(transcript.Events(AssetLine("no-type", "Zmlyc3Q=", "")).empty());
  EXPECT_EQ(transcript.context().assets.size(), 2u);

  // Just the first two entries resolve. a1 gives no mime type and takes the asset's image/png; a2
  // gives no name and shows its id instead, while its own image/jpeg overrides the asset's type.
  // An unknown id, a non-object and an empty id are skipped without spoiling the rest.
  const std::string line = AttachingLine(
      "", R"([{"assetId":"a1","displayName":"shot.png"},{"assetId":"a2","mimeType":"image/jpeg"},)"
          R"({"assetId":"missing"},"not an object",{"assetId":""}])");
  auto events = transcript.Events(line);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).content(), "");
  EXPECT_TRUE(PayloadOf<schema::UserMessageReceived>(events[0]).extensions().empty());
  // Must be an ASSERT, since the pointer is dereferenced next.
  ASSERT_NE(events[0].attachments, nullptr);
  const auto& attachments = *events[0].attachments;
  ASSERT_EQ(attachments.size(), 2u);
  // Attachment ids are siblings of the message line's id, labelled "att:" plus the asset id; the
  // asset's own line plays no part in them.
  const json::Guid record = TranscriptIds::Xxh3(line);
  EXPECT_EQ(attachments[0], (TranscriptAttachment{TranscriptIds::Sibling(record, "att:a1"), "shot.png", "image/png",
                                                  BytesOf("first"), record, 0}));
  EXPECT_EQ(attachments[1], (TranscriptAttachment{TranscriptIds::Sibling(record, "att:a2"), "a2", "image/jpeg",
                                                  BytesOf("second"), record, 0}));
  // Nothing said and nothing attached: no event.
  EXPECT_TRUE(transcript.Events(AttachingLine("", R"([{"assetId":"missing"}])")).empty());

  // Nine assets: the first is gone.
  CopilotTranscript crowded;
  const std::string kib(1024, 'x');
  // Nine assets of 1 KiB are far below the byte bound, so the count alone forces the eviction, and
  // the oldest goes.
  for (int i = 1; i <= 9; ++i) crowded.Events(AssetLine("k" + std::to_string(i), Base64Of(kib)));
  EXPECT_EQ(crowded.context().assets.size(), 8u);
  EXPECT_EQ(crowded.context().assets.Get("k1"), nullptr);
  EXPECT_NE(crowded.context().assets.Get("k2"), nullptr);
  // An evicted asset behaves like an unknown one: with empty content nothing remains to report.
  EXPECT_TRUE(crowded.Events(AttachingLine("", R"([{"assetId":"k1"}])")).empty());
}

TEST(CopilotMessageLinesTest, AnAssetWhoseTextPromisesMoreThanTheBoundIsNotDecoded) {
  // 44,739,240 digits decode to at most 33,554,430 bytes; four more digits
  // promise 33,554,433.
  struct Case {
    size_t digits;
    bool stored;
  };
  // Both counts are multiples of four, so the text is valid base64 without padding and size alone
  // decides. 44,739,240 / 4 * 3 = 33,554,430 is just under 32 MiB (33,554,432), and one more group
  // goes past it.
  for (const Case& c : {Case{44'739'240, true}, Case{44'739'244, false}}) {
    CopilotTranscript transcript;
    EXPECT_TRUE(transcript.Events(AssetLine("big", std::string(c.digits, 'A'))).empty());
    EXPECT_EQ(transcript.context().assets.Get("big") != nullptr, c.stored) << c.digits;
  }
  // The byte bound evicts too: two assets of 20 MiB do not fit together.
  CopilotAssetStash stash;
  // Filling the stash directly avoids building base64 text. Together the two hold 40 MiB, so the
  // older one leaves, and total() must fall back to the 20 MiB of the survivor.
  stash.Put("one", "a/b", std::vector<uint8_t>(20 << 20));
  stash.Put("two", "a/b", std::vector<uint8_t>(20 << 20));
  EXPECT_EQ(stash.Get("one"), nullptr);
  EXPECT_EQ(stash.total(), 20 << 20);
}

// Parts come out as thinking, then text, then tool calls in request order. The four requests give
// three events, because the one without a toolCallId is dropped.
TEST(CopilotMessageLinesTest, AnAssistantMessageGivesItsPartsOneTickApart) {
  CopilotTranscript transcript;
  const std::string line = CopilotLine(
      "assistant.message",
      R"({"model":"gpt-5","reasoningText":"think","content":"answer","outputTokens":120,"toolRequests":[)"
      R"({"toolCallId":"c1","name":"read_file","arguments":"{\"path\":\"a.txt\"}"},)"
      R"({"name":"bash"},)"
      R"({"toolCallId":"c2","name":"Bash","arguments":"not json"},)"
      R"({"toolCallId":"c3","name":"edit","arguments":{"file":"b"}}]})",
      kCopilotMessageTime, R"("agentId":"sub-1")");
  auto events = transcript.Events(line);
  ASSERT_EQ(events.size(), 5u);
  const json::Guid record = TranscriptIds::Xxh3(line);
  const json::DateTimeOffset base = CopilotTime(kCopilotMessageTime);
  // The dropped request uses up no tick either: c2 follows c1 directly, at offsets 3 and 2.
  const std::vector<std::string> labels = {"thinking", "text", "tool:c1", "tool:c2", "tool:c3"};
  for (size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(events[k].event_id, TranscriptIds::Sibling(record, labels[k])) << k;
    // A tick is 100 ns, which gives events from one line distinct, ordered times; the offset in
    // minutes is carried over unchanged.
    EXPECT_EQ(events[k].timestamp, (json::DateTimeOffset{base.utc_ticks + int64_t(k), base.offset_minutes})) << k;
    // Usage sits on the first event alone, so adding it up over the events counts the 120 tokens
    // once.
    EXPECT_EQ(events[k].usage != nullptr, k == 0) << k;
  }
  EXPECT_EQ(events[0].usage->output_tokens(), 120);
  EXPECT_EQ(events[0].usage->total_tokens(), 120);
  EXPECT_EQ(events[0].usage->model(), "gpt-5");
  // Input tokens the line does not mention stay unset instead of becoming zero, and the total is
  // then the output count.
  EXPECT_FALSE(events[0].usage->has_input_tokens());
  EXPECT_EQ(PayloadOf<schema::AssistantThinkingGenerated>(events[0]).extensions().at("copilot").fields().at("agent_id")
                .string_value(),
            "sub-1");
  // 0.5 s is 500,000,000 ns, and the second event adds one tick of 100 ns.
  EXPECT_EQ(PayloadOf<schema::AssistantTextGenerated>(events[1]).timestamp().nanos(), 500000100);
  // Arguments sent as a string of JSON are parsed into a struct, just like those sent as an object
  // in c3.
  const auto& read = PayloadOf<schema::AssistantToolCallsGenerated>(events[2]).tool_calls(0);
  EXPECT_EQ(read.tool_kind(), "read");
  EXPECT_EQ(ArgumentsStruct(read).fields().at("path").string_value(), "a.txt");
  // The capital in "Bash" misses the lookup, and arguments that do not parse are left out while
  // the call itself is kept.
  const auto& odd = PayloadOf<schema::AssistantToolCallsGenerated>(events[3]).tool_calls(0);
  EXPECT_EQ(odd.tool_kind(), "other");
  EXPECT_FALSE(odd.has_arguments());
  EXPECT_EQ(ArgumentsStruct(PayloadOf<schema::AssistantToolCallsGenerated>(events[4]).tool_calls(0))
                .fields()
                .at("file")
                .string_value(),
            "b");
  EXPECT_TRUE(transcript.context().saw_assistant_message);
  EXPECT_TRUE(transcript.context().saw_output_tokens);

  // Output tokens and nothing else: no event, yet counted.
  CopilotTranscript quiet;
  EXPECT_TRUE(quiet.Events(CopilotLine("assistant.message", R"({"outputTokens":7,"content":""})")).empty());
  EXPECT_TRUE(quiet.context().saw_output_tokens);
}

// The lookup is case-sensitive: "Read_File" falls to "other", as do an empty and a missing name.
TEST(CopilotMessageLinesTest, ToolKindsByExactName) {
  const std::vector<std::pair<std::optional<std::string>, std::string_view>> cases = {
      {"read_file", "read"},     {"view", "read"},        {"list_dir", "search"}, {"grep", "search"},
      {"web_search", "fetch"},   {"bash", "execute"},     {"run_in_terminal", "execute"},
      {"apply_patch", "edit"},   {"create", "edit"},      {"Read_File", "other"}, {"", "other"},
      {std::nullopt, "other"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(CopilotToolKinds::Of(name), kind) << name.value_or("(none)");
}

TEST(CopilotMessageLinesTest, ToolResults) {
  // data is the line's data object, and extra holds members placed beside it, such as agentId. A
  // result of nullopt means the field is unset, which differs from an empty string.
  struct Case {
    std::string data;
    std::string extra;
    std::optional<std::string> result;
    std::optional<std::string> extension;  // the "copilot" extension's JSON, none when absent
  };
  // Content that is no string keeps its source spelling, spaces included, while null counts as no
  // result. The extension appears once success, an agent id or a detailed text that differs from
  // the content is present, and then lists all three keys with null for those missing. The second
  // row shows this: success brings the extension, yet the repeated detail is null.
  const std::vector<Case> cases = {
      {R"({"toolCallId":"c1","result":{"content":[ 1, {"a":2} ]}})", "", "[ 1, {\"a\":2} ]", std::nullopt},
      {R"({"toolCallId":"c1","result":{"content":"same","detailedContent":"same"},"success":true})", "", "same",
       R"({"success":true,"detailed_content":null,"agent_id":null})"},
      {R"({"toolCallId":"c1","result":{"content":"short","detailedContent":"long"}})", "", "short",
       R"({"success":null,"detailed_content":"long","agent_id":null})"},
      // The same text written with other escapes still repeats the content.
      {R"({"toolCallId":"c1","result":{"content":"a\u0062","detailedContent":"ab"}})", "", "ab", std::nullopt},
      {R"({"toolCallId":"c1","result":{"content":"ab","detailedContent":"ab "}})", "", "ab",
       R"({"success":null,"detailed_content":"ab ","agent_id":null})"},
      // Content that is no string is its text; a detailed string of that text repeats it.
      {R"({"toolCallId":"c1","result":{"content":[1],"detailedContent":"[1]"}})", "", "[1]", std::nullopt},
      {R"({"toolCallId":"c1","success":false,"result":{"content":null}})", "", std::nullopt,
       R"({"success":false,"detailed_content":null,"agent_id":null})"},
      {R"({"toolCallId":"c1"})", R"("agentId":"sub")", std::nullopt,
       R"({"success":null,"detailed_content":null,"agent_id":"sub"})"},
  };
  for (const Case& c : cases) {
    CopilotTranscript transcript;
    const std::string line = CopilotLine("tool.execution_complete", c.data, kCopilotMessageTime, c.extra);
    auto events = transcript.Events(line);
    ASSERT_EQ(events.size(), 1u) << line;
    // A line that gives one event uses the line's hash itself as the id, with no sibling label.
    EXPECT_EQ(events[0].event_id, TranscriptIds::Xxh3(line));
    const auto& payload = PayloadOf<schema::ToolResultReceived>(events[0]);
    EXPECT_EQ(payload.call_id(), "c1");
    EXPECT_FALSE(payload.has_tool_name());
    EXPECT_EQ(payload.has_result() ? std::optional(payload.result()) : std::nullopt, c.result) << line;
    if (c.extension) {
      // Checked with ASSERT because at() below requires the key to exist.
      ASSERT_TRUE(payload.extensions().contains("copilot")) << line;
      EXPECT_TRUE(SameStruct(payload.extensions().at("copilot"), *c.extension)) << line;
    } else {
      EXPECT_FALSE(payload.extensions().contains("copilot")) << line;
    }
  }
  CopilotTranscript transcript;
  // A call id that is a number is not converted to text; the line gives no event.
  EXPECT_TRUE(transcript.Events(CopilotLine("tool.execution_complete", R"({"toolCallId":7})")).empty());
}

}  // namespace
}  // namespace drav
