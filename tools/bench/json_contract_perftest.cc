// Writing and reading a full transcript batch (100 lines of about 1 KiB of
// vendor-like JSON with quotes, backslashes and non-ASCII text, their line
// numbers, a repository and two commits) through the contract codec, under
// the context and the hub option sets, against Boost.JSON's DOM serialize
// and parse of the same bytes; then the same for a batch of conversation
// event envelopes as large as the forwarder sends (262,144 bytes); then the
// assembly and writing of 100-line canonical batches (a projector that
// answers one assistant text per line) against Boost.JSON's serialize of
// the same document, and the resend of a batch, which projects nothing;
// last, a "FinalizeEvalV2" argument of 50 assessments (each with a coverage
// of 200 citations and 10 omissions and 4 obligations) read and written back
// against Boost.JSON's parse and serialize of the same bytes. Where simdjson
// is installed, the batch's read also runs against simdjson's On Demand
// reader filling the same record's members (strings unescaped, numbers
// converted, the date-time kept as its text).

#include <cstdint>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#if defined(DRAV_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

#include "core/contracts/canonical_batch_records.h"
#include "core/contracts/relay_records.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/wire/eval_assessment_records.h"
#include "recording/canonical/canonical_route.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "tests/support/recorder_doubles.h"
#include "tools/bench/peer_ratio.h"

namespace {

namespace json = drav::json;
using drav::TranscriptBatch;

// Goals: the round trip at least 2.5x Boost.JSON's (a ratio of at most 0.4),
// the read ahead of simdjson's On Demand (below 1).
const drav::bench::PeerRatio kContextTripRatio("contract round trip (context)", "Boost.JSON round trip");
// Both round trip ratios share one Boost.JSON timer, which works on the hub text. The context
// ratio therefore sets the context option set against a peer that handles the hub bytes.
const drav::bench::PeerRatio kHubTripRatio("contract round trip (hub)", "Boost.JSON round trip");
// Goal: the "FinalizeEvalV2" read and write at least 1.5x Boost.JSON's parse
// and serialize (a ratio of at most 0.67).
const drav::bench::PeerRatio kFinalizeRatio("FinalizeEvalV2 read and write", "Boost.JSON parse and serialize");
#if defined(DRAV_HAVE_SIMDJSON)
// Stays under the same condition as BM_SimdjsonOnDemandRead, since the peer's timer exists only
// there.
const drav::bench::PeerRatio kHubReadRatio("contract read (hub)", "simdjson On Demand read");
#endif

#if defined(__GLIBC__)
// With glibc's default thresholds a freed block of a few hundred KiB goes
// back to the system and the next one is mapped afresh, so Boost.JSON's
// growing serialize buffer pays page faults on every call (about 1.3 ms
// instead of 0.1 ms for the transcript batch). Both sides run with the
// thresholds raised, so that the figures measure the JSON work rather than
// the kernel's page mapping.
[[maybe_unused]] const bool kMallocTuned = [] {
  // Blocks below 32 MiB now come from the heap instead of their own mapping. Setting the threshold
  // by hand also turns off glibc's dynamic adjustment of it, so it does not shift while the
  // benchmarks run.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Up to 256 MiB of free memory at the top of the heap is kept instead of being given back, so
  // the next iteration finds its pages already mapped.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();
#endif

// Gives the same record at every call, which lets the contract, Boost.JSON and simdjson benchmarks
// each build their own copy and still work on equal content.
TranscriptBatch MakeBatch() {
  TranscriptBatch batch;
  batch.session_id = "5f0c6b2e-8a43-4d0a-9a5e-0d6f3c1b2a77";
  batch.agent_id = "agent-7f3a";
  batch.vendor = "claude";
  // The numbers are optional in the record, so the list has to exist before the loop appends
  // through it.
  batch.line_numbers.emplace();
  for (int i = 0; i < 100; ++i) {
    std::string line = R"({"type":"assistant","uuid":"9d1c)" + std::to_string(i) +
                       R"(","parentUuid":"9d1b","message":{"role":"assistant","content":[)";
    // The size is tested before a pair of items is added, so a line ends somewhat above 1000
    // bytes. Both items end in a comma, and the closing item after the loop makes the array valid
    // JSON.
    while (line.size() < 1000) {
      line += R"({"type":"text","text":"Reading \"src\\main.cc\" \u2014 r\u00e9sum\u00e9 of the diff: if (a < b) { return \"ok\"; }\n"},)";
      // An ordinary literal with UTF-8 bytes, so a line carries non-ASCII text both as escapes and
      // as raw bytes.
      line += "{\"type\":\"text\",\"text\":\"Caf\xC3\xA9 na\xC3\xAFve \xE2\x9C\x93 ok\"},";
    }
    line += R"({"type":"text","text":"done"}]}})";
    batch.lines.push_back(std::move(line));
    // Line i gets number 1000 + i, so the numbers run from 1000 to 1099 and stay parallel to the
    // lines.
    batch.line_numbers->push_back(1000 + i);
  }
  batch.repository = drav::RepositoryPayload{.user_name = "Ada Lovelace",
                                             .user_email = "ada@example.com",
                                             .remote_url = "git@github.com:acme/widgets.git",
                                             .host = "github.com",
                                             .owner = "acme",
                                             .repo_name = "widgets",
                                             .branch = "fix/parser",
                                             .pr_number = 421,
                                             .pr_title = "Fix the parser's <escape> handling",
                                             .pr_url = "https://github.com/acme/widgets/pull/421",
                                             .pr_head_ref = "fix/parser"};
  // The first commit fills its optional members, with a date-time at an offset other than UTC. The
  // second has just a sha and a message, so absent members are covered too.
  batch.observed_commits = std::vector<drav::ObservedCommit>{
      {.sha = "3f2a9c1b7d", .owner = "acme", .repo_name = "widgets", .branch = "fix/parser",
       .committed_at = json::DateTimeOffset::Parse("2024-05-01T12:00:00+02:00"), .message = "Parse \"\\u\" escapes"},
      {.sha = "8b7e6d5c4a", .message = "Add tests"}};
  return batch;
}

