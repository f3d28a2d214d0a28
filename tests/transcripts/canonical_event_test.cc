// The event model, the projector and signal tables, the event-type table
// and the payload JSON.

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "transcripts/canonical_event.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_projection.h"

namespace drav {

// A stand-in for one of the Codex projector's extension records.
struct CodexExecTestRecord {
  std::string command;
  std::optional<int64_t> exit_code;
  std::optional<std::string> note;
  bool operator==(const CodexExecTestRecord&) const = default;
  // exit_code and note are both optional, but only note carries OmitWhenNull, so a record without
  // a note loses that member. ExtensionBuildersMakeFreshStructs counts on this: {"ls", 0, nullopt}
  // becomes an object of two members, command and exit_code.
  static constexpr auto kJson = json::Record("CodexExecTestRecord", json::Member("command", &CodexExecTestRecord::command),
                                             json::Member("exit_code", &CodexExecTestRecord::exit_code),
                                             json::Member("note", &CodexExecTestRecord::note).OmitWhenNull());
};

}  // namespace drav

DRAV_JSON_INSTANTIATE(drav::CodexExecTestRecord)

namespace drav {
namespace {

namespace v2 = ::tolvane::agent::v2;

// The registry test compares this object's address and does not project anything through it, so
// the methods do just enough to meet the interface.
class FakeProjection : public ITranscriptProjection {
 public:
  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>&,
                                                   const std::optional<std::string>&) const override {
    return std::make_unique<TranscriptContext>();
  }
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t, const json::DateTimeOffset&,
                                                  TranscriptContext&) const override {
    // An empty line is a rejection that carries a reason, while a line with text is accepted and
    // yields no events. Both results have an empty event list; rejected() is what tells them
    // apart.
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
  // The same fake goes in under every key, so a lookup can be checked by comparing addresses. A
  // refused key fails the test and is named in the message. The keys are kept as views for the
  // destructor, so their text must outlive this object; the string literals passed here do.
  RegisteredFakes(std::vector<std::string_view> projector_keys, std::vector<std::string_view> signal_keys)
      : projector_keys_(std::move(projector_keys)), signal_keys_(std::move(signal_keys)) {
    for (auto key : projector_keys_) EXPECT_TRUE(TranscriptProjection::Register(key, &projection_)) << key;
    for (auto key : signal_keys_) EXPECT_TRUE(TranscriptSignals::Register(key, &signals_)) << key;
  }
  // The tables are reached through static functions and outlive this object, while the fakes are
  // its own members. Each key is set to nullptr here, before those members are destroyed, so that
  // no table is left pointing at a dead fake and a later test does not find one.
  ~RegisteredFakes() {
    for (auto key : projector_keys_) TranscriptProjection::Register(key, nullptr);
    for (auto key : signal_keys_) TranscriptSignals::Register(key, nullptr);
  }
  // Public so that a test can compare the pointer a lookup returns with the address of the
  // registered fake.
  const FakeProjection projection_;
  const FakeSignals signals_;

 private:
  std::vector<std::string_view> projector_keys_;
  std::vector<std::string_view> signal_keys_;
};

// Projector lookup folds case and then wants the whole key: "Mistral-Vibe" becomes "mistral-vibe"
// and is found, while "mistral" and "vibe" are not. Signal lookup does not fold case. The first
// expectation has to come before the fakes are made, since it needs an empty table.
TEST(TranscriptProjectionTest, ProjectorKeysAreLowerCasedThenMatchedWhole) {
  EXPECT_EQ(TranscriptProjection::For("claude"), nullptr);  // none registered yet: raw lines
  RegisteredFakes fakes({"claude", "grok-bot", "mistral-vibe"}, {"claude"});
  for (std::string_view key : {"claude", "Claude", "CLAUDE", "grok-bot", "Mistral-Vibe"}) {
    EXPECT_EQ(TranscriptProjection::For(key), &fakes.projection_) << key;
  }
  // Covers a leading part, a trailing part, a key with a space after it, a longer key that starts
  // with a registered one, the empty key and a key that this test did not register. No trimming or
  // prefix matching may turn these into hits.
  for (std::string_view key : {"grok", "mistral", "vibe", "claude ", "claude-code", "", "muse-assistant"}) {
    EXPECT_EQ(TranscriptProjection::For(key), nullptr) << key;
  }
  // Register answers false for a name it does not know even though the projector passed is valid,
  // so a misspelt key shows up at registration and not as a lookup that finds nothing.
  EXPECT_FALSE(TranscriptProjection::Register("not-a-vendor", &fakes.projection_));

  EXPECT_EQ(TranscriptSignals::For("claude"), &fakes.signals_);
  // The projector table finds "Claude", but this one does not, so a caller must already hold the
  // lower-case key before asking for signals.
  EXPECT_EQ(TranscriptSignals::For("Claude"), nullptr);
  EXPECT_EQ(TranscriptSignals::For(std::nullopt), nullptr);
  EXPECT_EQ(TranscriptSignals::For("codex"), nullptr);  // a vendor that takes no signal reader
  EXPECT_FALSE(TranscriptSignals::Register("codex", &fakes.signals_));
}

TEST(ProjectionResultTest, EmptyResultsAndSignalsAreShared) {
  // These are shared pointers, so EXPECT_EQ compares addresses: two separate calls with an empty
  // list must hand back one and the same object.
  auto first = ProjectionResult::Of(std::vector<CanonicalEvent>{});
  EXPECT_EQ(first, ProjectionResult::Of(std::vector<CanonicalEvent>{}));
  EXPECT_TRUE(first->events().empty());
  EXPECT_FALSE(first->rejected());

  auto rejected = ProjectionResult::Reject("empty line");
  EXPECT_EQ(rejected->rejected(), "empty line");
  EXPECT_TRUE(rejected->events().empty() && rejected->amendments().empty());

  // An amendment travels in its own list and does not count as an event, so code that looks at
  // events() alone would take this result for an empty one.
  auto amended = ProjectionResult::Of(EventAmendment{{}, "codex", std::make_shared<google::protobuf::Struct>()});
  ASSERT_EQ(amended->amendments().size(), 1u);
  EXPECT_TRUE(amended->events().empty());

  const json::DateTimeOffset at = *json::DateTimeOffset::Parse("2025-01-02T03:04:05Z");
  auto restarted = ProjectionResult::Restarted(at);
  EXPECT_EQ(restarted->restarted_at(), at);
  EXPECT_FALSE(first->restarted_at());

  // The first line compares pointers and so proves sharing; the second compares contents and
  // proves that the shared object equals a default one. Neither follows from the other.
  EXPECT_EQ(LineSignals::Empty(), LineSignals::Empty());
  EXPECT_EQ(*LineSignals::Empty(), LineSignals{});
}

// Of is used in two forms. Given a payload it returns the name directly, since a payload's type is
// known to the table. Given a bare protobuf message it returns a Result, because a message may
// belong to the schema and still not be a payload, as the three in the loop show.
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
    // The error carries the short descriptor name without its package, for example "No canonical
    // event type for TokenUsage".
    EXPECT_EQ(type.error().message, "No canonical event type for " + message->GetDescriptor()->name());
    EXPECT_EQ(type.error().code, "argument");
  }
}

