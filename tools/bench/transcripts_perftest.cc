// The payload JSON of canonical events: CanonicalEventJson::Write of a mix
// of schema payloads with vendor extensions, plus the parse of each text
// back into a JSON element (what the batch assembly does), against
// protobuf's own MessageToJsonString of the same messages, also for the
// messages the Claude Code projection makes of the repository's recorded
// sample lines; and the side-event writer against Boost.JSON building an
// equal DOM from the same events and serializing it (goal: at most Boost's
// time).

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "tools/bench/peer_ratio.h"
#include "tools/bench/sample_lines.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/claude/claude_transcript_events.h"
#include "transcripts/tool_arguments.h"
#include "transcripts/transcript_ids.h"

namespace {

namespace v2 = ::tolvane::agent::v2;
namespace json = drav::json;

// The two raw literals join into one JSON object; the comma that ends the first belongs to the
// JSON. Its flags, texts and nested number array put several value kinds into each extension. The
// result is dereferenced unchecked, so the joined text has to stay a valid object.
google::protobuf::Struct VendorFacts() {
  auto facts = drav::StructFromJsonText(
      R"({"is_sidechain":false,"is_meta":false,"origin_kind":"user","cwd":"/home/dev/project",)"
      R"("version":"2.1.3","git_branch":"feature/x","tokens":[1,2,3]})");
  return *facts;
}

// Builds five payloads, each a shared pointer to a schema message, as MessageOf needs. Four carry
// the vendor facts and the thinking one carries none, so both shapes of message are written.
std::vector<drav::CanonicalPayload> SchemaPayloads() {
  // The count ends in 678 milliseconds, so each timestamp is written with a fraction of a second
  // and not as whole seconds.
  const auto at = google::protobuf::util::TimeUtil::MillisecondsToTimestamp(1735787045678);
  std::vector<drav::CanonicalPayload> payloads;
  auto user = std::make_shared<v2::UserMessageReceived>();
  // The quotes have to be escaped in JSON and the dash is a multi-byte UTF-8 character, so this
  // text is not a plain copy.
  user->set_content("Please refactor the parser so that it handles \"quoted\" names, and add tests — thanks!");
  *user->mutable_timestamp() = at;
  (*user->mutable_extensions())["claude_code"] = VendorFacts();
  payloads.push_back(user);

  auto text = std::make_shared<v2::AssistantTextGenerated>();
  // A long run with nothing to escape, then a line feed near the end that needs it.
  text->set_content(std::string(600, 'x') + " done.\nNext: run the tests.");
  *text->mutable_timestamp() = at;
  (*text->mutable_extensions())["claude_code"] = VendorFacts();
  payloads.push_back(text);

  auto calls = std::make_shared<v2::AssistantToolCallsGenerated>();
  for (int i = 0; i < 2; ++i) {
    v2::ToolCallInfo* call = calls->add_tool_calls();
    call->set_call_id("toolu_01ABCDEF" + std::to_string(i));
    call->set_tool_name("Bash");
    call->set_tool_kind("execute");
    drav::ToolArguments::ReadText(R"({"command":"ls -la /tmp && git status","timeout":120000})",
                                  *call->mutable_arguments());
  }
  *calls->mutable_timestamp() = at;
  (*calls->mutable_extensions())["claude_code"] = VendorFacts();
  payloads.push_back(calls);

  auto thinking = std::make_shared<v2::AssistantThinkingGenerated>();
  thinking->set_content("Let me think about the edge cases first.");
  thinking->set_encrypted(false);
  thinking->set_signature(std::string(120, 'S'));
  *thinking->mutable_timestamp() = at;
  payloads.push_back(thinking);

  auto result = std::make_shared<v2::ToolResultReceived>();
  result->set_call_id("toolu_01ABCDEF0");
  // The tab and the line feed after 1,500 plain characters are control characters, which JSON
  // allows only as escapes.
  result->set_result(std::string(1500, 'r') + "\ttotal 42\n");
  *result->mutable_timestamp() = at;
  (*result->mutable_extensions())["claude_code"] = VendorFacts();
  payloads.push_back(result);
  return payloads;
}

template <class T>
struct IsMessagePointer : std::false_type {};
// Tells payload alternatives held by shared pointer, the schema messages, from side events held by
// value. It looks at the pointer alone: a side event held by shared_ptr would count as a message,
// and MessageOf would then not compile.
template <class T>
struct IsMessagePointer<std::shared_ptr<T>> : std::true_type {};

// The reference points into the message the payload owns, so it must not outlive the last shared
// pointer to it. A side event ends the process; both payload sets hold messages only.
const google::protobuf::Message& MessageOf(const drav::CanonicalPayload& payload) {
  return std::visit(
      [](const auto& value) -> const google::protobuf::Message& {
        // The decay strips the const reference from the type, without which the specialisation
        // would never match. The test must be made at compile time, because a side event held by
        // value has no conversion to Message.
        if constexpr (IsMessagePointer<std::decay_t<decltype(value)>>::value) {
          return *value;
        } else {
          std::abort();
        }
      },
      payload);
}

// The schema messages of the events the "claude" projector makes of the
// repository's recorded Claude Code sample lines (tools/bench/sample_lines.h);
// the side events, which are no schema messages, are left out.
const std::vector<drav::CanonicalPayload>& SamplePayloads() {
  // Built once, on the first call, and reused however often the benchmark library runs the
  // functions, so files are read and projected a single time.
  static const std::vector<drav::CanonicalPayload> payloads = [] {
    std::vector<drav::CanonicalPayload> found;
    const auto& projector = drav::ClaudeTranscriptEvents::Instance();
    for (const drav::bench::SampleTranscript& file : drav::bench::ReadSamples(DRAV_BENCH_SOURCE_DIR, "claude").files) {
      // Each file gets a fresh context and its own count, so nothing projected from one transcript
      // carries into the next. The count is raised before use: the first line is number 1.
      auto context = projector.CreateContext(std::string("5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17"), std::nullopt);
      int32_t number = 0;
      for (const std::string& line : file.lines) {
        // Held: the events belong to the result.
        const auto projected = projector.Project(line, ++number, json::DateTimeOffset{}, *context);
        for (const drav::CanonicalEvent& event : projected->events()) {
          const bool message = std::visit(
              [](const auto& value) { return IsMessagePointer<std::decay_t<decltype(value)>>::value; }, event.payload);
          // The copy shares ownership of the message, which keeps it alive after the projection
          // result is gone.
          if (message) found.push_back(event.payload);
        }
      }
    }
    // With no payloads both loops would time nothing and still report a ratio.
    if (found.empty()) std::abort();
    return found;
  }();
  return payloads;
}

const std::vector<drav::CanonicalPayload>& SchemaPayloadSet() {
  static const std::vector<drav::CanonicalPayload> payloads = SchemaPayloads();
  return payloads;
}

using PayloadSet = const std::vector<drav::CanonicalPayload>& (*)();

// The set is built before the timer exists, so its cost stays out of the measurement. The name has
// to equal, letter for letter, the one given to the PeerRatio below.
void WriteAndParse(benchmark::State& state, PayloadSet set, const char* name) {
  const std::vector<drav::CanonicalPayload>& payloads = set();
  size_t bytes = 0;
  drav::bench::LoopTimer timer(state, name);
  for (auto _ : state) {
    for (const auto& payload : payloads) {
      auto text = drav::CanonicalEventJson::Write(payload);
      // Parsing is part of the timed work on this side only; the protobuf peer just writes its
      // text.
      auto element = json::ParseElement(*text);
      // Sums over all iterations, so the total is reported without multiplying by the iteration
      // count.
      bytes += text->size();
      benchmark::DoNotOptimize(element);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void MessageToJson(benchmark::State& state, PayloadSet set, const char* name) {
  const std::vector<drav::CanonicalPayload>& payloads = set();
  google::protobuf::util::JsonPrintOptions options;
  // Keeps names such as tool_calls as the schema spells them; by default protobuf would print
  // toolCalls.
  options.preserve_proto_field_names = true;
  size_t bytes = 0;
  drav::bench::LoopTimer timer(state, name);
  for (auto _ : state) {
    for (const auto& payload : payloads) {
      std::string text;
      (void)google::protobuf::util::MessageToJsonString(MessageOf(payload), &text, options);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

const drav::bench::PeerRatio kPayloadRatio("payload write and parse", "protobuf MessageToJsonString");
const drav::bench::PeerRatio kSamplePayloadRatio("sample payload write and parse",
                                                 "protobuf MessageToJsonString of the sample payloads");

// The sets are passed as functions, so they are built when a benchmark runs and not while it is
// being registered.
BENCHMARK_CAPTURE(WriteAndParse, schema, &SchemaPayloadSet, "payload write and parse");
BENCHMARK_CAPTURE(MessageToJson, schema, &SchemaPayloadSet, "protobuf MessageToJsonString");
BENCHMARK_CAPTURE(WriteAndParse, samples, &SamplePayloads, "sample payload write and parse");
BENCHMARK_CAPTURE(MessageToJson, samples, &SamplePayloads, "protobuf MessageToJsonString of the sample payloads");

drav::CodexUsageBackfilledEvent CodexBackfill() {
  drav::CodexUsageBackfilledEvent event;
  event.model = "gpt-5-codex";
  event.input_tokens = 182344;
  event.output_tokens = 2210;
  event.cache_read_tokens = 170112;
  event.reasoning_tokens = 1024;
  event.model_context_window = 272000;
  for (int i = 0; i < 8; ++i) {
    // Even targets name a tool and odd ones have none; only target 0 is no echo. Target 0 is thus
    // "shell" and false, target 1 null and true, which covers both cases of each field.
    event.targets.push_back({drav::TranscriptIds::OpenCode(std::to_string(i)).ToString(), "AssistantToolCallsGenerated",
                             i % 2 == 0 ? std::optional<std::string>("shell") : std::nullopt, i != 0});
  }
  return event;
}

// Each of the 20 history entries holds angle brackets, an ampersand, a non-ASCII dash and the
// number 1.0, whose spelling a text keeps but a DOM stores as a double.
drav::ContextCompactedEvent Compaction() {
  drav::ContextCompactedEvent event;
  std::string history = "[";
  for (int i = 0; i < 20; ++i) {
    // A comma goes before each entry but the first, since JSON allows none after the last.
    if (i > 0) history += ",";
    history +=
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Fix <the> bug & add tests – )" +
        std::to_string(i) + R"("}],"n":1.0})";
  }
  history += "]";
  event.replacement_history = *json::ParseElement(history);
  event.encrypted_content = std::string(400, 'E');
  return event;
}

// Fits events shaped like CodexBackfill's: the model, reasoning tokens and context window are
// dereferenced and must be set.
boost::json::value CodexBackfillDom(const drav::CodexUsageBackfilledEvent& event) {
  boost::json::object o;
  o["model"] = *event.model;
  o["input_tokens"] = event.input_tokens;
  o["output_tokens"] = event.output_tokens;
  o["cache_read_tokens"] = event.cache_read_tokens;
  o["reasoning_tokens"] = *event.reasoning_tokens;
  // Written as a fixed null, like the occupancy below, because CodexBackfill sets neither. An
  // event that did set them would need their values here to stay equal.
  o["cache_write_tokens"] = nullptr;
  o["model_context_window"] = *event.model_context_window;
  o["occupancy_tokens"] = nullptr;
  boost::json::array targets;
  for (const auto& target : event.targets) {
    boost::json::object t;
    t["event_id"] = target.event_id;
    t["event_type"] = target.event_type;
    if (target.tool_name) {
      t["tool_name"] = *target.tool_name;
    } else {
      // The key is kept with a null when there is no tool, so each target has the same four keys.
      t["tool_name"] = nullptr;
    }
    t["is_echo"] = target.is_echo;
    targets.push_back(std::move(t));
  }
  o["targets"] = std::move(targets);
  return o;
}

boost::json::value CompactionDom(const drav::ContextCompactedEvent& event) {
  boost::json::object o;
  // Parsed so that the history nests as an array; assigning the text itself would give one quoted
  // string.
  o["replacement_history"] = boost::json::parse(event.replacement_history->text());
  o["encrypted_content"] = *event.encrypted_content;
  return o;
}

// One iteration writes both events, which are built beforehand. No LoopTimer runs here, so the
// comparison with Boost is read from the two benchmarks' own times.
void BM_SideEventWrite(benchmark::State& state) {
  const auto backfill = CodexBackfill();
  const auto compaction = Compaction();
  size_t bytes = 0;
  for (auto _ : state) {
    auto a = drav::TranscriptEventJsonContext::Write(backfill);
    auto b = drav::TranscriptEventJsonContext::Write(compaction);
    bytes += a->size() + b->size();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SideEventWrite);

// From the same events as the writer: each DOM is built from its event in
// the loop, the compaction's history parsed from the text the event holds
// (the writer scans that text to re-emit it; a DOM parsed once before the
// loop would leave the peer that work undone).
void BM_BoostJsonSerializeSideEvents(benchmark::State& state) {
  const auto backfill = CodexBackfill();
  const auto compaction = Compaction();
  size_t bytes = 0;
  for (auto _ : state) {
    auto a = boost::json::serialize(CodexBackfillDom(backfill));
    auto b = boost::json::serialize(CompactionDom(compaction));
    bytes += a.size() + b.size();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BoostJsonSerializeSideEvents);

// Boost.JSON's serializer alone, over DOMs built and parsed before the loop:
// less work than the writer's, shown beside it.
void BM_BoostJsonSerializePrebuiltSideEvents(benchmark::State& state) {
  // The temporary events can go at once, as the DOMs hold their own copies of the values.
  const auto backfill = CodexBackfillDom(CodexBackfill());
  const auto compaction = CompactionDom(Compaction());
  for (auto _ : state) {
    benchmark::DoNotOptimize(boost::json::serialize(backfill));
    benchmark::DoNotOptimize(boost::json::serialize(compaction));
  }
}
BENCHMARK(BM_BoostJsonSerializePrebuiltSideEvents);

// The two side events apart: the usage backfill (numbers, GUID texts) and
// the compaction (a raw history re-escaped).
void BM_SideEventWriteBackfillOnly(benchmark::State& state) {
  const auto backfill = CodexBackfill();
  for (auto _ : state) benchmark::DoNotOptimize(drav::TranscriptEventJsonContext::Write(backfill));
}
BENCHMARK(BM_SideEventWriteBackfillOnly);

// The peer of the benchmark above: the DOM is built inside the timed loop, so both start from the
// same event.
void BM_BoostJsonSerializeBackfillOnly(benchmark::State& state) {
  const auto backfill = CodexBackfill();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(CodexBackfillDom(backfill)));
}
BENCHMARK(BM_BoostJsonSerializeBackfillOnly);

}  // namespace
