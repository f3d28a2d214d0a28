// The event model, the projector and signal tables, the event-type table
// and the payload JSON.

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "transcripts/canonical_event.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/transcript_projection.h"

namespace drav {

// A stand-in for one of the Codex projector's extension records.
struct CodexExecTestRecord {
  std::string command;
  std::optional<int64_t> exit_code;
  std::optional<std::string> note;
  bool operator==(const CodexExecTestRecord&) const = default;
  static constexpr auto kJson = json::Record("CodexExecTestRecord", json::Member("command", &CodexExecTestRecord::command),
                                             json::Member("exit_code", &CodexExecTestRecord::exit_code),
                                             json::Member("note", &CodexExecTestRecord::note).OmitWhenNull());
};

}  // namespace drav

DRAV_JSON_INSTANTIATE(drav::CodexExecTestRecord)

namespace drav {
namespace {

namespace v2 = ::tolvane::agent::v2;

class FakeProjection : public ITranscriptProjection {
 public:
  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>&,
                                                   const std::optional<std::string>&) const override {
    return std::make_unique<TranscriptContext>();
  }
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t, const json::DateTimeOffset&,
                                                  TranscriptContext&) const override {
    if (line.empty()) return ProjectionResult::Reject(std::string(ProjectionResult::kEmptyLine));
    return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  }
};

class FakeSignals : public ILineSignalReader {
 public:
  std::shared_ptr<const LineSignals> Read(std::string_view, const std::optional<std::string>&,
                                          const std::optional<std::string>&) const override {
    return LineSignals::Empty();
  }
};

// Registers fakes for the test's length.
class RegisteredFakes {
 public:
  RegisteredFakes(std::vector<std::string_view> projector_keys, std::vector<std::string_view> signal_keys)
      : projector_keys_(std::move(projector_keys)), signal_keys_(std::move(signal_keys)) {
    for (auto key : projector_keys_) EXPECT_TRUE(TranscriptProjection::Register(key, &projection_)) << key;
    for (auto key : signal_keys_) EXPECT_TRUE(TranscriptSignals::Register(key, &signals_)) << key;
  }
  ~RegisteredFakes() {
    for (auto key : projector_keys_) TranscriptProjection::Register(key, nullptr);
    for (auto key : signal_keys_) TranscriptSignals::Register(key, nullptr);
  }
  const FakeProjection projection_;
  const FakeSignals signals_;

 private:
  std::vector<std::string_view> projector_keys_;
  std::vector<std::string_view> signal_keys_;
};

TEST(TranscriptProjectionTest, ProjectorKeysAreLowerCasedThenMatchedWhole) {
  EXPECT_EQ(TranscriptProjection::For("claude"), nullptr);  // none registered yet: raw lines
  RegisteredFakes fakes({"claude", "grok-bot", "mistral-vibe"}, {"claude"});
  for (std::string_view key : {"claude", "Claude", "CLAUDE", "grok-bot", "Mistral-Vibe"}) {
    EXPECT_EQ(TranscriptProjection::For(key), &fakes.projection_) << key;
  }
  for (std::string_view key : {"grok", "mistral", "vibe", "claude ", "claude-code", "", "muse-assistant"}) {
    EXPECT_EQ(TranscriptProjection::For(key), nullptr) << key;
  }
  EXPECT_FALSE(TranscriptProjection::Register("not-a-vendor", &fakes.projection_));

  EXPECT_EQ(TranscriptSignals::For("claude"), &fakes.signals_);
  EXPECT_EQ(TranscriptSignals::For("Claude"), nullptr);
  EXPECT_EQ(TranscriptSignals::For(std::nullopt), nullptr);
  EXPECT_EQ(TranscriptSignals::For("opencode"), nullptr);
  EXPECT_FALSE(TranscriptSignals::Register("codex", &fakes.signals_));
}