// Each call allocates a new payload, so two events made from the same text are equal only if
// payloads are compared by content. The event type is derived from the stored payload, which is
// why the payload is set first.
CanonicalEvent TextEvent(std::string content) {
  auto payload = std::make_shared<v2::AssistantTextGenerated>();
  payload->set_content(std::move(content));
  CanonicalEvent event;
  event.payload = payload;
  event.event_type = CanonicalEventTypes::Of(event.payload);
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

  // The two usages are separate objects, and one sets reasoning tokens to 0 while the other never
  // touches them. The events must still be equal, so usage is compared by value and an explicit
  // zero counts the same as no setting.
  auto usage = std::make_shared<v2::TokenUsage>();
  usage->set_reasoning_tokens(0);
  a.usage = usage;
  b.usage = std::make_shared<v2::TokenUsage>();
  EXPECT_EQ(a, b);

  // Both vectors hold one default attachment, so their contents match, yet the events differ until
  // they share one vector. Code that copies the list instead of the pointer makes an event unequal
  // to its source.
  a.attachments = std::make_shared<std::vector<TranscriptAttachment>>(1);
  b.attachments = std::make_shared<std::vector<TranscriptAttachment>>(1);
  EXPECT_NE(a, b);
  b.attachments = a.attachments;
  EXPECT_EQ(a, b);
}

