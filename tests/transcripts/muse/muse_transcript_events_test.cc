/*
 * Feeds single log lines to the two Muse projectors and checks the events that come out. The
 * session projector keeps a context between lines: a model call's usage gives no event of its own
 * but is held per run until that run's next message, tool-call batch or terminal record takes it.
 * The order of lines within one MuseLog therefore matters, and table cases start with a fresh one.
 * The assistant projector turns each chat line into at most one event, with ids built from
 * session, agent, turn and sequence. The last test reaches both projectors through the shared
 * registry.
 */
#include "transcripts/muse/muse_transcript_events.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "tests/support/quiet_line_expectations.h"
#include "tests/transcripts/canonical_event_payload.h"
#include "transcripts/muse/muse_assistant_transcript_events.h"
#include "transcripts/muse/muse_run_usage.h"
#include "transcripts/muse/muse_tool_events.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using testing_support::ArgumentsStruct;
using testing_support::PayloadOf;

// One Muse session log projected line by line.
class MuseLog {
 public:
  // The session is "s" and there is no agent. The ids expected below are built from the record's
  // stream "st" instead, so "s" does not show up in them.
  MuseLog() : context_(MuseTranscriptEvents::Instance().CreateContext("s", std::nullopt)) {}
  std::shared_ptr<const ProjectionResult> Project(const std::string& line) {
    // Lines are numbered from 1, and the same context goes in each time, so held usage and the
    // configured model last for the life of the log.
    return MuseTranscriptEvents::Instance().Project(line, ++number_, now_, *context_);
  }
  std::vector<CanonicalEvent> Events(const std::string& line) { return Project(line)->events(); }
  // The cast holds because the context was created by MuseTranscriptEvents. Tests use it to look
  // at the model and the pending usage directly.
  MuseContext& context() { return static_cast<MuseContext&>(*context_); }
  // The caller's time, 42 ticks after the epoch. It differs from the record times used here, so an
  // event that fell back to it can be told from one that used its record's time.
  json::DateTimeOffset now_{json::DateTimeOffset::kUnixEpochTicks + 42, 0};

 private:
  std::unique_ptr<TranscriptContext> context_;
  int32_t number_ = 0;
};

// Microseconds since the epoch: 1,700,000,000,000,000 is second 1,700,000,000. The leading comma
// lets it be spliced in after the stream member, and text added to it must start with a comma as
// well.
constexpr const char* kMuseAt = R"(,"recorded_at":1700000000000000)";

// A runtime-session record `id` of run `run` in stream "st" carrying
// `run_event`; `extra` holds further record members.
std::string MuseRunRecord(const std::string& id, const std::string& run_event, const std::string& extra = kMuseAt,
                          const std::string& run = "r1") {
  // Id, run and event are inserted as they are, so the event must be valid JSON by itself. An
  // empty id still makes a well-formed line, which the filter test relies on.
  return R"({"record_type":"event","id":")" + id + R"(","stream":{"id":"st"})" + extra +
         R"(,"payload_type":"runtime.session","payload":{"kind":"run","run_id":")" + run + R"(","event":)" + run_event +
         "}}";
}

// Without a model argument the member is left out entirely, so the usage has to take its model
// from the context, if that has one.
std::string MuseUsage(const std::string& usage, const std::string& model = "") {
  return R"({"kind":"model_completed","usage":)" + usage + (model.empty() ? "" : R"(,"model":")" + model + "\"") + "}";
}

std::string MuseMessage(const std::string& text) {
  return R"({"kind":"assistant_message_committed","text":")" + text + "\"}";
}