TEST(ProjectionResultTest, EmptyResultsAndSignalsAreShared) {
  auto first = ProjectionResult::Of(std::vector<CanonicalEvent>{});
  EXPECT_EQ(first, ProjectionResult::Of(std::vector<CanonicalEvent>{}));
  EXPECT_TRUE(first->events().empty());
  EXPECT_FALSE(first->rejected());

  auto rejected = ProjectionResult::Reject("empty line");
  EXPECT_EQ(rejected->rejected(), "empty line");
  EXPECT_TRUE(rejected->events().empty() && rejected->amendments().empty());

  auto amended = ProjectionResult::Of(EventAmendment{{}, "codex", std::make_shared<google::protobuf::Struct>()});
  ASSERT_EQ(amended->amendments().size(), 1u);
  EXPECT_TRUE(amended->events().empty());

  const json::DateTimeOffset at = *json::DateTimeOffset::Parse("2025-01-02T03:04:05Z");
  auto restarted = ProjectionResult::Restarted(at);
  EXPECT_EQ(restarted->restarted_at(), at);
  EXPECT_FALSE(first->restarted_at());

  EXPECT_EQ(LineSignals::Empty(), LineSignals::Empty());
  EXPECT_EQ(*LineSignals::Empty(), LineSignals{});
}

TEST(CanonicalEventTypesTest, NamesEveryPayloadAndRefusesOtherMessages) {
  EXPECT_EQ(CanonicalEventTypes::Of(ContextCompactedEvent{}), "ContextCompacted");
  EXPECT_EQ(CanonicalEventTypes::Of(KiroUsageBackfill{}), "KiroUsageBackfilled");
  EXPECT_EQ(CanonicalEventTypes::Of(CopilotSessionMetrics{}), "CopilotSessionMetrics");
  EXPECT_EQ(CanonicalEventTypes::Of(UsageApplied{}), "UsageApplied");
  EXPECT_EQ(CanonicalEventTypes::Of(std::make_shared<v2::InterruptIssued>()), "InterruptIssued");

  EXPECT_EQ(*CanonicalEventTypes::Of(v2::SubagentStarted()), "SubagentStarted");
  EXPECT_EQ(*CanonicalEventTypes::Of(v2::AssistantToolCallsGenerated()), "AssistantToolCallsGenerated");
  for (const google::protobuf::Message* message :
       std::vector<const google::protobuf::Message*>{&v2::SessionEnded::default_instance(),
                                                     &v2::FactRetained::default_instance(),
                                                     &v2::TokenUsage::default_instance()}) {
    auto type = CanonicalEventTypes::Of(*message);
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().message, "No canonical event type for " + message->GetDescriptor()->name());
    EXPECT_EQ(type.error().code, "argument");
  }
}

CanonicalEvent TextEvent(std::string content) {
  auto payload = std::make_shared<v2::AssistantTextGenerated>();
  payload->set_content(std::move(content));
  CanonicalEvent event;
  event.payload = payload;
  event.event_type = std::string(CanonicalEventTypes::Of(event.payload));
  return event;
}

TEST(CanonicalEventTest, PayloadsCompareByValueListsAndMapsByIdentity) {
  CanonicalEvent a = TextEvent("hi");
  CanonicalEvent b = TextEvent("hi");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, TextEvent("other"));

  // The same instant at another offset is the same time.
  a.timestamp = *json::DateTimeOffset::Parse("2025-01-02T05:04:05+02:00");
  b.timestamp = *json::DateTimeOffset::Parse("2025-01-02T03:04:05Z");
  EXPECT_EQ(a, b);

  auto usage = std::make_shared<v2::TokenUsage>();
  usage->set_reasoning_tokens(0);
  a.usage = usage;
  b.usage = std::make_shared<v2::TokenUsage>();
  EXPECT_EQ(a, b);

  a.attachments = std::make_shared<std::vector<TranscriptAttachment>>(1);
  b.attachments = std::make_shared<std::vector<TranscriptAttachment>>(1);
  EXPECT_NE(a, b);
  b.attachments = a.attachments;
  EXPECT_EQ(a, b);
}