// A record's time is kept whole at every length, in place or not, and a copy
// keeps its own text when the original takes another (a long text over a
// short one and back included); none is not the empty text.
TEST(CanonicalEventTest, RecordTimesKeepTheirTextAcrossCopiesAndReassignment) {
  // The lengths sit around the limit for text kept in place: exactly kInlineBytes, one byte more,
  // and shorter and longer ones. The two loops below try all 36 ordered pairs, so every move
  // between none, short and long text is made, including assigning a value over itself.
  const std::vector<std::optional<std::string>> texts = {
      std::nullopt,
      "",
      "2026-12-20T08:00:00Z",
      std::string(RecordTimeText::kInlineBytes, '7'),
      std::string(RecordTimeText::kInlineBytes + 1, '8'),
      "2026-12-20T08:00:00.0000000+00:00 and a note far longer than any time text",
  };
  for (const auto& before : texts) {
    for (const auto& after : texts) {
      const std::string label = before.value_or("(none)") + " then " + after.value_or("(none)");
      CanonicalEvent event = TextEvent("hi");
      event.record_timestamp = before;
      // Copied before the original is reassigned. If the two shared storage for a long text, the
      // change below would show up in the copy.
      const CanonicalEvent copy = event;
      // Text is replaced in place through emplace and removed by assigning nullopt, so both ways
      // of changing the field are exercised.
      if (after) {
        event.record_timestamp.emplace(*after);
      } else {
        event.record_timestamp = std::nullopt;
      }
      EXPECT_EQ(event.record_timestamp.ToOptional(), after) << label;
      EXPECT_EQ(event.record_timestamp, after) << label;
      EXPECT_EQ(copy.record_timestamp.ToOptional(), before) << label;
      // Nothing else differs between the two events, so their equality must follow the record time
      // alone. Comparing the optionals also keeps none and "" apart: they are unequal in
      // std::optional and must be so in the event.
      EXPECT_EQ(copy == event, before == after) << label;
    }
  }
  EXPECT_NE(RecordTimeText(std::nullopt), RecordTimeText(""));
}

// A field that was set is written even when empty, as content is here. Side events differ in how
// they show absence: MuseUsageBackfill gives an empty object, while ContextCompactedEvent writes
// its members as null.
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
  // A payload whose pointer is null gives an error result; it is neither dereferenced nor written
  // as the JSON null.
  EXPECT_FALSE(CanonicalEventJson::Write(std::shared_ptr<v2::ToolResultReceived>()));
}

// The raw element of a payload is the element of protobuf's printed text,
// whether it is written directly or (for what only the printer knows how to
// write) through the printer.
// The bytes a record write makes of a raw element, in an array (not at the
// top level, as in a batch).
std::string WrittenInArray(const json::JsonElement& element, json::Escaping escaping) {
  json::Options options = json::ContextOptions();
  options.escaping = escaping;
  json::Writer writer(options);
  writer.BeginArray();
  writer.Element(element);
  writer.EndArray();
  // A writer failure is returned as text instead of ending the test, so callers can compare two
  // outcomes with one EXPECT_EQ: a failure never matches proper output, and two failures match
  // only when their messages do.
  return writer.ok() ? std::string(writer.text()) : "failed: " + writer.error();
}