// `json` with its quotes and backslashes escaped, to sit in a JSON string.
std::string MuseQuoted(const std::string& json) {
  // Escaping quotes and backslashes is enough here because the records built above hold no control
  // characters. {"id":"a"} becomes "{\"id\":\"a\"}", a string that parses back to the record.
  std::string out = "\"";
  for (char c : json) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Two outcomes must stay apart: a line that is no JSON object is rejected with a reason, while an
// object that is merely of no interest gives an empty result without a rejection.
TEST(MuseTranscriptEventsTest, RejectsOnlyLineShapesAndFiltersRecords) {
  struct Case {
    std::string line;
    std::optional<std::string> rejected;  // a prefix; none: not rejected, no events
  };
  // A run event that would give a message in a proper record. Where a case uses it, the changed
  // member around it is what suppresses the event: the durability, an empty record or stream id,
  // the record type or the payload kind.
  const std::string started = R"({"kind":"started","prompt":"hi"})";
  // The reasons are compared as prefixes because the parser's own message follows "not JSON: ". A
  // retained_marker filters the line even when its value is null.
  const std::vector<Case> cases = {
      {" ", "empty line"},
      {"[1]", "not a JSON object"},
      {R"({"id":)", "not JSON: "},
      {R"({"retained_marker":null})", std::nullopt},
      {R"({"retained_marker":true,"record_type":"event"})", std::nullopt},
      // Children without the frame member: a record, and not a valid one.
      {R"({"children":[{"record_json":)" + MuseQuoted(MuseRunRecord("a", started)) + "}]}", std::nullopt},
      {MuseRunRecord("a", started, R"(,"durability":"ephemeral")"), std::nullopt},
      {MuseRunRecord("", started), std::nullopt},
      {R"({"record_type":"event","id":"a","stream":{"id":""},"payload_type":"runtime.session","payload":{"kind":"run","run_id":"r","event":{"kind":"started","prompt":"hi"}}})",
       std::nullopt},
      {R"({"record_type":"snapshot","id":"a","stream":{"id":"st"},"payload_type":"runtime.session","payload":{"kind":"run","event":{"kind":"started","prompt":"hi"}}})",
       std::nullopt},
      {R"({"record_type":"event","id":"a","stream":{"id":"st"},"payload_type":"runtime.session","payload":{"kind":"task","event":{"kind":"started","prompt":"hi"}}})",
       std::nullopt},
      {R"({"record_type":"event","id":"a","stream":{"id":"st"},"payload_type":"runtime.session","payload":"x"})",
       std::nullopt},
      {MuseRunRecord("a", R"({"kind":"started","prompt":""})"), std::nullopt},
      {MuseRunRecord("a", R"({"kind":"started","prompt":7})"), std::nullopt},
      {MuseRunRecord("a", R"({"kind":"paused"})"), std::nullopt},
      {MuseRunRecord("a", R"({"kind":"terminal","terminal":"completed"})"), std::nullopt},
      {MuseRunRecord("a", R"({"kind":"assistant_tool_calls_committed","tool_calls":{}})"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The "terminal completed" case needs a log with no held usage, since with some it would give
    // a backfill event.
    MuseLog log;
    auto result = log.Project(c.line);
    testing_support::ExpectNoEventsOf(*result, c.line, c.rejected);
  }
}

TEST(MuseTranscriptEventsTest, RunEventsBecomeMessagesWithTheRecordsTimeIdsAndMetadata) {
  MuseLog log;
  const std::string prompt = MuseRunRecord("rec-1", R"({"kind":"started","prompt":"fix it","task_id":"t-event"})",
                                           std::string(kMuseAt) + R"(,"sequence":12)");
  auto events = log.Events(prompt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "UserMessageReceived");
  const auto& user = PayloadOf<schema::UserMessageReceived>(events[0]);
  EXPECT_EQ(user.content(), "fix it");
  EXPECT_EQ(user.timestamp().seconds(), 1'700'000'000);
  // The id depends on the stream and record ids alone, not on the line number, which is why
  // projecting the line a second time gives the same id.
  EXPECT_EQ(events[0].event_id, TranscriptIds::MuseRecord("st", "rec-1"));
  // Seven decimals, because times are kept in ticks of 100 nanoseconds.
  EXPECT_EQ(events[0].record_timestamp, "2023-11-14T22:13:20.0000000+00:00");
  EXPECT_EQ(events[0].timestamp.ToUnixNanos(), 1'700'000'000'000'000'000);
  ASSERT_TRUE(events[0].vendor_metadata);
  // Text metadata and typed values live in two separate maps. The sequence stays a number in the
  // second one and is not repeated as text.
  EXPECT_EQ(*events[0].vendor_metadata,
            (std::map<std::string, std::string>{{"$muse_run_id", "r1"}, {"$muse_task_id", "t-event"}}));
  ASSERT_TRUE(events[0].vendor_metadata_values);
  EXPECT_EQ(*events[0].vendor_metadata_values, (std::map<std::string, VendorMetadataValue>{{"$muse_sequence", 12}}));
  // Projected again: the same id.
  EXPECT_EQ(log.Events(prompt)[0].event_id, events[0].event_id);

  // The payload's task id wins over the run event's.
  events = log.Events(
      R"({"record_type":"event","id":"rec-2","stream":{"id":"st"},"payload_type":"runtime.session","payload":{"kind":"run","task_id":"t-payload","event":{"kind":"reasoning_summary_committed","text":"hmm","task_id":"t-event"}}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "AssistantThinkingGenerated");
  EXPECT_EQ(PayloadOf<schema::AssistantThinkingGenerated>(events[0]).content(), "hmm");
  // This payload has no run_id, and the key is then left out rather than set to an empty string.
  EXPECT_EQ(*events[0].vendor_metadata, (std::map<std::string, std::string>{{"$muse_task_id", "t-payload"}}));
  // With no typed value to hold, the optional itself is unset, not an empty map.
  EXPECT_FALSE(events[0].vendor_metadata_values);
  // No record time: the caller's time, no record timestamp, no payload time.
  EXPECT_EQ(events[0].timestamp, log.now_);
  EXPECT_FALSE(events[0].record_timestamp);
  EXPECT_FALSE(PayloadOf<schema::AssistantThinkingGenerated>(events[0]).has_timestamp());
}

TEST(MuseTranscriptEventsTest, RecordTimesOutsideYearsOneToNineThousandNineHundredNinetyNineFallBack) {
  struct Case {
    std::string recorded_at;
    std::optional<std::string> record_timestamp;  // none: the fallback time
  };
  // One microsecond is 10 ticks, hence the ending 0000010. Zero is a real time and not a missing
  // one. 253402300799999999 is the last microsecond of year 9999, so one more falls back, as do
  // negative numbers, fractions and strings.
  const std::vector<Case> cases = {
      {"1", "1970-01-01T00:00:00.0000010+00:00"},
      {"0", "1970-01-01T00:00:00.0000000+00:00"},
      {"253402300799999999", "9999-12-31T23:59:59.9999990+00:00"},
      {"253402300800000000", std::nullopt},
      {"-1", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"1.5", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  for (const Case& c : cases) {
    MuseLog log;
    auto events = log.Events(MuseRunRecord("a", MuseMessage("hi"), R"(,"recorded_at":)" + c.recorded_at));
    ASSERT_EQ(events.size(), 1u) << c.recorded_at;
    EXPECT_EQ(events[0].record_timestamp, c.record_timestamp) << c.recorded_at;
    // The payload carries a time exactly when the record had a usable one, so the caller's time
    // never passes for a recorded one.
    EXPECT_EQ(PayloadOf<schema::AssistantTextGenerated>(events[0]).has_timestamp(), c.record_timestamp.has_value());
    if (!c.record_timestamp) EXPECT_EQ(events[0].timestamp, log.now_) << c.recorded_at;
  }
}

TEST(MuseTranscriptEventsTest, ModelCallUsageSubtractsTheCacheAndGoesToTheNextMessage) {
  struct Case {
    std::string usage;
    int64_t input, cached, output, reasoning, total;
  };
  // The log's input count includes the cached tokens. 100 input with 30 cached gives 70, and the
  // total is 70 + 30 + 20 = 120, with reasoning not added again. cached_tokens wins over
  // cache_read_tokens. 10 input with 40 cached stops at 0 instead of -30. Strings, fractions and
  // null count as 0.
  const std::vector<Case> cases = {
      {R"({"input_tokens":100,"cached_tokens":30,"output_tokens":20,"reasoning_tokens":5})", 70, 30, 20, 5, 120},
      {R"({"input_tokens":100,"cached_tokens":10,"cache_read_tokens":50})", 90, 10, 0, 0, 100},
      {R"({"input_tokens":100,"cache_read_tokens":50})", 50, 50, 0, 0, 100},
      {R"({"input_tokens":10,"cached_tokens":40})", 0, 40, 0, 0, 40},
      {R"({"input_tokens":"100","output_tokens":2.5,"cached_tokens":null})", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    MuseLog log;
    EXPECT_TRUE(log.Events(MuseRunRecord("u", MuseUsage(c.usage))).empty());
    auto events = log.Events(MuseRunRecord("m", MuseMessage("done")));
    ASSERT_EQ(events.size(), 1u);
    // Usage is attached even when every count came out as 0, as in the last case.
    ASSERT_TRUE(events[0].usage) << c.usage;
    const schema::TokenUsage& usage = *events[0].usage;
    // Every count is set, zeros included.
    ASSERT_TRUE(usage.has_input_tokens() && usage.has_output_tokens() && usage.has_total_tokens() &&
                usage.has_cached_input_tokens() && usage.has_reasoning_tokens());
    EXPECT_EQ(usage.input_tokens(), c.input) << c.usage;
    EXPECT_EQ(usage.cached_input_tokens(), c.cached) << c.usage;
    EXPECT_EQ(usage.output_tokens(), c.output) << c.usage;
    EXPECT_EQ(usage.reasoning_tokens(), c.reasoning) << c.usage;
    EXPECT_EQ(usage.total_tokens(), c.total) << c.usage;
    // Neither the record nor the context names a model, so the field stays unset rather than
    // empty.
    EXPECT_FALSE(usage.has_model());
    // Taken once: the run's next message has none.
    EXPECT_FALSE(log.Events(MuseRunRecord("m2", MuseMessage("more")))[0].usage);
  }
}

TEST(MuseTranscriptEventsTest, UsageSumsARunsCallsOnceEachAndFollowsTheConfiguredModel) {
  MuseLog log;
  const std::string first = MuseRunRecord("u1", MuseUsage(R"({"input_tokens":10,"output_tokens":1})"));
  log.Events(first);
  log.Events(first);  // the same record again counts once
  // A second call of the same run under another record id, so it is added to the first. It is also
  // the only one that names a model.
  log.Events(MuseRunRecord("u2", MuseUsage(R"({"input_tokens":5,"output_tokens":2})", "m-own")));
  // Another run's usage stays with that run.
  log.Events(MuseRunRecord("o1", MuseUsage(R"({"input_tokens":1000})"), kMuseAt, "r2"));
  auto events = log.Events(MuseRunRecord("m", MuseMessage("done")));
  ASSERT_TRUE(events[0].usage);
  // 10 + 5 = 15 input and 1 + 2 = 3 output. Counting the repeated u1 would give 25, and mixing in
  // run r2 would add 1000.
  EXPECT_EQ(events[0].usage->input_tokens(), 15);
  EXPECT_EQ(events[0].usage->output_tokens(), 3);
  EXPECT_EQ(events[0].usage->model(), "m-own");
  // Once taken, the same record is counted afresh.
  log.Events(first);
  EXPECT_EQ(log.Events(MuseRunRecord("m2", MuseMessage("again")))[0].usage->input_tokens(), 10);

  // A configured model names later usage without its own.
  log.Events(
      R"({"record_type":"event","id":"cfg","stream":{"id":"st"},"payload_type":"run.model.configured","payload":{"record":{"model_id":"muse-large"}}})");
  // The model belongs to the context and not to a run, so it applies to whichever usage comes
  // later.
  EXPECT_EQ(log.context().model, "muse-large");
  log.Events(MuseRunRecord("u3", MuseUsage(R"({"output_tokens":4})")));
  EXPECT_EQ(log.Events(MuseRunRecord("m3", MuseMessage("x")))[0].usage->model(), "muse-large");
  log.Events(
      R"({"record_type":"event","id":"cfg2","stream":{"id":"st"},"payload_type":"runtime.model_reconfigure.completed","payload":{"record":{"model_id":""}}})");
  // An empty model_id leaves the earlier model in place. Overwriting it would strip the name from
  // all later usage.
  EXPECT_EQ(log.context().model, "muse-large");

  // The other run ends: its usage is backfilled, once.
  events = log.Events(MuseRunRecord("end", R"({"kind":"terminal","terminal":"completed"})", kMuseAt, "r2"));
  // The 1000 tokens of r2 were held through all of r1's messages. A completed run has no message
  // left to carry them, so an event is made for the purpose.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, "MuseUsageBackfilled");
  // This payload is a plain struct and not a schema message, so it is checked through the variant.
  EXPECT_TRUE(std::holds_alternative<MuseUsageBackfill>(events[0].payload));
  EXPECT_EQ(events[0].usage->input_tokens(), 1000);
  EXPECT_EQ(events[0].event_id, TranscriptIds::MuseRecord("st", "end"));
  // The first terminal record took the usage, so a second one has nothing to report.
  EXPECT_TRUE(log.Events(MuseRunRecord("end2", R"({"kind":"terminal"})", kMuseAt, "r2")).empty());
  // Taking a run's usage also removes its entry. Otherwise the map would grow with every finished
  // run.
  EXPECT_TRUE(log.context().pending.empty());
}

TEST(MuseTranscriptEventsTest, AFailedTurnIsAMessageThatCarriesTheRunsUsage) {
  struct Case {
    std::string terminal;
    std::string content;
  };
  // An empty reason is treated like a missing one, so no colon is left hanging after "Turn
  // failed".
  const std::vector<Case> cases = {
      {R"({"kind":"terminal","terminal":"failed","reason":"model overloaded"})", "Turn failed: model overloaded"},
      {R"({"kind":"terminal","terminal":"failed","reason":""})", "Turn failed"},
      {R"({"kind":"terminal","terminal":"failed"})", "Turn failed"},
  };
  for (const Case& c : cases) {
    MuseLog log;
    log.Events(MuseRunRecord("u", MuseUsage(R"({"output_tokens":9})")));
    auto events = log.Events(MuseRunRecord("t", c.terminal, std::string(kMuseAt) + R"(,"sequence":3)"));
    // The failure message takes the held usage itself, so no backfill event follows it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(PayloadOf<schema::AssistantTextGenerated>(events[0]).content(), c.content);
    ASSERT_TRUE(events[0].usage);
    EXPECT_EQ(events[0].usage->output_tokens(), 9);
    // The event type is that of an ordinary reply, and this flag is what tells a failed turn from
    // one.
    EXPECT_EQ(*events[0].vendor_metadata_values,
              (std::map<std::string, VendorMetadataValue>{{"$muse_sequence", 3}, {"$muse_turn_failed", true}}));
  }
}

TEST(MuseTranscriptEventsTest, ARetainedFrameProjectsTheChildrenThatParseInOrder) {
  MuseLog log;
  // Of the five children only the first and the last hold a record. The cut-off JSON, the bare 7
  // and the array are skipped, and neither the frame nor the children after them are lost.
  const std::string frame = R"({"retained_frame":{},"children":[{"record_json":)" +
                            MuseQuoted(MuseRunRecord("c1", R"({"kind":"started","prompt":"one"})")) +
                            R"(},{"record_json":"{\"id\":"},7,{"record_json":"[1]"},{"record_json":)" +
                            MuseQuoted(MuseRunRecord("c3", MuseMessage("three"))) + "}]}";
  auto events = log.Events(frame);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(PayloadOf<schema::UserMessageReceived>(events[0]).content(), "one");
  // The id comes from the record inside the frame, so it equals the id the same record would get
  // on a line of its own.
  EXPECT_EQ(events[0].event_id, TranscriptIds::MuseRecord("st", "c1"));
  EXPECT_EQ(PayloadOf<schema::AssistantTextGenerated>(events[1]).content(), "three");
}

TEST(MuseToolEventsTest, ToolCallsCarryKindsArgumentsTheRunIdAndTheHeldUsage) {
  MuseLog log;
  log.Events(MuseRunRecord("u", MuseUsage(R"({"output_tokens":7})")));
  // A batch with no acceptable call leaves the usage held.
  EXPECT_TRUE(
      log
          .Events(MuseRunRecord(
              "b0",
              R"({"kind":"assistant_tool_calls_committed","tool_calls":[{"name":"bash"},{"call_id":"c","name":""},"x"]})"))
          .empty());
  // One call for each form the arguments can take. An object is used as it is, a string that holds
  // an object is parsed, other text is wrapped under "arguments", and a number or a missing member
  // gives an empty object.
  const std::string batch = R"({"kind":"assistant_tool_calls_committed","tool_calls":[)"
                            R"({"call_id":"c1","name":"bash","args":{"command":"ls"}},)"
                            R"({"call_id":"c2","name":"read_file","args":"{\"path\":\"a.txt\"}"},)"
                            R"({"call_id":"c3","name":"Bash","args":"two words"},)"
                            R"({"call_id":"c4","name":"web_search","args":5},)"
                            R"({"call_id":"c5","name":"edit_file"}]})";
  auto events = log.Events(MuseRunRecord("b1", batch));
  // The whole batch is one event, so the held usage is attached once and not once per call.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_id, TranscriptIds::MuseRecord("st", "b1"));
  ASSERT_TRUE(events[0].usage);
  EXPECT_EQ(events[0].usage->output_tokens(), 7);
  const auto& calls = PayloadOf<schema::AssistantToolCallsGenerated>(events[0]);
  EXPECT_EQ(calls.timestamp().seconds(), 1'700'000'000);
  ASSERT_EQ(calls.tool_calls_size(), 5);
  struct Expected {
    std::string name, kind, arguments;
  };
  const std::vector<Expected> expected = {{"bash", "execute", R"({"command":"ls"})"},
                                          {"read_file", "read", R"({"path":"a.txt"})"},
                                          {"Bash", "other", R"({"arguments":"two words"})"},
                                          {"web_search", "fetch", "{}"},
                                          {"edit_file", "edit", "{}"}};
  // Calls keep their order in the batch, so call i has the id "c" followed by i + 1.
  for (int i = 0; i < calls.tool_calls_size(); ++i) {
    const auto& call = calls.tool_calls(i);
    EXPECT_EQ(call.call_id(), "c" + std::to_string(i + 1));
    EXPECT_EQ(call.tool_name(), expected[i].name);
    EXPECT_EQ(call.tool_kind(), expected[i].kind);
    google::protobuf::Struct arguments;
    // The expected text is parsed into a Struct too, so the comparison is about content and not
    // about JSON spacing.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(expected[i].arguments, &arguments).ok());
    EXPECT_EQ(ArgumentsStruct(call).DebugString(), arguments.DebugString()) << expected[i].name;
  }
  // The message has no run id in its event metadata alone: it is also stored in the payload's
  // extensions, under "muse".
  EXPECT_EQ(calls.extensions().at("muse").fields().at("run_id").string_value(), "r1");
}

TEST(MuseToolEventsTest, ArgumentsTheConverterRefusesDropTheRecordAndKeepTheUsage) {
  // 1e999 does not fit a double, so the arguments cannot be converted and the record gives no
  // event.
  MuseLog log;
  log.Events(MuseRunRecord("u", MuseUsage(R"({"output_tokens":7})")));
  EXPECT_TRUE(
      log
          .Events(MuseRunRecord(
              "b",
              R"({"kind":"assistant_tool_calls_committed","tool_calls":[{"call_id":"c","name":"bash","args":{"n":1e999}}]})"))
          .empty());
  auto events = log.Events(MuseRunRecord("m", MuseMessage("ok")));
  // The usage may only be taken once the event is certain. If the dropped batch had taken it,
  // these 7 tokens would be lost to the run.
  ASSERT_TRUE(events[0].usage);
  EXPECT_EQ(events[0].usage->output_tokens(), 7);
}

TEST(MuseToolEventsTest, ResultsKeepTheirIndexOrderAndOutcome) {
  MuseLog log;
  // The entry without an id gives no event but still fills position 0, so c1 gets index 1. c2
  // stands at position 2, but its own tool_call_index of 9 takes precedence.
  const std::string batch = R"({"kind":"tool_result_batch_committed","results":[)"
                            R"({"text":"no id"},)"
                            R"({"tool_call_id":"c1","text":"tool denied: not allowed"},)"
                            R"({"tool_call_id":"c2","tool_call_index":9}]})";
  auto events = log.Events(MuseRunRecord("res", batch));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_id, TranscriptIds::MuseToolResult("st", "res", 1));
  EXPECT_EQ(events[1].event_id, TranscriptIds::MuseToolResult("st", "res", 9));
  // All results of a batch share one record time, so each event is set one tick after the one
  // before to keep their order when sorted by time. The step counts emitted events: the first
  // stays at the record's time although its index is 1.
  EXPECT_EQ(events[1].timestamp.utc_ticks - events[0].timestamp.utc_ticks, 1);
  const auto& denied = PayloadOf<schema::ToolResultReceived>(events[0]);
  EXPECT_EQ(denied.call_id(), "c1");
  // A result line names only the call, so the tool name stays unset and has to be found through
  // call_id.
  EXPECT_FALSE(denied.has_tool_name());
  EXPECT_EQ(denied.timestamp().nanos(), 0);
  // One tick is 100 nanoseconds.
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[1]).timestamp().nanos(), 100);
  // A result without text is still an event, with an empty result.
  EXPECT_EQ(PayloadOf<schema::ToolResultReceived>(events[1]).result(), "");
  EXPECT_FALSE(events[0].usage);

  struct Case {
    std::string text;
    bool success;
    std::optional<int> exit_code;
    bool reason;  // the whole text
  };
  // Text counts as success unless something says otherwise. The denial prefixes are matched with
  // their case, so "Tool denied" passes as success. An exit code is read only from text that
  // starts with a brace and parses, and it must be a whole number within 32 bits: 2147483648 is
  // one too many, so the code is unknown and the result counts as success.
  const std::vector<Case> cases = {
      {"tool denied: no", false, std::nullopt, true},
      {"tool failed: crashed", false, std::nullopt, true},
      {"tool approval cancelled by user", false, std::nullopt, true},
      {"Tool denied: no", true, std::nullopt, false},
      {R"({"exit_code":2})", false, 2, false},
      {R"({"exit_code":0,"stdout":"x"})", true, 0, false},
      {R"({"exit_code":-2147483648})", false, -2147483648, false},
      {R"({"exit_code":2147483648})", true, std::nullopt, false},
      {R"({"exit_code":1.5})", true, std::nullopt, false},
      {R"({"exit_code":"1"})", true, std::nullopt, false},
      {R"( {"exit_code":1})", true, std::nullopt, false},
      {R"({"exit_code":1)", true, std::nullopt, false},
      {"", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto outcome = MuseExtension::ToolResult(c.text);
    // All three keys are expected in every outcome. An unknown exit code or reason is an explicit
    // null, not a missing key.
    const auto& fields = outcome.fields();
    EXPECT_EQ(fields.at("success").bool_value(), c.success) << c.text;
    if (c.exit_code) {
      EXPECT_EQ(fields.at("exit_code").number_value(), *c.exit_code) << c.text;
    } else {
      EXPECT_TRUE(fields.at("exit_code").has_null_value()) << c.text;
    }
    // A reason is given only for the denial prefixes, and it is the full text. A failure through
    // exit code 2 has a null reason.
    if (c.reason) {
      EXPECT_EQ(fields.at("reason").string_value(), c.text);
    } else {
      EXPECT_TRUE(fields.at("reason").has_null_value()) << c.text;
    }
  }
}

TEST(MuseToolEventsTest, ToolKinds) {
  // Names are matched exactly, so "READ_FILE" is "other", just like an empty or a missing name.
  const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> cases = {
      {"bash", "execute"},    {"search", "search"},    {"read_file", "read"},   {"edit_file", "edit"},
      {"write_file", "edit"}, {"web_fetch", "fetch"},  {"web_search", "fetch"}, {"READ_FILE", "other"},
      {"", "other"},          {std::nullopt, "other"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(MuseToolKinds::Of(name), kind) << name.value_or("<none>");
}

// One Muse assistant line of `members` (without braces).
std::string MuseChatLine(const std::string& members) { return "{" + members + "}"; }

TEST(MuseAssistantTranscriptEventsTest, EachMessageOfATurnIsOneEvent) {
  const auto& projector = MuseAssistantTranscriptEvents::Instance();
  const json::DateTimeOffset fallback{json::DateTimeOffset::kUnixEpochTicks + 5, 0};
  struct Case {
    std::string line;
    std::optional<std::string> event_type;  // none: no event
    std::optional<std::string> record_timestamp;
  };
  // The members shared by the cases that give an event, which lets a single expected id, for turn
  // t1 and sequence 2, serve them all.
  const std::string turn = R"("turn_id":"t1","seq":2,"content":"hello")";
  // Times here are milliseconds and may be negative: -62135596800000 is the first instant of year
  // 1. 253402300800000 is the first of year 10000, so the event is kept but takes the fallback
  // time. An unknown role, a sequence that is no whole number, or an empty turn id or content
  // gives no event.
  const std::vector<Case> cases = {
      {MuseChatLine(turn + R"(,"role":"user","occurred_at_ms":0)"), "UserMessageReceived",
       "1970-01-01T00:00:00.0000000+00:00"},
      {MuseChatLine(turn + R"(,"role":"assistant","occurred_at_ms":-62135596800000)"), "AssistantTextGenerated",
       "0001-01-01T00:00:00.0000000+00:00"},
      {MuseChatLine(turn + R"(,"role":"commentary","occurred_at_ms":253402300800000)"), "AssistantThinkingGenerated",
       std::nullopt},
      {MuseChatLine(turn + R"(,"role":"assistant","occurred_at_ms":"5")"), "AssistantTextGenerated", std::nullopt},
      {MuseChatLine(turn + R"(,"role":"system")"), std::nullopt, std::nullopt},
      {MuseChatLine(turn), std::nullopt, std::nullopt},
      {MuseChatLine(R"("turn_id":"t1","seq":1.5,"content":"x","role":"user")"), std::nullopt, std::nullopt},
      {MuseChatLine(R"("turn_id":"t1","seq":"1","content":"x","role":"user")"), std::nullopt, std::nullopt},
      {MuseChatLine(R"("turn_id":"","seq":1,"content":"x","role":"user")"), std::nullopt, std::nullopt},
      {MuseChatLine(R"("turn_id":"t1","seq":1,"content":"","role":"user")"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The agent is an empty string here, not a missing value. The expected id still uses plain
    // "sess", so an empty agent adds no colon.
    auto context = projector.CreateContext("sess", std::string());
    auto result = projector.Project(c.line, 1, fallback, *context);
    // A line that gives no event is still not a rejected one.
    ASSERT_FALSE(result->rejected()) << c.line;
    if (!c.event_type) {
      EXPECT_TRUE(result->events().empty()) << c.line;
      continue;
    }
    ASSERT_EQ(result->events().size(), 1u) << c.line;
    const CanonicalEvent& event = result->events()[0];
    EXPECT_EQ(event.event_type, *c.event_type);
    EXPECT_EQ(event.record_timestamp, c.record_timestamp) << c.line;
    if (!c.record_timestamp) EXPECT_EQ(event.timestamp, fallback);
    EXPECT_EQ(event.event_id, TranscriptIds::MuseAssistantItem("sess", "t1", 2));
  }
}

TEST(MuseAssistantTranscriptEventsTest, TheIdPrefixNamesTheAgentAndNoSessionGivesNothing) {
  const auto& projector = MuseAssistantTranscriptEvents::Instance();
  const std::string line = R"({"turn_id":"t","seq":4,"content":"c","role":"user"})";
  // Returns the id the same line gets under a given session and agent, or nothing when no event
  // came out.
  const auto id_under = [&](std::optional<std::string> session, std::optional<std::string> agent) {
    auto context = projector.CreateContext(session, agent);
    auto result = projector.Project(line, 1, {}, *context);
    return result->events().empty() ? std::nullopt : std::optional<json::Guid>(result->events()[0].event_id);
  };
  EXPECT_EQ(id_under("s", std::nullopt), TranscriptIds::MuseAssistantItem("s", "t", 4));
  // With an agent the prefix becomes "s:a", so the same turn and sequence under two agents of a
  // session get different ids.
  EXPECT_EQ(id_under("s", "a"), TranscriptIds::MuseAssistantItem("s:a", "t", 4));
  // Without a session no id can be built, so the event is dropped rather than given an id that
  // other sessions could share.
  EXPECT_EQ(id_under(std::nullopt, std::nullopt), std::nullopt);
  // The line shape is still judged without a session.
  auto context = projector.CreateContext(std::nullopt, std::nullopt);
  EXPECT_EQ(projector.Project("", 1, {}, *context)->rejected(), "empty line");
  EXPECT_EQ(projector.Project("3", 1, {}, *context)->rejected(), "not a JSON object");
}

TEST(MuseTranscriptEventsTest, RegistersForBothMuseKeys) {
  MuseTranscripts::Register();
  EXPECT_EQ(TranscriptProjection::For("muse"), &MuseTranscriptEvents::Instance());
  // The key is found whatever its case.
  EXPECT_EQ(TranscriptProjection::For("Muse-Assistant"), &MuseAssistantTranscriptEvents::Instance());
  // The registry outlives this test, so both keys are set to null at the end instead of being left
  // pointing at the projectors.
  TranscriptProjection::Register("muse", nullptr);
  TranscriptProjection::Register("muse-assistant", nullptr);
}

}  // namespace
}  // namespace drav