// Times the writing alone: the record is built before the loop. The size is taken from the last
// text, which stands for all iterations because the input does not change.
void BM_ContractWrite(benchmark::State& state, json::Options options) {
  const TranscriptBatch batch = MakeBatch();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::Write(batch, options);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_ContractWrite, Context, json::ContextOptions());
BENCHMARK_CAPTURE(BM_ContractWrite, Hub, json::HubOptions());

// The text is written with the same options it is read with. The record is declared inside the
// loop, so freeing its strings counts toward the read, as it does for the DOM in BM_BoostParse.
void BM_ContractRead(benchmark::State& state, json::Options options, const char* name) {
  const std::string text = *json::Write(MakeBatch(), options);
  drav::bench::LoopTimer timer(state, name);
  for (auto _ : state) {
    auto batch = json::Read<TranscriptBatch>(text, options);
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// No ratio uses this timer name; the hub name below is the one compared with simdjson.
BENCHMARK_CAPTURE(BM_ContractRead, Context, json::ContextOptions(), "contract read (context)");
BENCHMARK_CAPTURE(BM_ContractRead, Hub, json::HubOptions(), "contract read (hub)");

// Starts from the record and writes first, as BM_BoostRoundTrip starts from its DOM and serializes
// first. The throughput counts the text once per iteration, although it is both written and read.
void BM_ContractRoundTrip(benchmark::State& state, json::Options options, const char* name) {
  const TranscriptBatch batch = MakeBatch();
  size_t bytes = 0;
  drav::bench::LoopTimer timer(state, name);
  for (auto _ : state) {
    auto text = json::Write(batch, options);
    auto back = json::Read<TranscriptBatch>(*text, options);
    bytes = text->size();
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_ContractRoundTrip, Context, json::ContextOptions(), "contract round trip (context)");
BENCHMARK_CAPTURE(BM_ContractRoundTrip, Hub, json::HubOptions(), "contract round trip (hub)");

// Boost.JSON works on the same bytes: the hub text, which it parses to a DOM
// and serializes back.
std::string HubText() { return *json::Write(MakeBatch(), json::HubOptions()); }

// The DOM is parsed before the loop, so only serialize is timed. parse copies what it keeps, so
// the temporary text may go away.
void BM_BoostSerialize(benchmark::State& state) {
  const boost::json::value dom = boost::json::parse(HubText());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = boost::json::serialize(dom);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostSerialize);

// No storage is passed to parse, so the DOM is built with Boost.JSON's default memory resource,
// and its release is part of the iteration.
void BM_BoostParse(benchmark::State& state) {
  const std::string text = HubText();
  for (auto _ : state) {
    boost::json::value dom = boost::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParse);

// The peer of both contract round trips. The timer is created after the first parse, so building
// the DOM stays out of the ratio.
void BM_BoostRoundTrip(benchmark::State& state) {
  const boost::json::value dom = boost::json::parse(HubText());
  size_t bytes = 0;
  drav::bench::LoopTimer timer(state, "Boost.JSON round trip");
  for (auto _ : state) {
    std::string text = boost::json::serialize(dom);
    boost::json::value back = boost::json::parse(text);
    bytes = text.size();
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostRoundTrip);

#if defined(DRAV_HAVE_SIMDJSON)
// The members of the batch as simdjson's On Demand reader gives them: every
// string unescaped into its member, numbers converted, unknown members
// skipped. The commit's date-time is kept as its text (parsing it is ours).
std::optional<std::string> OptionalText(simdjson::ondemand::value value) {
  // Null has to be ruled out first, because get_string() on a null is an error, which the
  // conversion below would throw.
  if (value.is_null()) return std::nullopt;
  // The view points into the parser's own buffer, which the next document overwrites, so the text
  // has to be copied into a string.
  return std::string(std::string_view(value.get_string()));
}

// One forward pass over the object: On Demand parses a value when it is asked for, so members are
// taken in document order and matched by key. A member that is not in the text stays unset.
drav::RepositoryPayload ReadRepositoryOnDemand(simdjson::ondemand::object object) {
  drav::RepositoryPayload repository;
  for (auto field : object) {
    const std::string_view key = field.unescaped_key();
    simdjson::ondemand::value value = field.value();
    if (key == "user_name") repository.user_name = OptionalText(value);
    else if (key == "user_email") repository.user_email = OptionalText(value);
    else if (key == "remote_url") repository.remote_url = OptionalText(value);
    else if (key == "host") repository.host = OptionalText(value);
    else if (key == "owner") repository.owner = OptionalText(value);
    else if (key == "repo_name") repository.repo_name = OptionalText(value);
    else if (key == "branch") repository.branch = OptionalText(value);
    else if (key == "pr_number") {
      // simdjson reads 64-bit integers, so the number is narrowed to the record's type; the
      // batch's 421 fits. A null leaves the member unset.
      if (!value.is_null()) repository.pr_number = static_cast<int32_t>(int64_t(value.get_int64()));
    } else if (key == "pr_title") repository.pr_title = OptionalText(value);
    else if (key == "pr_url") repository.pr_url = OptionalText(value);
    else if (key == "pr_head_ref") repository.pr_head_ref = OptionalText(value);
  }
  return repository;
}

// Stands in for the codec's commit record because the date-time is a plain string here.
struct OnDemandCommit {
  std::string sha;
  std::optional<std::string> owner, repo_name, branch, committed_at;
  std::string message;
};

// The lists are plain vectors, not optionals, so an absent list and an empty one look the same.
// The comparison before the timed loop therefore dereferences the codec's optional lists.
struct OnDemandBatch {
  std::string session_id;
  std::optional<std::string> agent_id;
  std::vector<std::string> lines;
  std::vector<int32_t> line_numbers;
  std::optional<drav::RepositoryPayload> repository;
  std::optional<std::string> vendor;
  std::vector<OnDemandCommit> observed_commits;
};

// The parser is passed in so that its buffers are reused from call to call. It serves one document
// at a time, and the text has to outlive the document; the returned record holds copies and
// depends on neither.
OnDemandBatch ReadBatchOnDemand(simdjson::ondemand::parser& parser, const simdjson::padded_string& text) {
  OnDemandBatch batch;
  simdjson::ondemand::document document = parser.iterate(text);
  for (auto field : document.get_object()) {
    const std::string_view key = field.unescaped_key();
    simdjson::ondemand::value value = field.value();
    if (key == "session_id") {
      // Assigning the view copies the characters into the member, for the reason given in
      // OptionalText.
      batch.session_id = std::string_view(value.get_string());
    } else if (key == "agent_id") {
      batch.agent_id = OptionalText(value);
    } else if (key == "lines") {
      // This key and the other list keys expect an array: a null would raise a simdjson error.
      // MakeBatch fills all three lists, so the hub text has none.
      for (auto line : value.get_array()) batch.lines.emplace_back(std::string_view(line.get_string()));
    } else if (key == "line_numbers") {
      for (auto number : value.get_array()) batch.line_numbers.push_back(static_cast<int32_t>(int64_t(number.get_int64())));
    } else if (key == "repository") {
      // The repository is optional, so null is tested before the value is opened as an object.
      if (!value.is_null()) batch.repository = ReadRepositoryOnDemand(value.get_object());
    } else if (key == "vendor") {
      batch.vendor = OptionalText(value);
    } else if (key == "observed_commits") {
      for (auto item : value.get_array()) {
        OnDemandCommit commit;
        // The inner object is read to its end before the outer array moves on, since both
        // iterators advance through the same text.
        for (auto member : item.get_object()) {
          const std::string_view name = member.unescaped_key();
          simdjson::ondemand::value v = member.value();
          if (name == "sha") commit.sha = std::string_view(v.get_string());
          else if (name == "owner") commit.owner = OptionalText(v);
          else if (name == "repo_name") commit.repo_name = OptionalText(v);
          else if (name == "branch") commit.branch = OptionalText(v);
          else if (name == "committed_at") commit.committed_at = OptionalText(v);
          else if (name == "message") commit.message = std::string_view(v.get_string());
        }
        // The commit is finished here and not used again, so its strings are moved instead of
        // copied a second time.
        batch.observed_commits.push_back(std::move(commit));
      }
    }
  }
  return batch;
}

void BM_SimdjsonOnDemandRead(benchmark::State& state) {
  const std::string text = HubText();
  // simdjson reads past the end of the input in whole blocks, so the text is copied once into a
  // buffer with the padding it requires, outside the timed loop.
  const simdjson::padded_string padded(text);
  simdjson::ondemand::parser parser;
  // Before any timing, one read is compared with the codec's, so that a reader that skipped
  // members could not pass for a fast one. Commits are compared by number alone, because the two
  // commit types differ.
  const OnDemandBatch check = ReadBatchOnDemand(parser, padded);
  const TranscriptBatch ours = *json::Read<TranscriptBatch>(text, json::HubOptions());
  if (check.lines != ours.lines || check.line_numbers != *ours.line_numbers || check.repository != ours.repository ||
      check.observed_commits.size() != ours.observed_commits->size()) {
    // The function returns before the timer is made, so a mismatch is reported as an error and
    // adds no time to the ratio.
    state.SkipWithError("simdjson read other members than the contract codec");
    return;
  }
  drav::bench::LoopTimer timer(state, "simdjson On Demand read");
  for (auto _ : state) {
    OnDemandBatch batch = ReadBatchOnDemand(parser, padded);
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonOnDemandRead);
#endif

// A forwarder's batch: envelopes of the kinds a session streams (message
// chunks, tool calls with their JSON input, tool results, usage), added
// while the written batch stays within 262,144 bytes.
constexpr size_t kForwarderBatchBytes = 262'144;

// The envelope depends on the sequence number alone, so every benchmark gets the same stream. The
// kinds repeat in fours: 1 is a tool call, 2 its result, 3 a usage report, 4 a message chunk.
drav::AcpEventEnvelope MakeEnvelope(int64_t seq) {
  drav::AcpEventEnvelope e;
  e.seq = seq;
  // The seconds run from 10 to 59, so they have two digits without padding: 49 gives 59 and 50
  // gives 10 again.
  e.timestamp_iso = "2024-05-01T12:00:" + std::to_string(10 + seq % 50) + ".123Z";
  e.raw_session_id = "5f0c6b2e-8a43-4d0a-9a5e-0d6f3c1b2a77";
  e.agent_id = "agent-7f3a";
  e.agent_type = "claude";
  // Eight numbers share a turn: 8 to 15 are all "turn-1". The first turn has seven, because the
  // batch starts at 1.
  e.turn_id = "turn-" + std::to_string(seq / 8);
  switch (seq % 4) {
    case 0:
      e.kind = "agent_message_chunk";
      e.text = "Reading \"src/main.cc\" \u2014 r\u00e9sum\u00e9 of the diff: if (a < b) { return \"ok\"; }\n"
               "Caf\xC3\xA9 na\xC3\xAFve \xE2\x9C\x93 \xF0\x9F\x9A\x80 ok & <done>";
      e.item_id = "msg_" + std::to_string(seq);
      break;
    case 1:
      e.kind = "tool_call";
      e.tool_call_id = "toolu_01" + std::to_string(seq);
      e.tool_name = "Edit";
      e.tool_kind = "edit";
      // This member is a string that itself holds JSON. Its raw literal keeps the inner escapes,
      // and writing the envelope escapes their backslashes and quotes once more.
      e.tool_input_json =
          R"({"file_path":"/home/ada/src/widgets/parser.cc","old_string":"if (c == '\\\\') {\n  return Escape(c);\n}",)"
          R"("new_string":"if (c == '\\\\' || c == '\"') {\n  return Escape(c);\n}"})";
      e.cwd = "/home/ada/src/widgets";
      break;
    case 2:
      e.kind = "tool_result";
      // Points back to the call just before it: result 6 carries "toolu_015", the id that envelope
      // 5 set.
      e.tool_call_id = "toolu_01" + std::to_string(seq - 1);
      e.tool_result = "The file /home/ada/src/widgets/parser.cc has been updated. Here's the result of running `cat -n`:\n"
                      "   41\tif (c == '\\\\' || c == '\"') {\n   42\t  return Escape(c);\n   43\t}\n";
      // One tool result in four is an error: 2 and 18 are, while 6, 10 and 14 are not.
      e.tool_is_error = seq % 16 == 2;
      break;
    default:
      e.kind = "usage";
      e.model = "claude-sonnet-4";
      e.context_used_tokens = 48'211 + seq;
      e.context_window_tokens = 200'000;
      e.usage_input_tokens = 1'204;
      e.usage_cached_input_tokens = 46'000;
      e.usage_output_tokens = 812;
      e.repo_owner = "acme";
      e.repo_name = "widgets";
      e.repo_remote_url = "git@github.com:acme/widgets.git";
      e.repo_branch = "fix/parser";
      break;
  }
  return e;
}

// Adds envelopes from number 1 upward until the next one would pass the limit; that one is left
// out. The options decide how long an envelope is, so two option sets may give batches of
// different length. A first envelope over the limit would give an empty batch.
std::vector<drav::AcpEventEnvelope> MakeEnvelopes(const json::Options& options) {
  std::vector<drav::AcpEventEnvelope> batch;
  size_t bytes = 2;  // []
  for (int64_t seq = 1;; ++seq) {
    drav::AcpEventEnvelope e = MakeEnvelope(seq);
    // Each envelope after the first also costs a comma. With envelopes of 500 and 600 bytes the
    // count goes from 2 to 502 and then to 1103, the length of the array written without spaces.
    const size_t size = json::Write(e, options)->size() + (batch.empty() ? 0 : 1);
    if (bytes + size > kForwarderBatchBytes) return batch;
    bytes += size;
    batch.push_back(std::move(e));
  }
}

using EnvelopeBatch = std::vector<drav::AcpEventEnvelope>;

// Like the other envelope benchmarks it has no LoopTimer and so feeds no ratio; its throughput is
// to be read beside the Boost.JSON figures.
void BM_EnvelopeWrite(benchmark::State& state, json::Options options) {
  const EnvelopeBatch batch = MakeEnvelopes(options);
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::Write(batch, options);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // Reported because the number of envelopes that fit depends on the option set.
  state.counters["envelopes"] = static_cast<double>(batch.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_EnvelopeWrite, Context, json::ContextOptions());
BENCHMARK_CAPTURE(BM_EnvelopeWrite, Hub, json::HubOptions());

// The batch is built and written with one option set, so its size limit holds for the very text
// that is read.
void BM_EnvelopeRead(benchmark::State& state, json::Options options) {
  const std::string text = *json::Write(MakeEnvelopes(options), options);
  for (auto _ : state) {
    auto batch = json::Read<EnvelopeBatch>(text, options);
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_EnvelopeRead, Context, json::ContextOptions());
BENCHMARK_CAPTURE(BM_EnvelopeRead, Hub, json::HubOptions());

// Writes first and reads that text back; the bytes are counted once per iteration.
void BM_EnvelopeRoundTrip(benchmark::State& state, json::Options options) {
  const EnvelopeBatch batch = MakeEnvelopes(options);
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::Write(batch, options);
    auto back = json::Read<EnvelopeBatch>(*text, options);
    bytes = text->size();
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_CAPTURE(BM_EnvelopeRoundTrip, Context, json::ContextOptions());
BENCHMARK_CAPTURE(BM_EnvelopeRoundTrip, Hub, json::HubOptions());

// Boost.JSON on the hub text of the same batch.
std::string EnvelopeHubText() { return *json::Write(MakeEnvelopes(json::HubOptions()), json::HubOptions()); }

// The text is always the hub form, so this compares most directly with the hub capture of
// BM_EnvelopeWrite.
void BM_BoostEnvelopeSerialize(benchmark::State& state) {
  const boost::json::value dom = boost::json::parse(EnvelopeHubText());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = boost::json::serialize(dom);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostEnvelopeSerialize);

// Builds and frees a whole DOM per iteration, the counterpart of filling and freeing the envelope
// records.
void BM_BoostEnvelopeParse(benchmark::State& state) {
  const std::string text = EnvelopeHubText();
  for (auto _ : state) {
    boost::json::value dom = boost::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostEnvelopeParse);

// Serializes first and then parses, the order of BM_EnvelopeRoundTrip.
void BM_BoostEnvelopeRoundTrip(benchmark::State& state) {
  const boost::json::value dom = boost::json::parse(EnvelopeHubText());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = boost::json::serialize(dom);
    boost::json::value back = boost::json::parse(text);
    bytes = text.size();
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostEnvelopeRoundTrip);

// One AssistantTextGenerated of about 1 KiB per line, its id from the line.
class LineProjection final : public drav::ITranscriptProjection {
 public:
  // The projection keeps nothing between lines, so the two arguments are ignored and the context
  // is a plain one.
  std::unique_ptr<drav::TranscriptContext> CreateContext(const std::optional<std::string>&,
                                                         const std::optional<std::string>&) const override {
    return std::make_unique<drav::TranscriptContext>();
  }
  std::shared_ptr<const drav::ProjectionResult> Project(std::string_view line, int32_t number,
                                                        const json::DateTimeOffset& at,
                                                        drav::TranscriptContext&) const override {
    // Counts the projected lines, which is how BM_CanonicalResend shows that a resend projects
    // none.
    ++calls;
    auto message = std::make_shared<tolvane::agent::v2::AssistantTextGenerated>();
    message->set_content(std::string(line));
    message->set_message_id("msg-" + std::to_string(number));
    drav::CanonicalEvent event;
    event.payload = message;
    event.event_type = "AssistantTextGenerated";
    // The number's low 16 bits go into the last two bytes of the id, high byte first: 300 becomes
    // 1 and 44. Ids repeat once numbers differ by 65,536, far beyond a batch of 100 lines.
    event.event_id.bytes[15] = static_cast<uint8_t>(number);
    event.event_id.bytes[14] = static_cast<uint8_t>(number >> 8);
    event.timestamp = at;
    event.record_timestamp = "2024-03-01T10:00:00.000Z";
    return drav::ProjectionResult::Of(std::vector<drav::CanonicalEvent>{std::move(event)});
  }
  // Mutable because Project is const in the interface. It is a plain integer, so one projection
  // must not be used from several threads at once.
  mutable int64_t calls = 0;
};

class NoSignals final : public drav::ILineSignalReader {
 public:
  // Answers the same empty signals for any line, so reading signals adds next to nothing to the
  // assembly's time.
  std::shared_ptr<const drav::LineSignals> Read(std::string_view, const std::optional<std::string>&,
                                                const std::optional<std::string>&) const override {
    return drav::LineSignals::Empty();
  }
};

// Replaces the numbers 1000 to 1099 of MakeBatch with a run that starts at the given value; 0
// gives 0 to 99. It relies on MakeBatch having set exactly 100 numbers, one per line.
TranscriptBatch CanonicalInput(int32_t first) {
  TranscriptBatch batch = MakeBatch();
  for (int32_t i = 0; i < 100; ++i) (*batch.line_numbers)[i] = first + i;
  return batch;
}

void BM_CanonicalAssembleAndWrite(benchmark::State& state) {
  LineProjection projection;
  NoSignals signals;
  const drav::testing_support::UndecidedCapture undecided;
  // The projection, the signals and the capture double are locals declared before the route, so
  // they are destroyed after it.
  drav::CanonicalRoute route(projection, signals, "5f0c6b2e-8a43-4d0a-9a5e-0d6f3c1b2a77", std::nullopt, "claude",
                             undecided, json::ContextOptions().escaping);
  // This is 2024-03-01T10:00:00Z, the same instant that LineProjection writes as the record
  // timestamp. A fixed time keeps the document the same from run to run.
  const json::DateTimeOffset at = json::DateTimeOffset::FromUnixNanos(1'709'287'200'000'000'000LL);
  // The raw batch is the recorder's input, built before the clock runs (as
  // the document Boost.JSON serializes is). Once acknowledged, the same
  // lines are assembled afresh: the route keeps no encoding past its
  // acknowledgement.
  const TranscriptBatch raw = CanonicalInput(0);
  size_t bytes = 0;
  for (auto _ : state) {
    auto batch = route.Encode(raw, nullptr, at);
    // Two dereferences: one for the result of Encode, one for the batch it points to. A refused
    // batch is not handled here.
    auto text = json::Write(**batch);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
    // Without this the next Encode would answer from the cached encoding, and the loop would time
    // the resend instead of the assembly.
    route.Acknowledged();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalAssembleAndWrite);

// Runs the route once, outside the loop, to get the document that BM_CanonicalAssembleAndWrite
// produces, then times Boost.JSON on it. The projection is thus in the contract's figure and not
// in this one.
void BM_BoostSerializeCanonical(benchmark::State& state) {
  LineProjection projection;
  NoSignals signals;
  const drav::testing_support::UndecidedCapture undecided;
  drav::CanonicalRoute route(projection, signals, "5f0c6b2e-8a43-4d0a-9a5e-0d6f3c1b2a77", std::nullopt, "claude",
                             undecided, json::ContextOptions().escaping);
  const json::DateTimeOffset at = json::DateTimeOffset::FromUnixNanos(1'709'287'200'000'000'000LL);
  const std::string text = json::Write(**route.Encode(CanonicalInput(0), nullptr, at)).value();
  const boost::json::value document = boost::json::parse(text);
  for (auto _ : state) {
    std::string out = boost::json::serialize(document);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostSerializeCanonical);

// A batch sent again after a retryable refusal: the cached encoding is
// written again and the projector is never called ("projector_calls" 0).
void BM_CanonicalResend(benchmark::State& state) {
  LineProjection projection;
  NoSignals signals;
  const drav::testing_support::UndecidedCapture undecided;
  drav::CanonicalRoute route(projection, signals, "5f0c6b2e-8a43-4d0a-9a5e-0d6f3c1b2a77", std::nullopt, "claude",
                             undecided, json::ContextOptions().escaping);
  const json::DateTimeOffset at = json::DateTimeOffset::FromUnixNanos(1'709'287'200'000'000'000LL);
  // The same batch object is encoded before and inside the loop. Acknowledged() is not called, so
  // the route still holds the first encoding.
  const TranscriptBatch raw = CanonicalInput(0);
  (void)route.Encode(raw, nullptr, at);
  // Taken after the first Encode, whose 100 projected lines must not show up in the counter.
  const int64_t before = projection.calls;
  for (auto _ : state) {
    auto text = json::Write(**route.Encode(raw, nullptr, at));
    benchmark::DoNotOptimize(text);
  }
  state.counters["projector_calls"] = static_cast<double>(projection.calls - before);
}
BENCHMARK(BM_CanonicalResend);

// The size lies in the lists: 50 assessments with 200 citations make 10,000 citations, besides 500
// omissions and 200 obligations.
drav::FinalizeEvalV2Command MakeFinalize() {
  drav::FinalizeEvalV2Command command{.eval_run_id = "run-5f0c6b2e", .model = "claude-sonnet"};
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  for (int q = 0; q < 50; ++q) {
    drav::EvalQuestionAssessment assessment{.category = "correctness",
                                            .question_id = "q" + std::to_string(q),
                                            .outcome = "assessed",
                                            .score = 4,
                                            .verdict = "pass",
                                            .finding = "The plan's \"migration\" step was carried out \u2014 see turn 4.",
                                            .tools_used = 18,
                                            .prompt_version = "p3"};
    drav::EvalEvidenceCoverage coverage{.policy_version = "coverage-v2", .scope_version = "sv7"};
    coverage.sources_consulted = std::vector<std::string>{"s0", "s1", "s2"};
    // Written through without an emplace(), as are the omissions, so this relies on a new coverage
    // record already holding both lists; the obligations further down are created first. The
    // references run from "s1@0" in steps of three to "s1@597".
    for (int c = 0; c < 200; ++c) coverage.citations->push_back({.ref = "s1@" + std::to_string(c * 3), .digest = digest});
    for (int o = 0; o < 10; ++o) coverage.omissions->push_back({.kind = "pages_not_fetched", .count = o + 1});
    assessment.evidence_coverage = std::move(coverage);
    assessment.trace_coverage = drav::EvalTraceCoverage{.mode = "evidence_retrieval", .budget_tripped = false,
                                                        .delivered_bytes = 81920, .budget_bytes = 400000,
                                                        .iterations_used = 12, .max_iterations = 28,
                                                        .tool_calls = 18, .max_tool_calls = 24};
    assessment.obligations.emplace();
    for (int b = 0; b < 4; ++b) {
      // The ids end in 0 to 3 and repeat in every assessment, so they are distinct within one
      // assessment but not across the command.
      assessment.obligations->push_back({.id = "ob:0123456789abcde" + std::to_string(b),
                                         .title = "add the migration",
                                         .origin = "plan",
                                         .status = "verified",
                                         .anchor = drav::EvalEvidenceCitation{.ref = "s0@2", .digest = digest},
                                         .citations = std::vector<drav::EvalEvidenceCitation>{{.ref = "s0@9"}}});
    }
    command.assessments.push_back(std::move(assessment));
  }
  return command;
}

// Built at the first call and kept until the process ends, so the callers can hold a reference.
// They fetch it before their timed loop, which keeps the building out of the figures.
const std::string& FinalizeText() {
  static const std::string text = json::Write(MakeFinalize(), json::HubOptions()).value();
  return text;
}

// Read as the router reads the argument, then written back.
void BM_FinalizeEvalV2ReadWrite(benchmark::State& state) {
  const std::string& text = FinalizeText();
  drav::bench::LoopTimer timer(state, "FinalizeEvalV2 read and write");
  for (auto _ : state) {
    // The command is read afresh in each iteration and then written from that copy, so both halves
    // work on a newly filled record.
    auto command = json::Read<drav::FinalizeEvalV2Command>(text, json::HubOptions());
    auto back = json::Write(*command, json::HubOptions());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FinalizeEvalV2ReadWrite);

// The two halves of the round trip on their own, to show where its time goes.
void BM_FinalizeEvalV2Read(benchmark::State& state) {
  const std::string& text = FinalizeText();
  for (auto _ : state) {
    auto command = json::Read<drav::FinalizeEvalV2Command>(text, json::HubOptions());
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FinalizeEvalV2Read);

// Writes the record as MakeFinalize built it, not one that was read back from text.
void BM_FinalizeEvalV2Write(benchmark::State& state) {
  const drav::FinalizeEvalV2Command command = MakeFinalize();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::Write(command, json::HubOptions());
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FinalizeEvalV2Write);

// Parses first and then serializes, the order of BM_FinalizeEvalV2ReadWrite, and starts from the
// same text. Both count the input's bytes, so their throughputs compare directly.
void BM_BoostFinalizeEvalV2ParseSerialize(benchmark::State& state) {
  const std::string& text = FinalizeText();
  drav::bench::LoopTimer timer(state, "Boost.JSON parse and serialize");
  for (auto _ : state) {
    boost::json::value dom = boost::json::parse(text);
    std::string back = boost::json::serialize(dom);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostFinalizeEvalV2ParseSerialize);

}  // namespace