// A message's element made for each escaping is written exactly as the
// printer's text read into a canonical element is re-escaped, and equals
// that element.
void ExpectWrittenAsPrinted(const google::protobuf::Message& message) {
  const Result<std::string> printed = CanonicalEventJson::WriteMessage(message);
  for (json::Escaping escaping : {json::Escaping::kConservative, json::Escaping::kRelaxed}) {
    SCOPED_TRACE(escaping == json::Escaping::kRelaxed ? "relaxed" : "conservative");
    Result<json::JsonElement> written = CanonicalEventJson::MessageElement(message, escaping);
    // Success or failure must agree before anything is compared. After this check and the
    // continue, printed is known to hold text, which is what allows it to be dereferenced below.
    ASSERT_EQ(written.has_value(), printed.has_value());
    if (!written) continue;
    const Result<json::JsonElement> expected = json::ParseElement(*printed);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*written, *expected);
    // An element prepared for one escaping may end up in a writer that uses the other, so each is
    // written both ways: with the outer loop that makes four combinations per message.
    for (json::Escaping output : {json::Escaping::kConservative, json::Escaping::kRelaxed}) {
      EXPECT_EQ(WrittenInArray(*written, output), WrittenInArray(*expected, output));
    }
  }
}

TEST(CanonicalEventJsonTest, ElementsAreThoseOfThePrintersText) {
  auto stamp = [](int64_t seconds, int32_t nanos) {
    google::protobuf::Timestamp t;
    t.set_seconds(seconds);
    t.set_nanos(nanos);
    return t;
  };
  auto number = [](double value) {
    google::protobuf::Value v;
    v.set_number_value(value);
    return v;
  };
  // Each message is built by a function when its turn comes. Some of these lambdas hold stamp and
  // number by reference, so they may run only while this test body is active, as the loop below
  // does.
  struct Case {
    std::string name;
    std::function<std::shared_ptr<google::protobuf::Message>()> make;
  };
  const std::vector<Case> cases = {
      {"escapes, non-ASCII, times, two extensions",
       [&]() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::UserMessageReceived>();
         // Mixes quotes, a backslash, control characters, characters that conservative escaping is
         // expected to treat specially, and characters of two, three and four bytes, so that one
         // string passes through many branches of the escaper.
         m->set_content("a \"q\" \\ \n\t \x01 \x1f <b>&'+ \xE2\x80\x94 \xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8");
         m->set_message_id("msg-1");
         m->set_message_index(-7);
         *m->mutable_created_at() = stamp(1'709'287'200, 0);
         *m->mutable_timestamp() = stamp(1'709'287'200, 1'000'000);
         auto& code = (*m->mutable_extensions())["claude_code"];
         (*code.mutable_fields())["is_sidechain"].set_bool_value(true);
         (*code.mutable_fields())["prompt_index"] = number(3);
         // Together with the nested Struct added below, this list holds a value of each simple
         // kind: number, string, null and bool.
         auto* list = (*code.mutable_fields())["output_raw"].mutable_list_value();
         *list->add_values() = number(1);
         list->add_values()->set_string_value("x");
         list->add_values()->set_null_value(google::protobuf::NULL_VALUE);
         list->add_values()->set_bool_value(false);
         (*list->add_values()->mutable_struct_value()->mutable_fields())["deep"].set_string_value("\"");
         (*(*m->mutable_extensions())["codex"].mutable_fields())["a"] = number(0.1);
         return m;
       }},
      {"present empty and zero values", []() -> std::shared_ptr<google::protobuf::Message> {
         // Setting a field to its default still makes it present, and mutable_timestamp() alone
         // does the same for a message field. An element writer that skipped default values would
         // drop members that the printer keeps.
         auto m = std::make_shared<v2::AssistantTextGenerated>();
         m->set_content("");
         m->set_message_index(0);
         m->mutable_timestamp();
         return m;
       }},
      {"microseconds before 1970", [&]() -> std::shared_ptr<google::protobuf::Message> {
         // The nanoseconds count forward even when the seconds are negative: this is
         // 1960-01-01T00:00:00 plus 1,000 ns, so the fraction is .000001 and is not subtracted.
         auto m = std::make_shared<v2::SessionContinuedAs>();
         *m->mutable_timestamp() = stamp(-315'619'200, 1'000);
         return m;
       }},
      {"the last second", [&]() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::SessionEnded>();
         *m->mutable_timestamp() = stamp(253'402'300'799, 999'999'999);
         return m;
       }},
      {"the first second with a nanosecond, a fraction of 120 us", [&]() -> std::shared_ptr<google::protobuf::Message> {
         // Protobuf prints a fraction with three, six or nine digits. One nanosecond needs all
         // nine, .000000001, while the 120,000 ns below fit in six, .000120, with the trailing
         // zero kept.
         auto m = std::make_shared<v2::UserMessageReceived>();
         *m->mutable_created_at() = stamp(-62'135'596'800, 1);
         *m->mutable_timestamp() = stamp(0, 120'000);
         return m;
       }},
      {"a time stamp past the last second", [&]() -> std::shared_ptr<google::protobuf::Message> {
         // One second beyond the case of the last second, and so outside the range a Timestamp may
         // hold. The element must give the same outcome as the printer, down to the error message.
         auto m = std::make_shared<v2::UserMessageReceived>();
         *m->mutable_timestamp() = stamp(253'402'300'800, 0);
         return m;
       }},
      {"a negative fraction", [&]() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::UserMessageReceived>();
         *m->mutable_timestamp() = stamp(10, -1);
         return m;
       }},
      {"doubles", []() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::EvalRunCompleted>();
         // Numbers that are easy to format differently from the printer: negative zero, the
         // smallest positive double, values that need 17 digits, and sizes around the switch to
         // exponent form. The members are named n0 to n8 because the map's size is read before
         // each insertion.
         m->set_average_score(0.1);
         m->set_total_cost(1.2345678901234568e17);
         auto& fields = *(*m->mutable_extensions())["x"].mutable_fields();
         for (double d : {1e21, -0.0, 5e-324, 80.0, 1.5e300, 2.5, 1.0 / 3, 123456789.125, -1e-7}) {
           fields["n" + std::to_string(fields.size())].set_number_value(d);
         }
         return m;
       }},
      {"a NaN score", []() -> std::shared_ptr<google::protobuf::Message> {
         // JSON has no literal for NaN, and protobuf writes it as a string in a double field. The
         // next case puts infinity into a Struct number, where protobuf's JSON mapping has no such
         // form to fall back on.
         auto m = std::make_shared<v2::TurnScored>();
         m->set_score(std::numeric_limits<double>::quiet_NaN());
         return m;
       }},
      {"an infinite Struct number", []() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::FactRetained>();
         (*(*m->mutable_extensions())["x"].mutable_fields())["n"].set_number_value(
             std::numeric_limits<double>::infinity());
         return m;
       }},
      {"a Value of no kind", []() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::FactRetained>();
         m->set_fact("f");
         (*(*m->mutable_extensions())["x"].mutable_fields())["none"];
         return m;
       }},
      {"bytes needing padding and the two last digits, an empty Struct", []() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::ArtifactVersionCreated>();
         m->set_version(0);
         // The length 5 is needed because the text contains a zero byte, at which a plain C string
         // would end after three bytes. In base64 the five bytes become "+//+AAE=", which uses
         // both of the last two digits and one padding character.
         m->set_inline_bytes(std::string("\xFB\xFF\xFE\x00\x01", 5));
         m->mutable_custom_metadata();
         return m;
       }},
      {"repeated messages and strings, many keys in map order", []() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::AssistantToolCallsGenerated>();
         for (int i = 0; i < 2; ++i) {
           auto* call = m->add_tool_calls();
           call->set_call_id("toolu_" + std::to_string(i));
           call->set_tool_name("Bash");
           ToolArgumentsWriter arguments;
           for (int k = 0; k < 24; ++k) {
             // Yields key0, key41, key82, key22 and so on: out of sorted order, yet without
             // repeats, since 101 is prime and only 24 values of k are used. The extension keys
             // below are scattered in the same way, over 17.
             arguments.Name("key" + std::to_string(k * 7919 % 101));
             arguments.String(std::to_string(k));
           }
           arguments.Finish(*call->mutable_arguments());
           call->set_tool_kind("execute");
         }
         for (int k = 0; k < 12; ++k) (*m->mutable_extensions())["ext" + std::to_string(k * 31 % 17)];
         return m;
       }},
      {"an empty nested message", []() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::SessionStarted>();
         m->mutable_agent_config();
         return m;
       }},
      {"repeated strings and messages", []() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::SessionStarted>();
         m->mutable_agent_config()->add_plugins("a");
         m->mutable_agent_config()->add_plugins("b\\c");
         m->mutable_agent_config()->add_tools()->set_name("t");
         // The second tool has no fields set. It must still take its place in the array as an
         // empty object, or the count of tools would change.
         m->mutable_agent_config()->add_tools();
         m->set_app_name("app");
         return m;
       }},
      {"text that is not UTF-8", []() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::AssistantTextGenerated>();
         m->set_content("bad \xFF\xFE byte");
         return m;
       }},
      {"a Struct value and an extension key that are not UTF-8", []() -> std::shared_ptr<google::protobuf::Message> {
         // The string breaks off a two-byte character with an ordinary parenthesis, and the key
         // ends in the middle of a three-byte one. Bad bytes are thus met both in a value and in a
         // map key.
         auto m = std::make_shared<v2::FactRetained>();
         (*(*m->mutable_extensions())["x"].mutable_fields())["v"].set_string_value("\xC3(");
         (*m->mutable_extensions())["bad\xE2\x82"];
         return m;
       }},
      {"Struct values nested deeper than a reader takes", []() -> std::shared_ptr<google::protobuf::Message> {
         auto m = std::make_shared<v2::FactRetained>();
         google::protobuf::Struct* level = &(*m->mutable_extensions())["deep"];
         // Each pass adds a Struct under "n" and steps into it, so the nesting passes
         // json::kMaxDepth by design.
         for (int i = 0; i < json::kMaxDepth + 6; ++i) level = (*level->mutable_fields())["n"].mutable_struct_value();
         return m;
       }},
  };
  // The expected outcome is that of printing and then parsing, so an error from either step is
  // carried along and must be matched word for word. The ASSERT leaves only this lambda, so the
  // remaining cases still run.
  auto expect_printers = [](const Result<json::JsonElement>& element, const Result<std::string>& printed) {
    Result<json::JsonElement> expected =
        printed ? json::ParseElement(*printed) : Result<json::JsonElement>(printed.error());
    ASSERT_EQ(element.has_value(), expected.has_value())
        << (element ? expected.error().message : element.error().message);
    if (element) {
      EXPECT_EQ(element->text(), expected->text());
    } else {
      EXPECT_EQ(element.error().message, expected.error().message);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built once and used for both sides of the comparison. Protobuf leaves the iteration order of
    // a map open, so two messages with equal content need not list their members alike.
    const std::shared_ptr<google::protobuf::Message> message = c.make();
    expect_printers(CanonicalEventJson::MessageElement(*message), CanonicalEventJson::WriteMessage(*message));
    ExpectWrittenAsPrinted(*message);
  }
  // Payloads: a schema message, a side event, an absent message.
  auto text = std::make_shared<v2::AssistantTextGenerated>();
  text->set_content("t\u00e9 <x>");
  for (const CanonicalPayload& payload :
       {CanonicalPayload(text), CanonicalPayload(ContextCompactedEvent{}),
        CanonicalPayload(std::shared_ptr<v2::ToolResultReceived>())}) {
    SCOPED_TRACE(CanonicalEventTypes::Of(payload));
    expect_printers(CanonicalEventJson::Element(payload), CanonicalEventJson::Write(payload));
  }

  // An event's usage.
  v2::TokenUsage usage;
  // Written as a subtraction because 9223372036854775808 does not fit in a long long before the
  // minus sign is applied.
  usage.set_input_tokens(-9'223'372'036'854'775'807LL - 1);
  // This is 2^53 + 1, which a double cannot hold; a count that passed through one would come out
  // as 9007199254740992.
  usage.set_output_tokens(9'007'199'254'740'993LL);
  usage.set_model("claude-\"x\"");
  (*usage.mutable_additional_counts()->mutable_fields())["service_tier"].set_string_value("standard");
  (*usage.mutable_additional_counts()->mutable_fields())["model_context_window"] = number(200000);
  Result<json::JsonElement> element = CanonicalEventJson::MessageElement(usage);
  ASSERT_TRUE(element);
  EXPECT_EQ(element->text(), json::ParseElement(*CanonicalEventJson::WriteMessage(usage))->text());
}

TEST(CanonicalEventJsonTest, WrittenElementsOfRandomMessagesAreThePrintersBytes) {
  // Pieces that each escaping treats differently: plain text, the escaped
  // ASCII of either, controls, characters of two, three and four bytes,
  // separators and private use that relaxed escaping keeps escaped, and
  // bytes that are not UTF-8.
  const std::vector<std::string> pieces = {
      "plain text ", "\"", "\\", "<", ">", "&", "'", "+", "`", "\x01", "\n", "\t", "\x7f", "\xC3\xA9",
      "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xEE\x80\x80", "\xEF\xBB\xBF", "\xC2\xA0",
      "\xC2\x85", std::string(70, 'x'), "\\u2014", "{\"k\":[1]}"};
  const std::vector<std::string> broken = {"\xFF", "\x80", "\xE2\x80", "\xED\xA0\x80"};
  // The fixed seed makes a failing round come up again on the next run with the same standard
  // library.
  std::mt19937 random(20241219);
  auto text = [&](int max_pieces, bool may_break) {
    std::string out;
    const int count = std::uniform_int_distribution<int>(0, max_pieces)(random);
    for (int i = 0; i < count; ++i) {
      // The range includes both ends, so about one piece in 401 is broken. Texts of up to six
      // pieces are rarely affected, while of those of up to 200 pieces roughly a fifth are, which
      // leaves plenty of both kinds.
      if (may_break && std::uniform_int_distribution<int>(0, 400)(random) == 0) {
        out += broken[std::uniform_int_distribution<size_t>(0, broken.size() - 1)(random)];
      } else {
        out += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
      }
    }
    return out;
  };
  // A std::function, so that the lambda can call itself by name.
  std::function<void(google::protobuf::Struct&, int)> fill = [&](google::protobuf::Struct& value, int depth) {
    const int members = std::uniform_int_distribution<int>(0, 4)(random);
    for (int i = 0; i < members; ++i) {
      // The name may be empty or repeat an earlier one. A repeat returns the existing member,
      // which is then overwritten or added to, so the Struct can end up with fewer members than
      // were drawn.
      google::protobuf::Value& member = (*value.mutable_fields())[text(2, true)];
      // Choice 4 nests another Struct and is offered only up to depth 3. Depth 4 is therefore the
      // deepest level, and the recursion is bound to end.
      switch (std::uniform_int_distribution<int>(0, depth > 3 ? 3 : 4)(random)) {
        case 0: member.set_string_value(text(8, true)); break;
        case 1: member.set_number_value(std::uniform_real_distribution<double>(-1e6, 1e6)(random)); break;
        case 2: member.set_bool_value(true); break;
        case 3: member.set_null_value(google::protobuf::NULL_VALUE); break;
        default: fill(*member.mutable_struct_value(), depth + 1); break;
      }
    }
  };
  for (const int max_pieces : {6, 200}) {
    for (int round = 0; round < 300; ++round) {
      auto message = std::make_shared<v2::AssistantTextGenerated>();
      message->set_content(text(max_pieces, true));
      message->set_message_id(text(3, false));
      if (round % 2 == 0) fill((*message->mutable_extensions())[text(1, false)], 0);
      SCOPED_TRACE(message->content());
      ExpectWrittenAsPrinted(*message);
      // A failed ASSERT inside ExpectWrittenAsPrinted returns only from that function. Without
      // this check the remaining rounds would go on and bury the first failure.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(CanonicalEventJsonTest, SchemaExtensionsOnlyForTheSixMessageTypes) {
  auto user = std::make_shared<v2::UserMessageReceived>();
  CanonicalPayload payload = user;
  // The map returned belongs to the payload's own message, which user shares, so a write through
  // it can be read back from user without storing anything again.
  ExtensionMap* map = SchemaExtensions::Of(payload);
  ASSERT_NE(map, nullptr);
  (*map)["codex"] = AcpExtension::ToolResultError();
  EXPECT_EQ(user->extensions().at("codex").fields().at("is_error").bool_value(), true);

  // Null stands both for schema messages without an extension map and for side events that are not
  // protobuf messages, so a caller must check the pointer before writing.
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
  // The builder returns a whole Struct by value. Clearing the flag in the first must leave the
  // second as it was, which would fail if both referred to one shared constant.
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
  // exit_code is 0 and still present: the contract leaves out absent values, not zeros.
  EXPECT_EQ(exec.at("exit_code").number_value(), 0.0);
}

// A Struct is a JSON object, so a top-level array is refused. Depth is limited too: 120 arrays
// inside a member fail, while 40 pass.
TEST(CanonicalEventJsonTest, StructConversionFailsForNonObjectsAndDeepNesting) {
  EXPECT_FALSE(StructFromJsonText("[1]"));
  std::string deep(120, '[');
  deep = "{\"a\":" + deep + std::string(120, ']') + "}";
  EXPECT_FALSE(StructFromJsonText(deep));
  std::string shallow = "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}";
  EXPECT_TRUE(StructFromJsonText(shallow));
  auto value = ValueFromJsonText("9007199254740993");
  ASSERT_TRUE(value);
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53. A large integer
  // therefore reads without an error but loses its last digit.
  EXPECT_EQ(value->number_value(), 9007199254740992.0);
}

// Reading a value of a parsed line must give what reading its text gives:
// the same Struct or Value, and a failure exactly where the text fails
// (numbers out of a double's range, nesting past a Struct's limit), the
// value sitting deep in a line as it does in a tool call's input.
TEST(CanonicalEventJsonTest, NodeReadsMatchTextReads) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
  };
  std::string deep_objects = "1";
  // Wraps the number 1 in kMaxValueDepth - 1 objects. The list below uses it as it is and with one
  // more object or array around it, which reaches kMaxValueDepth; the nested arrays go one level
  // past that as well.
  for (int i = 0; i < json::kMaxValueDepth - 1; ++i) deep_objects = "{\"k\":" + deep_objects + "}";
  // The list also has a repeated member, numbers too large and too small for a double, and a bad
  // number with good members after it. Which of these fail is not stated here; the loop only
  // requires both readers to agree.
  const std::vector<std::string> values = {
      R"({"a":1,"b":"x\u00e9\n","c":[true,false,null,{"d":[]}],"a":2.5e3})",
      R"({"esc\"aped":"\ud83d\ude00","":{},"n":-0,"big":9007199254740993})",
      R"({"huge":1e999})",
      R"({"tiny":1e-400})",
      R"({"ok":1,"bad":[1,2,1e400],"later":true})",
      R"([1,"two",{"three":3}])",
      R"("just text")",
      R"(12.5)",
      R"(null)",
      "{\"a\":" + nested(json::kMaxValueDepth - 1, '[', ']') + "}",
      "{\"a\":" + nested(json::kMaxValueDepth, '[', ']') + "}",
      nested(json::kMaxValueDepth, '[', ']'),
      nested(json::kMaxValueDepth + 1, '[', ']'),
      deep_objects,
      "{\"k\":" + deep_objects + "}",
      "[" + deep_objects + "]",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 80));
    // Inside a line, as a member's value.
    auto line = JsonDocument::Parse("{\"v\":" + value + "}");
    ASSERT_TRUE(line);
    const std::optional<JsonNode> node = JsonElementExtensions::Prop(JsonMembers(*line), "v");
    ASSERT_TRUE(node);

    google::protobuf::Value from_text;
    google::protobuf::Value from_node;
    const bool text_read = ReadValueFromJsonText(value, from_text);
    EXPECT_EQ(ReadValueFromJsonNode(*node, from_node), text_read);
    // Contents are compared only after a successful read, so what a failed read leaves in its
    // output is not pinned down and callers should not use it.
    if (text_read) EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(from_node, from_text));

    google::protobuf::Struct struct_from_text;
    google::protobuf::Struct struct_from_node;
    const bool struct_text_read = ReadStructFromJsonText(value, struct_from_text);
    // The same values are read again as Structs, where arrays, strings, numbers and null are no
    // objects. A value may thus be read as a Value and refused here, and the node reader must
    // refuse it exactly when the text reader does.
    EXPECT_EQ(ReadStructFromJsonNode(*node, struct_from_node), struct_text_read);
    if (struct_text_read) {
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(struct_from_node, struct_from_text));
    }
  }
}

}  // namespace
}  // namespace drav
