// The committed schema files as protoc reads them, the generated messages'
// presence and JSON form, and the schema's equality.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/schema_equality.h"

namespace drav {
namespace {

namespace v2 = ::tolvane::agent::v2;

// protoc's wire encoding of a message written in text format, from the
// committed .proto files.
std::string ProtocEncode(std::string_view type, std::string_view text) {
  // The message text goes in on stdin. The -I directory is the root that both events.proto and its
  // imports resolve against, and only events.proto is named, so the type has to be reachable from
  // that file and lie in the tolvane.agent.v2 package.
  testing_support::ChildOptions options;
  options.stdin_text = std::string(text);
  auto result = testing_support::RunChild({"/usr/bin/env", "protoc", "-I", std::string(DRAV_SOURCE_DIR) + "/schema",
                                           "--encode=tolvane.agent.v2." + std::string(type),
                                           "tolvane/agent/v2/events.proto"},
                                          options);
  // A failed run is recorded without stopping, and whatever reached stdout is still returned; an
  // ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  return result.stdout_text;
}

// A write error is recorded as a failure and gives the empty string, which equals none of the JSON
// texts compared below.
std::string Json(const google::protobuf::Message& message) {
  auto text = CanonicalEventJson::WriteMessage(message);
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::string();
}

// The expected bytes start with a tag, field number times 8 plus wire type: content is field 2 and
// length-delimited, so 2 * 8 + 2 = 0x12, then the length 1 and the letter. Changing a number in
// the .proto changes this byte.
TEST(SchemaTest, ProtocEncodesTheCommittedFilesWithTheirFieldNumbersAndPresence) {
  EXPECT_EQ(ProtocEncode("AssistantToolCallsGenerated", R"(content: "x")"), std::string("\x12\x01x", 3));
  // The explicit length 2 keeps the trailing zero byte, which would otherwise end the literal.
  // That byte is the point of the check: a false that was set is still sent, as tag 2 * 8 + 0 =
  // 0x10 and the value 0.
  EXPECT_EQ(ProtocEncode("AssistantThinkingGenerated", "encrypted: false"), std::string("\x10\x00", 2));
  EXPECT_EQ(ProtocEncode("AssistantThinkingGenerated", R"(signature: "")"), std::string("\x1a\x00", 2));
  EXPECT_EQ(ProtocEncode("UserMessageReceived", "message_index: 0"), std::string("\x28\x00", 2));
}

TEST(SchemaTest, FieldNumbersAreTheListedOnes) {
  struct Case {
    const google::protobuf::Descriptor* message;
    std::vector<std::string> fields;  // in number order from 1
  };
  const std::vector<Case> cases = {
      {v2::TokenUsage::descriptor(),
       {"input_tokens", "output_tokens", "total_tokens", "cached_input_tokens", "reasoning_tokens", "model",
        "additional_counts"}},
      {v2::AssistantToolCallsGenerated::descriptor(),
       {"tool_calls", "content", "message_id", "author_name", "created_at", "message_index", "timestamp",
        "extensions"}},
      {v2::AssistantThinkingGenerated::descriptor(),
       {"content", "encrypted", "signature", "message_id", "author_name", "created_at", "message_index", "timestamp",
        "extensions"}},
      {v2::ToolResultReceived::descriptor(),
       {"call_id", "tool_name", "result", "message_id", "author_name", "created_at", "message_index", "timestamp",
        "extensions"}},
      {v2::SessionStarted::descriptor(),
       {"app_name", "agent_name", "model", "tenant_id", "user_id", "agent_config", "previous_session_id",
        "timestamp", "extensions"}},
      {v2::ArtifactVersionCreated::descriptor(),
       {"version", "mime_type", "inline_bytes", "canonical_uri", "custom_metadata", "created_at", "extensions"}},
      {v2::ToolCallInfo::descriptor(), {"call_id", "tool_name", "arguments", "tool_kind"}},
  };
  for (const Case& c : cases) {
    // The equal count together with a hit for each number from 1 up means no gaps and no unlisted
    // field. Without it, a field added after the last listed one would pass unnoticed.
    ASSERT_EQ(c.message->field_count(), static_cast<int>(c.fields.size())) << c.message->name();
    for (size_t i = 0; i < c.fields.size(); ++i) {
      // List position i stands for field number i + 1, so "additional_counts" at position 6 of
      // TokenUsage must be field 7.
      const auto* field = c.message->FindFieldByNumber(static_cast<int>(i) + 1);
      ASSERT_NE(field, nullptr) << c.message->name() << " " << i + 1;
      EXPECT_EQ(field->name(), c.fields[i]) << c.message->name();
      // Every singular field has presence.
      if (!field->is_repeated()) EXPECT_TRUE(field->has_presence()) << field->full_name();
    }
  }
  // The C# namespace is an option of the file, not of the message, so one message from each of the
  // two files is enough to read it.
  EXPECT_EQ(v2::TokenUsage::descriptor()->file()->options().csharp_namespace(), "Tolvane.Agent.Schema");
  EXPECT_EQ(v2::UserMessageReceived::descriptor()->file()->options().csharp_namespace(),
            "Tolvane.Agent.Schema.Events");
}

// Protobuf's JSON form writes 64-bit integers as strings, hence "1234" in quotes, while the 32-bit
// message_index further down is a bare number.
TEST(SchemaTest, JsonWritesSetFieldsByProtoNameAndLeavesUnsetOnesOut) {
  v2::TokenUsage input;
  input.set_input_tokens(1234);
  EXPECT_EQ(Json(input), R"({"input_tokens":"1234"})");
  v2::TokenUsage zero_output;
  zero_output.set_output_tokens(0);
  EXPECT_EQ(Json(zero_output), R"({"output_tokens":"0"})");

  v2::AssistantThinkingGenerated thinking;
  EXPECT_EQ(Json(thinking), "{}");
  thinking.set_encrypted(false);
  EXPECT_EQ(Json(thinking), R"({"encrypted":false})");

  v2::UserMessageReceived message;
  message.set_content("");
  message.set_message_index(0);
  EXPECT_EQ(Json(message), R"({"content":"","message_index":0})");
  google::protobuf::Struct codex;
  (*codex.mutable_fields())["x"].set_number_value(1);
  (*message.mutable_extensions())["codex"] = codex;
  *message.mutable_timestamp() = google::protobuf::util::TimeUtil::SecondsToTimestamp(1735787045);
  *message.mutable_created_at() = google::protobuf::util::TimeUtil::MillisecondsToTimestamp(1735787045678);
  // Keys do not follow the order of the setters: created_at was set last but comes second. Whole
  // seconds have no fraction, and 678 milliseconds give .678.
  EXPECT_EQ(Json(message),
            R"({"content":"","created_at":"2025-01-02T03:04:05.678Z","message_index":0,)"
            R"("timestamp":"2025-01-02T03:04:05Z","extensions":{"codex":{"x":1}}})");
}

TEST(SchemaTest, EqualityTreatsUnsetScalarsAsDefaultsButNotUnsetMessagesAsEmpty) {
  v2::TokenUsage unset;
  v2::TokenUsage zero;
  zero.set_reasoning_tokens(0);
  EXPECT_TRUE(SchemaEquals(unset, zero));
  // Calling the mutable accessor is enough to make the submessage present, though nothing is put
  // in it.
  v2::TokenUsage empty_counts;
  empty_counts.mutable_additional_counts();
  EXPECT_FALSE(SchemaEquals(unset, empty_counts));

  v2::AssistantToolCallsGenerated a;
  a.add_tool_calls()->set_call_id("c1");
  (*a.mutable_extensions())["k"].mutable_fields()->operator[]("n").set_number_value(1);
  (*a.mutable_extensions())["j"];
  // The map entries go in here in the opposite order to a, and "j" holds an empty Struct on both
  // sides, so equality may depend neither on insertion order nor on skipping empty map values.
  v2::AssistantToolCallsGenerated b;
  (*b.mutable_extensions())["j"];
  (*b.mutable_extensions())["k"].mutable_fields()->operator[]("n").set_number_value(1);
  b.add_tool_calls()->set_call_id("c1");
  EXPECT_TRUE(SchemaEquals(a, b));
  // The scalar rule also holds inside a repeated element: an empty tool_name equals an unset one,
  // whereas the empty arguments message added next makes the two differ.
  b.mutable_tool_calls(0)->set_tool_name("");
  EXPECT_TRUE(SchemaEquals(a, b));
  b.mutable_tool_calls(0)->mutable_arguments();
  EXPECT_FALSE(SchemaEquals(a, b));

  // A null value is not the number zero.
  google::protobuf::Value null_value;
  // NULL_VALUE is itself the enum number 0, so both sides hold a default value. Only the oneof
  // member that is set tells them apart, and the comparison has to look at it.
  null_value.set_null_value(google::protobuf::NULL_VALUE);
  google::protobuf::Value zero_value;
  zero_value.set_number_value(0);
  EXPECT_FALSE(SchemaEquals(null_value, zero_value));
}

}  // namespace
}  // namespace drav