TEST(CanonicalEventJsonTest, WritesSchemaMessagesAndSideEventsAndRefusesUsageApplied) {
  auto message = std::make_shared<v2::UserMessageReceived>();
  message->set_content("");
  EXPECT_EQ(*CanonicalEventJson::Write(message), R"({"content":""})");
  EXPECT_EQ(*CanonicalEventJson::Write(MuseUsageBackfill{}), "{}");
  EXPECT_EQ(*CanonicalEventJson::Write(ContextCompactedEvent{}),
            R"({"replacement_history":null,"encrypted_content":null})");

  auto refused = CanonicalEventJson::Write(UsageApplied{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "UsageApplied is never stored as itself");
  EXPECT_EQ(refused.error().subject, "payload");
  EXPECT_FALSE(CanonicalEventJson::Write(std::shared_ptr<v2::ToolResultReceived>()));
}

TEST(CanonicalEventJsonTest, SchemaExtensionsOnlyForTheSixMessageTypes) {
  auto user = std::make_shared<v2::UserMessageReceived>();
  CanonicalPayload payload = user;
  ExtensionMap* map = SchemaExtensions::Of(payload);
  ASSERT_NE(map, nullptr);
  (*map)["codex"] = AcpExtension::ToolResultError();
  EXPECT_EQ(user->extensions().at("codex").fields().at("is_error").bool_value(), true);

  for (const CanonicalPayload& other : std::vector<CanonicalPayload>{
           std::make_shared<v2::InterruptIssued>(), std::make_shared<v2::SubagentStarted>(),
           std::make_shared<v2::SubagentCompleted>(), UsageApplied{}, ContextCompactedEvent{}}) {
    EXPECT_EQ(SchemaExtensions::Of(other), nullptr) << CanonicalEventTypes::Of(other);
  }
  for (const CanonicalPayload& own : std::vector<CanonicalPayload>{
           std::make_shared<v2::AssistantTextGenerated>(), std::make_shared<v2::AssistantThinkingGenerated>(),
           std::make_shared<v2::AssistantToolCallsGenerated>(), std::make_shared<v2::ToolResultReceived>(),
           std::make_shared<v2::SessionStarted>()}) {
    EXPECT_NE(SchemaExtensions::Of(own), nullptr) << CanonicalEventTypes::Of(own);
  }
}

TEST(CanonicalEventJsonTest, ExtensionBuildersMakeFreshStructs) {
  google::protobuf::Struct first = AcpExtension::ToolResultError();
  google::protobuf::Struct second = AcpExtension::ToolResultError();
  (*first.mutable_fields())["is_error"].set_bool_value(false);
  EXPECT_TRUE(second.fields().at("is_error").bool_value());

  auto thinking = std::make_shared<v2::AssistantThinkingGenerated>();
  (*thinking->mutable_extensions())["openai"] = OpenAiExtension::Thinking("raw <text>");
  EXPECT_EQ(*CanonicalEventJson::Write(thinking), R"({"extensions":{"openai":{"thinking":{"raw":"raw \u003ctext\u003e"}}}})");

  auto nested = CodexExtension::Nest("exec", CodexExecTestRecord{"ls", 0, std::nullopt});
  ASSERT_TRUE(nested);
  // The record's own JSON, absent members left out by its contract; numbers
  // become doubles.
  const auto& exec = nested->fields().at("exec").struct_value().fields();
  EXPECT_EQ(nested->fields().size(), 1u);
  EXPECT_EQ(exec.size(), 2u);
  EXPECT_EQ(exec.at("command").string_value(), "ls");
  EXPECT_EQ(exec.at("exit_code").number_value(), 0.0);
}

TEST(CanonicalEventJsonTest, StructConversionFailsForNonObjectsAndDeepNesting) {
  EXPECT_FALSE(StructFromJsonText("[1]"));
  std::string deep(120, '[');
  deep = "{\"a\":" + deep + std::string(120, ']') + "}";
  EXPECT_FALSE(StructFromJsonText(deep));
  std::string shallow = "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}";
  EXPECT_TRUE(StructFromJsonText(shallow));
  auto value = ValueFromJsonText("9007199254740993");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->number_value(), 9007199254740992.0);
}

}  // namespace
}  // namespace drav
