// The vendor projections reached through the projection table, against
// Boost.JSON's parse of the same lines (the cost of reading each line once):
// 100 MB of a Copilot CLI transcript mix through the "copilot" projector in
// one context; and the replay of a 50 MB VS Code chat-session log (a
// snapshot, then appends, sets and deletes of requests) against the parse of
// its lines. Goal for both: within 2x the parse. The same for 50 MB mixes of
// Grok CLI, Gemini CLI and Grok Bot lines through their projectors; and the
// Grok subagent reader over lines that announce nothing, against a bare
// substring search of the same lines (goal: at least 0.8x its speed). And
// 100 MB mixes of OpenCode messages (with their parts) and of Pi session
// entries through their projectors, each within 2x the parse; the same for
// 100 MB mixes of Antigravity steps, Cursor agent messages and Kiro
// session records; and of Muse session records, Muse assistant chat lines
// and Mistral Vibe history entries. OpenCode's line-signal read over lines
// without a title, against a bare substring search of the same lines (goal:
// at least 0.8x its speed). The Gemini, Pi, OpenCode, Antigravity, Copilot,
// Cursor and Kiro projections also run over the recorded sample lines of
// the repository, against their parse.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "core/harness/copilot/vscode_chat_session_log.h"
#include "tools/bench/peer_ratio.h"
#include "tools/bench/sample_lines.h"
#include "transcripts/antigravity/antigravity_transcript_events.h"
#include "transcripts/copilot/copilot_transcript_events.h"
#include "transcripts/cursor/cursor_transcript_events.h"
#include "transcripts/gemini/gemini_transcript_events.h"
#include "transcripts/grok/grok_subagents.h"
#include "transcripts/grok/grok_transcript_events.h"
#include "transcripts/grok_bot/grok_bot_transcript_events.h"
#include "transcripts/kiro/kiro_transcript_events.h"
#include "transcripts/mistral_vibe/mistral_vibe_transcript_events.h"
#include "transcripts/muse/muse_assistant_transcript_events.h"
#include "transcripts/muse/muse_transcript_events.h"
#include "transcripts/opencode/opencode_line_signals.h"
#include "transcripts/opencode/opencode_transcript_events.h"
#include "transcripts/pi/pi_transcript_events.h"

namespace {

// The size at which CopilotLines() stops adding turns. It counts one byte per line for a newline,
// and leaves out the opening and closing session lines.
constexpr size_t kCopilotTranscriptBytes = size_t{100} << 20;
constexpr size_t kChatLogBytes = size_t{50} << 20;

// Each PeerRatio names the measured row first and its baseline second. The same two strings are
// given to the LoopTimers of the matching benchmarks, so a label changed here has to change there
// too.
const drav::bench::PeerRatio kCopilotProjectionRatio("Copilot projection", "Boost.JSON parse of the Copilot lines");
const drav::bench::PeerRatio kChatLogReplayRatio("chat log replay", "Boost.JSON parse of the chat log");
constexpr size_t kVendorMixBytes = size_t{50} << 20;
const drav::bench::PeerRatio kGrokProjectionRatio("Grok projection", "Boost.JSON parse of the Grok lines");
const drav::bench::PeerRatio kGeminiProjectionRatio("Gemini projection", "Boost.JSON parse of the Gemini lines");
const drav::bench::PeerRatio kGrokBotProjectionRatio("Grok Bot projection", "Boost.JSON parse of the Grok Bot lines");
const drav::bench::PeerRatio kGrokSubagentReadRatio("Grok subagent read", "substring search of the Grok lines");
constexpr size_t kOpenCodePiBytes = size_t{100} << 20;
const drav::bench::PeerRatio kOpenCodeProjectionRatio("OpenCode projection", "Boost.JSON parse of the OpenCode lines");
const drav::bench::PeerRatio kPiProjectionRatio("Pi projection", "Boost.JSON parse of the Pi lines");
constexpr size_t kStepMixBytes = size_t{100} << 20;
const drav::bench::PeerRatio kAntigravityProjectionRatio("Antigravity projection",
                                                         "Boost.JSON parse of the Antigravity lines");
const drav::bench::PeerRatio kCursorProjectionRatio("Cursor projection", "Boost.JSON parse of the Cursor lines");
const drav::bench::PeerRatio kKiroProjectionRatio("Kiro projection", "Boost.JSON parse of the Kiro lines");
const drav::bench::PeerRatio kMuseProjectionRatio("Muse projection", "Boost.JSON parse of the Muse lines");
const drav::bench::PeerRatio kMuseAssistantProjectionRatio("Muse Assistant projection",
                                                           "Boost.JSON parse of the Muse Assistant lines");
const drav::bench::PeerRatio kVibeProjectionRatio("Mistral Vibe projection", "Boost.JSON parse of the Vibe lines");
const drav::bench::PeerRatio kOpenCodeSignalReadRatio("OpenCode line-signal read",
                                                      "substring search of the OpenCode lines");

// Wraps a payload in the envelope that the Copilot lines share. Nothing is escaped: data must
// already be a complete JSON value, and type must need no escaping. With n = 0 the id becomes
// "line-0".
std::string CopilotLine(std::string_view type, uint64_t n, const std::string& data) {
  return R"({"type":")" + std::string(type) + R"(","id":"line-)" + std::to_string(n) +
         R"(","timestamp":"2026-03-01T10:00:02.700Z","data":)" + data + "}";
}

const std::vector<std::string>& CopilotLines() {
  static std::vector<std::string> lines;
  // The filled vector doubles as the "already built" mark: the first caller pays for the build,
  // and the projection and parse benchmarks then read the very same strings.
  if (!lines.empty()) return lines;
  const std::string output(1500, 'o');
  const std::string reasoning(600, 'r');
  size_t total = 0;
  uint64_t n = 0;
  // Opens the session with id 0. Its length is not added to total, so the loop below starts
  // counting from zero.
  lines.push_back(CopilotLine(
      "session.start", n++,
      R"({"startTime":"2026-03-01T10:00:00Z","producer":"copilot-agent","copilotVersion":"1.0.102","context":{"cwd":"/home/dev/project","gitRoot":"/home/dev/project","branch":"main"}})"));
  // The size is tested between turns, so the mix ends with a complete turn and each tool request
  // has its completion lines.
  for (uint64_t turn = 0; total < kCopilotTranscriptBytes; ++turn) {
    const std::string t = std::to_string(turn);
    // Elements of a braced list are evaluated left to right, so n++ numbers the six lines in the
    // order written: turn 0 gets ids 1 to 6, turn 1 gets 7 to 12. The ids c0 and v0 tie the two
    // tool requests of turn 0 to their completions. The two tools differ in shape on purpose of
    // coverage: bash has its arguments as an object and its result as a string, view has its
    // arguments as a JSON string and its result as an array.
    const std::vector<std::string> mix = {
        CopilotLine("user.message", n++, R"({"content":"Rename parse_args to parse_cli, step )" + t + R"("})"),
        CopilotLine("assistant.message", n++,
                    R"({"model":"gpt-5","reasoningText":")" + reasoning +
                        R"(","content":"I'll look first.","outputTokens":120,"toolRequests":[{"toolCallId":"c)" + t +
                        R"(","name":"bash","arguments":{"command":"rg -n parse_args src"}},{"toolCallId":"v)" + t +
                        R"(","name":"view","arguments":"{\"path\":\"src/cli.rs\"}"}]})"),
        CopilotLine("tool.execution_complete", n++,
                    R"({"toolCallId":"c)" + t + R"(","success":true,"result":{"content":")" + output +
                        R"(","detailedContent":")" + output + R"("}})"),
        CopilotLine("tool.execution_complete", n++,
                    R"({"toolCallId":"v)" + t +
                        R"(","success":true,"result":{"content":[{"type":"text","text":"fn parse_args() {}"}]}})"),
        CopilotLine(
            "session.usage_record", n++,
            R"({"usage":{"model":"gpt-5","inputTokens":12000,"outputTokens":450,"cacheReadTokens":9000,"cacheWriteTokens":100,"reasoningTokens":256}})"),
        CopilotLine(
            "session.usage_checkpoint", n++,
            R"({"totalNanoAiu":)" + std::to_string(turn * 1000) +
                R"(,"totalPremiumRequests":1.5,"codeChanges":{"linesAdded":3,"linesRemoved":1,"filesModified":["src/cli.rs"]}})"),
    };
    // The strings are copied, since mix is const; this happens while the data is built, outside
    // the measured loops.
    for (const std::string& line : mix) {
      total += line.size() + 1;
      lines.push_back(line);
    }
  }
  // Comes after the last turn, with the next free id, and like the opening line is not counted in
  // total.
  lines.push_back(CopilotLine(
      "session.shutdown", n++,
      R"({"currentModel":"gpt-5","totalNanoAiu":9000,"modelMetrics":{"gpt-5":{"usage":{"inputTokens":50,"outputTokens":9},"requests":{"count":2,"cost":1},"totalNanoAiu":70}}})"));
  return lines;
}

// A snapshot, then per request an append, a set of its result and, now and
// then, a delete.
const std::string& ChatLog() {
  static std::string text;
  // Same build-once test as in CopilotLines(): the text is non-empty from the first call on.
  if (!text.empty()) return text;
  // The snapshot starts with an empty request list, so the request appended in round i lands at
  // index i. The later paths rely on that.
  text = R"({"kind":0,"v":{"sessionId":"ab12cd34","customTitle":"Bench","requests":[]}})"
         "\n";
  const std::string response(1200, 'x');
  // Each row written here ends in a newline, the last one included. BM_BoostJsonParseChatLog
  // depends on this to find the end of every row.
  for (uint64_t i = 0; text.size() < kChatLogBytes; ++i) {
    const std::string n = std::to_string(i);
    // Appends one request with a response of 1,200 characters, which makes up most of the round's
    // bytes.
    text += R"({"kind":2,"k":["requests"],"v":[{"requestId":"r)" + n +
            R"(","timestamp":1767000000000,"message":{"text":"step )" + n +
            R"("},"response":[{"kind":"markdownContent","value":")" + response +
            R"("}]}]})"
            "\n";
    // Sets a field of the request just appended, addressed by position: in round 7 the path is
    // ["requests",7,"result"]. This row must follow the append, as index 7 does not exist before
    // it.
    text += R"({"kind":1,"k":["requests",)" + n +
            R"(,"result"],"v":{"metadata":{"resolvedModel":"gpt-5"}}})"
            "\n";
    text += R"({"kind":1,"k":["requests",)" + n +
            R"(,"modelState"],"v":{"value":1}})"
            "\n";
    text += R"({"kind":1,"k":["requests",)" + n +
            R"(,"completionTokens"],"v":42})"
            "\n";
    // Rounds 49, 99, 149 and so on delete the response they have just appended. The path ends at
    // that field, not at the request, so the list keeps its length and later indexes still equal
    // i.
    if (i % 50 == 49)
      text += R"({"kind":3,"k":["requests",)" + n +
              R"(,"response"]})"
              "\n";
  }
  return text;
}

// Counts the text alone, without the extra byte per line that the builders add for a newline. The
// reported throughput is therefore based on slightly fewer bytes than the nominal mix size.
int64_t BytesOf(const std::vector<std::string>& lines) {
  int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size());
  return bytes;
}

void BM_CopilotProject(benchmark::State& state) {
  // Fetched before the timer is made, so building the mix is not charged to the projection.
  const auto& lines = CopilotLines();
  const auto& projector = drav::CopilotTranscriptEvents::Instance();
  drav::bench::LoopTimer timer(state, "Copilot projection");
  for (auto _ : state) {
    // A new context for every pass: the lines repeat from the first one, and state left from an
    // earlier pass would make the second do different work.
    auto context = projector.CreateContext(std::string("ab12cd34"), std::nullopt);
    size_t produced = 0;
    int32_t number = 0;
    for (const std::string& line : lines) {
      // The context is passed along from line to line, so the order of the lines matters.
      // Numbering starts at 0 here, while ProjectAll() gives its first line the number 1.
      produced += projector.Project(line, number++, drav::json::DateTimeOffset{}, *context)->events().size();
    }
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_CopilotProject)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BoostJsonParseCopilotLines(benchmark::State& state) {
  const auto& lines = CopilotLines();
  drav::bench::LoopTimer timer(state, "Boost.JSON parse of the Copilot lines");
  for (auto _ : state) {
    // Each parsed value is dropped before the next line is read, so the cost of freeing the tree
    // is part of the baseline. boost::json::parse throws on malformed text, so every generated
    // line has to be valid JSON.
    for (const std::string& line : lines) benchmark::DoNotOptimize(boost::json::parse(line));
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_BoostJsonParseCopilotLines)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ChatLogReplay(benchmark::State& state) {
  const std::string& text = ChatLog();
  drav::bench::LoopTimer timer(state, "chat log replay");
  // Replay takes the whole log in one call, since later rows change what earlier ones set up;
  // splitting the text into rows is thus part of its measured time.
  for (auto _ : state) benchmark::DoNotOptimize(drav::VsCodeChatSessionLog::Replay(text, "ab12cd34"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ChatLogReplay)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BoostJsonParseChatLog(benchmark::State& state) {
  const std::string& text = ChatLog();
  drav::bench::LoopTimer timer(state, "Boost.JSON parse of the chat log");
  for (auto _ : state) {
    // Walks the rows in place through string views, without copying them. The newline at the end
    // of the text means find() succeeds for the last row too; start then equals text.size() and
    // the loop ends without parsing an empty piece.
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      benchmark::DoNotOptimize(boost::json::parse(std::string_view(text).substr(start, end - start)));
      start = end + 1;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BoostJsonParseChatLog)->Unit(benchmark::kMillisecond)->Iterations(2);

// Lines of `mix(turn)` repeated until the mix holds `bytes`.
template <class Mix>
std::vector<std::string> Repeated(size_t bytes, Mix mix) {
  // The mix is called with the turn number as decimal text, "0" first, and returns that turn's
  // lines. The builders splice this text into ids, and some turn it back into a number with
  // std::stoll.
  std::vector<std::string> lines;
  size_t total = 0;
  // As total is checked once per turn, the result holds whole turns and may pass the requested
  // size by up to one turn. A mix that returned no lines would keep this loop running for good.
  for (uint64_t turn = 0; total < bytes; ++turn) {
    // The returned vector lives until the inner loop ends, which is what lets its strings be moved
    // out instead of copied.
    for (std::string& line : mix(std::to_string(turn))) {
      // The length has to be read before the move, which leaves the string in an unspecified
      // state.
      total += line.size() + 1;
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

const std::vector<std::string>& GrokLines() {
  // The initialiser of a static runs once, on the first call; the projection, the parse and
  // QuietGrokLines() share the result.
  static const std::vector<std::string> lines = Repeated(kVendorMixBytes, [](const std::string& t) {
    // Common to the six lines of a turn except for the '%', which stands where each line puts its
    // own letter. The text starts with a comma, because it follows the update inside params.
    const std::string meta = R"(,"_meta":{"eventId":"e)" + t + R"(-%","promptId":"p)" + t +
                             R"(","totalTokens":1200,"agentTimestampMs":1767000000000})";
    // Builds one notification line. The update must be a complete JSON object; the two braces at
    // the end close params and the line itself.
    const auto line = [&](const std::string& method, const std::string& update, char n) {
      std::string m = meta;
      // The search covers the metadata alone, before the update is joined to it, so a '%' in an
      // update could not be hit. For turn 7 and letter 'c' the event id becomes "e7-c".
      m[m.find('%')] = n;
      return R"({"method":")" + method + R"(","params":{"sessionId":"s","update":)" + update + m + "}}";
    };
    const std::string output(1500, 'o');
    // One turn in the order a session would show it. The call and its result share the id "c" plus
    // the turn, and the closing turn_completed line repeats the promptId of the metadata as its
    // prompt_id. QuietGrokLines() picks that last line out by its name.
    return std::vector<std::string>{
        line("session/update",
             R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"Rename parse_args, step )" + t +
                 R"("}})",
             'a'),
        line("session/update",
             R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":")" + std::string(600, 'r') +
                 R"("}})",
             'b'),
        line("session/update",
             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"I'll look first."}})", 'c'),
        line(
            "session/update",
            R"({"sessionUpdate":"tool_call","toolCallId":"c)" + t +
                R"(","title":"grep","kind":"search","rawInput":{"pattern":"parse_args","path":"src"},"_meta":{"x.ai/tool":{"name":"grep","kind":"search"}}})",
            'd'),
        line("session/update",
             R"({"sessionUpdate":"tool_call_update","toolCallId":"c)" + t +
                 R"(","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" + output +
                 R"("}}]})",
             'e'),
        line(
            "_x.ai/session/update",
            R"({"sessionUpdate":"turn_completed","prompt_id":"p)" + t +
                R"(","usage":{"modelUsage":{"grok-4":{"inputTokens":12000,"cachedReadTokens":9000,"outputTokens":450,"reasoningTokens":256}}}})",
            'f'),
    };
  });
  return lines;
}

const std::vector<std::string>& GeminiLines() {
  static const std::vector<std::string> lines = Repeated(kVendorMixBytes, [](const std::string& t) {
    // Gives a 36-character id in UUID form: the 24-character prefix plus the turn padded with
    // zeros to 12 digits. Turn 37 becomes ten zeros and "37". The std::min keeps the unsigned
    // subtraction from wrapping, and substr keeps the tail at 12 characters, should the number
    // ever have more digits.
    const std::string id =
        "5b1c7f3e-2a4d-4e6f-8a9b-" + std::string(12 - std::min<size_t>(12, t.size()), '0') + t.substr(0, 12);
    const std::string output(1500, 'o');
    // Two lines per turn: the second holds the thoughts, the token counts and the tool call
    // together with its result, so nearly all the bytes of a turn sit in one line.
    return std::vector<std::string>{
        R"({"id":"u)" + t +
            R"(","timestamp":"2026-12-19T10:00:00.000Z","type":"user","content":[{"text":"Rename parse_args, step )" +
            t + R"("}]})",
        R"({"id":")" + id +
            R"(","timestamp":"2026-12-19T10:00:05.000Z","type":"gemini","content":"I'll look first.","thoughts":[{"subject":"Plan","description":")" +
            std::string(600, 'r') +
            R"("}],"model":"gemini-2.5-pro","tokens":{"input":12000,"cached":9000,"output":450,"thoughts":256,"tool":12},"toolCalls":[{"id":"c)" +
            t +
            R"(","name":"grep_search","args":{"pattern":"parse_args"},"status":"success","displayName":"Search","result":[{"functionResponse":{"id":"c","name":"grep_search","response":{"output":")" +
            output + R"("}}}]}]})",
    };
  });
  return lines;
}

const std::vector<std::string>& GrokBotLines() {
  static const std::vector<std::string> lines = Repeated(kVendorMixBytes, [](const std::string& t) {
    // An unfinished object, up to and including a comma. The four records of a turn share its seq
    // and differ in the letter that replaces the '%' in the id.
    const std::string head = R"({"id":"e)" + t + R"(-%","seq":)" + t + R"(,"timestampMs":1797638400000,)";
    // The rest must be one or more members without the brace that closes the record; the agentId
    // member and that brace are added here. Turn 7 with letter 'a' starts with "id":"e7-a".
    const auto line = [&](char n, const std::string& rest) {
      std::string h = head;
      h[h.find('%')] = n;
      return h + rest + R"(,"agentId":"chat-1"})";
    };
    // The user's message plus three kinds of sent message: plain text, a widget with the answer
    // already given, and a permission request already allowed. Just the text record is long, so
    // this mix has many more lines per megabyte than the Grok one.
    return std::vector<std::string>{
        line('a', R"("kind":"message","role":"user","content":"Plan my week, step )" + t + "\""),
        line('b', R"("kind":"send-message","message":{"type":"text","content":")" + std::string(800, 'x') + "\"}"),
        line(
            'c',
            R"("kind":"send-message","respondedValue":"Blue","message":{"type":"widget","widget":{"prompt":"Which colour?","options":[{"label":"Red"},{"label":"Blue"}]}})"),
        line(
            'd',
            R"("kind":"send-message","message":{"type":"local-tool-permission","ask":{"action":"read","target":"~/notes.txt","status":"allowed"}})"),
    };
  });
  return lines;
}

void ProjectAll(benchmark::State& state, const drav::ITranscriptProjection& projector,
                const std::vector<std::string>& lines, const char* name) {
  // The lines come in as an argument, so they are built before this timer starts. The name must
  // equal the first label of the matching PeerRatio.
  drav::bench::LoopTimer timer(state, name);
  for (auto _ : state) {
    // One context serves all the lines of a pass and none of the next, so each pass starts from
    // the same state.
    auto context = projector.CreateContext(std::string("ab12cd34"), std::nullopt);
    size_t produced = 0;
    int32_t number = 0;
    for (const std::string& line : lines) {
      // The pre-increment gives the first line the number 1. Counting the events uses every
      // result, so the calls cannot be optimised away.
      produced += projector.Project(line, ++number, drav::json::DateTimeOffset{}, *context)->events().size();
    }
    benchmark::DoNotOptimize(produced);
    // Assigned, not added to, so the figure shown is the event count of one pass however many
    // passes are run. A sudden drop to few events would show that a projector no longer recognises
    // the mix.
    state.counters["events"] = static_cast<double>(produced);
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}

void ParseAll(benchmark::State& state, const std::vector<std::string>& lines, const char* name) {
  // The baseline for every mix that goes through ProjectAll(): the same strings in the same order,
  // each parsed once into a tree that is then discarded.
  drav::bench::LoopTimer timer(state, name);
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(boost::json::parse(line));
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}

void BM_GrokProject(benchmark::State& state) {
  // GrokLines() is evaluated before ProjectAll() is entered. Whichever Grok benchmark runs first
  // builds the mix, and the build falls outside its timer.
  ProjectAll(state, drav::GrokTranscriptEvents::Instance(), GrokLines(), "Grok projection");
}
// The pass count is fixed at two here and for the other large mixes, so the library does not
// search for a count of its own.
BENCHMARK(BM_GrokProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParseGrokLines(benchmark::State& state) {
  ParseAll(state, GrokLines(), "Boost.JSON parse of the Grok lines");
}
BENCHMARK(BM_BoostJsonParseGrokLines)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_GeminiProject(benchmark::State& state) {
  ProjectAll(state, drav::GeminiTranscriptEvents::Instance(), GeminiLines(), "Gemini projection");
}
BENCHMARK(BM_GeminiProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParseGeminiLines(benchmark::State& state) {
  ParseAll(state, GeminiLines(), "Boost.JSON parse of the Gemini lines");
}
BENCHMARK(BM_BoostJsonParseGeminiLines)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_GrokBotProject(benchmark::State& state) {
  ProjectAll(state, drav::GrokBotTranscriptEvents::Instance(), GrokBotLines(), "Grok Bot projection");
}
BENCHMARK(BM_GrokBotProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParseGrokBotLines(benchmark::State& state) {
  ParseAll(state, GrokBotLines(), "Boost.JSON parse of the Grok Bot lines");
}
BENCHMARK(BM_BoostJsonParseGrokBotLines)->Unit(benchmark::kMillisecond)->Iterations(2);

// Per turn: the user's message, the assistant's message with its
// reasoning, text, a settled shell call with its output and the step's
// tokens, and a flat user message.
const std::vector<std::string>& OpenCodeLines() {
  static const std::vector<std::string> lines = Repeated(kOpenCodePiBytes, [](const std::string& t) {
    // Each turn is 1,000 later than the one before: turn 3 gives 1767000003000. The user's message
    // and the assistant's start and end within a turn all use this one value.
    const std::string created = std::to_string(1767000000000 + std::stoll(t) * 1000);
    const std::string output(1500, 'o');
    // The first two lines are of the info-and-parts form, the third is the flat form with its text
    // at the top level. Only the first two name the session "ses_1", which
    // BM_OpenCodeLineSignalRead passes to its reader.
    return std::vector<std::string>{
        R"({"info":{"id":"msg_u)" + t + R"(","sessionID":"ses_1","role":"user","time":{"created":)" + created +
            R"(}},"parts":[{"type":"text","id":"prt_u)" + t + R"(","text":"Rename parse_args to parse_cli, step )" + t +
            R"("}]})",
        R"({"info":{"id":"msg_a)" + t + R"(","sessionID":"ses_1","role":"assistant","time":{"created":)" + created +
            R"(,"completed":)" + created +
            R"(},"modelID":"gpt-5","providerID":"openai","tokens":{"input":12000,"output":450,"reasoning":256,"cache":{"read":9000,"write":100}}},"parts":[{"type":"reasoning","id":"prt_r)" +
            t + R"(","text":")" + std::string(600, 'r') + R"("},{"type":"text","id":"prt_t)" + t +
            R"(","text":"I'll look first."},{"type":"tool","id":"prt_b)" + t + R"(","callID":"call_)" + t +
            R"(","tool":"bash","state":{"status":"completed","input":{"command":"rg -n parse_args src"},"output":")" +
            output + R"(","title":"rg -n parse_args src"}},{"type":"step-finish","id":"prt_s)" + t + R"("}]})",
        R"({"type":"user","id":"msg_v)" + t + R"(","text":"Now run the tests, step )" + t + R"(","time":{"created":)" +
            created + "}}",
    };
  });
  return lines;
}

// Per turn, each entry below the one before: the user's message, the
// assistant's thinking, text and tool call with usage, and the tool's
// result.
const std::vector<std::string>& PiLines() {
  static const std::vector<std::string> lines = Repeated(kOpenCodePiBytes, [](const std::string& t) {
    // Begins with a comma, as it is placed right after the closing quote of parentId.
    const std::string stamp = R"(,"timestamp":"2026-01-02T10:00:00.000Z")";
    const std::string output(1500, 'o');
    // The parent ids make one unbroken chain: u5 is below r4, a5 below u5 and r5 below a5. Turn 0
    // names the parent "r-1", an id that no entry in the mix has.
    return std::vector<std::string>{
        R"({"type":"message","id":"u)" + t + R"(","parentId":"r)" + std::to_string(std::stoll(t) - 1) + "\"" + stamp +
            R"(,"message":{"role":"user","content":"Rename parse_args to parse_cli, step )" + t + R"("}})",
        R"({"type":"message","id":"a)" + t + R"(","parentId":"u)" + t + "\"" + stamp +
            R"(,"message":{"role":"assistant","content":[{"type":"thinking","thinking":")" + std::string(600, 'r') +
            R"("},{"type":"text","text":"I'll look first."},{"type":"toolCall","id":"tc)" + t +
            R"(","name":"bash","arguments":{"command":"rg -n parse_args src"}}],"model":"gpt-5","provider":"openai","stopReason":"toolUse","usage":{"input":12000,"output":450,"cacheRead":9000,"cacheWrite":100,"cost":{"total":0.25}}}})",
        R"({"type":"message","id":"r)" + t + R"(","parentId":"a)" + t + "\"" + stamp +
            R"(,"message":{"role":"toolResult","toolCallId":"tc)" + t +
            R"(","toolName":"bash","isError":false,"content":[{"type":"text","text":")" + output + R"("}]}})",
    };
  });
  return lines;
}

void BM_OpenCodeProject(benchmark::State& state) {
  // The OpenCode mix is shared by four benchmarks: this one, its parse, the line-signal read and
  // the substring search. A change to it moves all four figures.
  ProjectAll(state, drav::OpenCodeTranscriptEvents::Instance(), OpenCodeLines(), "OpenCode projection");
}
BENCHMARK(BM_OpenCodeProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParseOpenCodeLines(benchmark::State& state) {
  ParseAll(state, OpenCodeLines(), "Boost.JSON parse of the OpenCode lines");
}
BENCHMARK(BM_BoostJsonParseOpenCodeLines)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PiProject(benchmark::State& state) {
  ProjectAll(state, drav::PiTranscriptEvents::Instance(), PiLines(), "Pi projection");
}
BENCHMARK(BM_PiProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParsePiLines(benchmark::State& state) {
  ParseAll(state, PiLines(), "Boost.JSON parse of the Pi lines");
}
BENCHMARK(BM_BoostJsonParsePiLines)->Unit(benchmark::kMillisecond)->Iterations(2);

// Per turn: the user's request, a planner step with its thinking, text and
// a command call, the command's step with its output, and the turn's usage
// row.
const std::vector<std::string>& AntigravityLines() {
  static const std::vector<std::string> lines = Repeated(kStepMixBytes, [](const std::string& t) {
    const int64_t turn = std::stoll(t);
    // Three numbered steps per turn make the index run without gaps: turn 2 gets 6, 7 and 8, turn
    // 3 starts at 9. A fourth step in the turn would need the factor 3 raised to 4, or its index
    // would be used again by the next turn.
    const auto step = [&](int k) { return std::to_string(turn * 3 + k); };
    const std::string at = R"(,"created_at":"2026-12-20T08:00:00Z")";
    // The usage row stands outside that numbering: it has no step_index and carries the turn as
    // gen_row. In the command's output, the \n before "Command exited" is a JSON escape, since the
    // literal is raw, so the record stays on one line.
    return std::vector<std::string>{
        R"({"type":"USER_INPUT","step_index":)" + step(0) + at +
            R"(,"content":"<USER_REQUEST>Rename parse_args to parse_cli, step )" + t + R"(</USER_REQUEST>"})",
        R"({"type":"PLANNER_RESPONSE","step_index":)" + step(1) + at + R"(,"thinking":")" + std::string(600, 'r') +
            R"(","content":"I'll look first.","tool_calls":[{"name":"run_command","args":{"CommandLine":"rg -n parse_args src","Cwd":"/home/dev/project"}}]})",
        R"({"type":"RUN_COMMAND","step_index":)" + step(2) + at + R"(,"content":")" + std::string(1500, 'o') +
            R"(\nCommand exited with code 0."})",
        R"({"type":"USAGE","gen_row":)" + t +
            R"(,"model":"gemini-3-pro","input_tokens":12000,"output_tokens":450,"reasoning_tokens":256})",
    };
  });
  return lines;
}

// Per turn: the user's query with its time stamp, the assistant's text and
// shell call, the call's result, and the assistant's closing text.
const std::vector<std::string>& CursorLines() {
  static const std::vector<std::string> lines = Repeated(kStepMixBytes, [](const std::string& t) {
    // The tool result comes back under the role "user" and is tied to the call by the id "t" plus
    // the turn. The line breaks around the time stamp and the query are JSON escapes inside raw
    // literals, not real newlines. The time stamp is the same in every turn.
    return std::vector<std::string>{
        R"({"role":"user","message":{"content":[{"type":"text","text":"<timestamp>Tuesday, Dec 15, 2026, 9:05 PM (UTC+1)</timestamp>\n\n<user_query>\nRename parse_args to parse_cli, step )" +
            t + R"(\n</user_query>"}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"text","text":")" + std::string(600, 'r') +
            R"("},{"type":"tool_use","id":"t)" + t +
            R"(","name":"Shell","input":{"command":"rg -n parse_args src","working_directory":"/home/dev/project"}}]}})",
        R"({"role":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t)" + t +
            R"(","content":[{"type":"text","text":")" + std::string(1500, 'o') + R"("}]}]}})",
        R"({"role":"assistant","message":{"content":[{"type":"text","text":"Renamed in three files."}]}})",
    };
  });
  return lines;
}

// Per turn: the prompt, the assistant's text and file read with its usage,
// the tool's results, and the turn's usage backfill.
const std::vector<std::string>& KiroLines() {
  static const std::vector<std::string> lines = Repeated(kStepMixBytes, [](const std::string& t) {
    // Two ids link the records of a turn: "c" plus the turn joins the file read to its result, and
    // "m" plus the turn joins the backfill to the assistant's message. That message already
    // carries usage with the same credits, so the projector meets the figure twice for one
    // message.
    return std::vector<std::string>{
        R"({"kind":"Prompt","data":{"message_id":"p)" + t +
            R"(","meta":{"timestamp":1767000000},"content":[{"kind":"text","data":"Rename parse_args to parse_cli, step )" +
            t + R"("}]}})",
        R"({"kind":"AssistantMessage","data":{"message_id":"m)" + t + R"(","content":[{"kind":"text","data":")" +
            std::string(600, 'r') + R"("},{"kind":"toolUse","data":{"toolUseId":"c)" + t +
            R"(","name":"fs_read","input":{"path":"src/cli.rs","mode":"Line"}}}],"_drav_usage":{"credits":0.8,"input_token_count":12000,"output_token_count":450,"model":"claude-sonnet-4"}}})",
        R"({"kind":"ToolResults","data":{"content":[{"kind":"toolResult","data":{"toolUseId":"c)" + t +
            R"(","status":"success","content":[{"kind":"text","data":")" + std::string(1500, 'o') + R"("}]}}]}})",
        R"({"kind":"KiroUsageBackfilled","data":{"message_id":"m)" + t +
            R"(","credits":0.8,"context_usage_percentage":12.5}})",
    };
  });
  return lines;
}

void BM_AntigravityProject(benchmark::State& state) {
  ProjectAll(state, drav::AntigravityTranscriptEvents::Instance(), AntigravityLines(), "Antigravity projection");
}
BENCHMARK(BM_AntigravityProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParseAntigravityLines(benchmark::State& state) {
  ParseAll(state, AntigravityLines(), "Boost.JSON parse of the Antigravity lines");
}
BENCHMARK(BM_BoostJsonParseAntigravityLines)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CursorProject(benchmark::State& state) {
  ProjectAll(state, drav::CursorTranscriptEvents::Instance(), CursorLines(), "Cursor projection");
}
BENCHMARK(BM_CursorProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParseCursorLines(benchmark::State& state) {
  ParseAll(state, CursorLines(), "Boost.JSON parse of the Cursor lines");
}
BENCHMARK(BM_BoostJsonParseCursorLines)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_KiroProject(benchmark::State& state) {
  ProjectAll(state, drav::KiroTranscriptEvents::Instance(), KiroLines(), "Kiro projection");
}
BENCHMARK(BM_KiroProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParseKiroLines(benchmark::State& state) {
  ParseAll(state, KiroLines(), "Boost.JSON parse of the Kiro lines");
}
BENCHMARK(BM_BoostJsonParseKiroLines)->Unit(benchmark::kMillisecond)->Iterations(2);

// Per turn, each record one stream's: the run's prompt, the model's usage,
// its reasoning summary and text, a shell call, the call's result and the
// run's end.
const std::vector<std::string>& MuseLines() {
  static const std::vector<std::string> lines = Repeated(kStepMixBytes, [](const std::string& t) {
    const int64_t turn = std::stoll(t);
    // Wraps an event, which must be a complete JSON object, in the record all seven lines share.
    // The k part goes into the id, the time and the sequence: turn 2 with k = 4 has the id "r2-4"
    // and the sequence 24. k has to stay below 10, or a record would get the sequence of one in
    // the next turn.
    const auto record = [&](int k, const std::string& event) {
      return R"({"record_type":"event","id":"r)" + t + "-" + std::to_string(k) +
             R"(","stream":{"id":"st"},"recorded_at":)" + std::to_string(1767000000000000 + turn * 10 + k) +
             R"(,"sequence":)" + std::to_string(turn * 10 + k) +
             R"(,"payload_type":"runtime.session","payload":{"kind":"run","run_id":"run)" + t +
             R"(","task_id":"task-1","event":)" + event + "}}";
    };
    // Uses k from 0 to 6, so the sequence rises through the whole mix and skips the last three
    // numbers of each ten. The call and its result share the id "c" plus the turn, and the run id
    // is the same in all seven records.
    return std::vector<std::string>{
        record(0, R"({"kind":"started","prompt":"Rename parse_args to parse_cli, step )" + t + R"("})"),
        record(
            1,
            R"({"kind":"model_completed","model":"muse-large","usage":{"input_tokens":12000,"cached_tokens":9000,"output_tokens":450,"reasoning_tokens":256}})"),
        record(2, R"({"kind":"reasoning_summary_committed","text":")" + std::string(600, 'r') + R"("})"),
        record(3, R"({"kind":"assistant_message_committed","text":"I'll look first."})"),
        record(4, R"({"kind":"assistant_tool_calls_committed","tool_calls":[{"call_id":"c)" + t +
                      R"(","name":"bash","args":{"command":"rg -n parse_args src"}}]})"),
        record(5, R"({"kind":"tool_result_batch_committed","results":[{"tool_call_id":"c)" + t + R"(","text":")" +
                      std::string(1500, 'o') + R"("}]})"),
        record(6, R"({"kind":"terminal","terminal":"completed"})"),
    };
  });
  return lines;
}

// Per turn: the user's message, the assistant's commentary and its answer.
const std::vector<std::string>& MuseAssistantLines() {
  static const std::vector<std::string> lines = Repeated(kStepMixBytes, [](const std::string& t) {
    // Contains the brace that ends the record, so it has to come last in each line. The three
    // lines of a turn have the same time; seq 0, 1 and 2 is what tells their order.
    const std::string at = R"(,"occurred_at_ms":)" + std::to_string(1767000000000 + std::stoll(t) * 1000) + "}";
    return std::vector<std::string>{
        R"({"turn_id":"t)" + t + R"(","seq":0,"role":"user","content":"Plan my week, step )" + t + "\"" + at,
        R"({"turn_id":"t)" + t + R"(","seq":1,"role":"commentary","content":")" + std::string(600, 'r') + "\"" + at,
        R"({"turn_id":"t)" + t + R"(","seq":2,"role":"assistant","content":")" + std::string(1500, 'a') + "\"" + at,
    };
  });
  return lines;
}

// Per turn: the user's message, the reasoning, the assistant's text with a
// shell call, the shell's effect with its output, and the tool message with
// the usage stamp.
const std::vector<std::string>& VibeLines() {
  static const std::vector<std::string> lines = Repeated(kStepMixBytes, [](const std::string& t) {
    // Unlike the suffix in MuseAssistantLines() this one leaves the record open, so that the
    // assistant's line can put tool_calls after it; the other users add the brace themselves. The
    // ".5" makes the time a fractional number, so it cannot be read as an integer.
    const std::string at = R"(,"createdAt":)" + std::to_string(1767000000000 + std::stoll(t) * 1000) + ".5";
    // The shell call's arguments are a JSON string holding JSON, while the effect repeats the
    // command as an object. The tool message answers the call through the id "c" plus the turn.
    // Its cumulative input count grows by 12,000 a turn: 12,000 in turn 0 and 36,000 in turn 2.
    return std::vector<std::string>{
        R"({"id":"u)" + t + R"(","type":"message","role":"user","content":"Rename parse_args to parse_cli, step )" + t +
            "\"" + at + "}",
        R"({"id":"g)" + t + R"(","type":"reasoning","content":")" + std::string(600, 'r') + "\"" + at + "}",
        R"({"id":"a)" + t +
            R"(","type":"message","role":"assistant","content":[{"type":"text","text":"I'll look first."}])" + at +
            R"(,"tool_calls":[{"id":"c)" + t +
            R"(","function":{"name":"bash","arguments":"{\"command\":\"rg -n parse_args src\"}"}}]})",
        R"({"id":"e)" + t +
            R"(","type":"effect","detail":{"toolName":"bash","kind":"shell","input":{"command":"rg -n parse_args src"}},"state":{"status":"completed","output":{"structured_content":{"stdout":")" +
            std::string(1500, 'o') + R"(","stderr":""}}}})",
        R"({"id":"m)" + t + R"(","type":"message","role":"tool","tool_call_id":"c)" + t +
            R"(","content":"3 matches","dravUsage":{"inputTokens":12000,"outputTokens":450,"cachedInputTokens":9000,"cumulative":{"inputTokens":)" +
            std::to_string(12000 * (std::stoll(t) + 1)) + R"(,"outputTokens":450,"cachedInputTokens":9000}}})",
    };
  });
  return lines;
}

void BM_MuseProject(benchmark::State& state) {
  ProjectAll(state, drav::MuseTranscriptEvents::Instance(), MuseLines(), "Muse projection");
}
BENCHMARK(BM_MuseProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParseMuseLines(benchmark::State& state) {
  ParseAll(state, MuseLines(), "Boost.JSON parse of the Muse lines");
}
BENCHMARK(BM_BoostJsonParseMuseLines)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_MuseAssistantProject(benchmark::State& state) {
  // This mix has no tool calls and no usage, just three text records per turn, so long strings
  // dominate both this row and its parse.
  ProjectAll(state, drav::MuseAssistantTranscriptEvents::Instance(), MuseAssistantLines(), "Muse Assistant projection");
}
BENCHMARK(BM_MuseAssistantProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParseMuseAssistantLines(benchmark::State& state) {
  ParseAll(state, MuseAssistantLines(), "Boost.JSON parse of the Muse Assistant lines");
}
BENCHMARK(BM_BoostJsonParseMuseAssistantLines)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_VibeProject(benchmark::State& state) {
  ProjectAll(state, drav::MistralVibeTranscriptEvents::Instance(), VibeLines(), "Mistral Vibe projection");
}
BENCHMARK(BM_VibeProject)->Unit(benchmark::kMillisecond)->Iterations(2);
void BM_BoostJsonParseVibeLines(benchmark::State& state) {
  ParseAll(state, VibeLines(), "Boost.JSON parse of the Vibe lines");
}
BENCHMARK(BM_BoostJsonParseVibeLines)->Unit(benchmark::kMillisecond)->Iterations(2);

// The OpenCode mix names no title, so every line is a miss.
void BM_OpenCodeLineSignalRead(benchmark::State& state) {
  // Borrows the mix of the projection benchmarks. The quoted key "session_title", which the
  // baseline looks for, does not occur in it, although the shell call's state does have a field
  // named "title".
  const auto& lines = OpenCodeLines();
  const auto& reader = drav::OpenCodeLineSignals::Instance();
  // Made once, outside the loop, so that no pass pays for creating the string.
  const std::optional<std::string> session("ses_1");
  drav::bench::LoopTimer timer(state, "OpenCode line-signal read");
  for (auto _ : state) {
    size_t titles = 0;
    // has_value() adds 0 or 1 for each line. The sum is there to keep the reads alive, not to be
    // checked.
    for (const std::string& line : lines) titles += reader.Read(line, session, std::nullopt)->title.has_value();
    benchmark::DoNotOptimize(titles);
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_OpenCodeLineSignalRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SubstringSearchOpenCodeLines(benchmark::State& state) {
  const auto& lines = OpenCodeLines();
  drav::bench::LoopTimer timer(state, "substring search of the OpenCode lines");
  for (auto _ : state) {
    size_t found = 0;
    // The baseline for the read above: one find per line that runs to the end of the text, as the
    // key is absent. The quotes belong to the pattern, so a plain "title" field is no hit.
    for (const std::string& line : lines) found += line.find("\"session_title\"") != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_SubstringSearchOpenCodeLines)->Unit(benchmark::kMillisecond)->Iterations(5);

// The Grok mix without its usage lines: nothing announces a subagent.
const std::vector<std::string>& QuietGrokLines() {
  // Built from the complete Grok mix, so the first call builds that one as well. The kept lines
  // are copies, and both vectors stay in memory until the program ends.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> quiet;
    for (const std::string& line : GrokLines()) {
      // Drops one line in six, the turn_completed one. What remains is slightly under the 50 MB of
      // the full mix, which does not skew the throughput, because both benchmarks take their byte
      // count from the filtered lines.
      if (line.find("turn_completed") == std::string::npos) quiet.push_back(line);
    }
    return quiet;
  }();
  return lines;
}

void BM_GrokSubagentRead(benchmark::State& state) {
  const auto& lines = QuietGrokLines();
  drav::bench::LoopTimer timer(state, "Grok subagent read");
  // The reader gets all the lines in one call rather than line by line, and the size of its result
  // is what keeps that call from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(drav::GrokSubagents::Read(lines).size());
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_GrokSubagentRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SubstringSearchGrokLines(benchmark::State& state) {
  const auto& lines = QuietGrokLines();
  drav::bench::LoopTimer timer(state, "substring search of the Grok lines");
  for (auto _ : state) {
    size_t found = 0;
    // The lines do contain names such as agent_message_chunk, but "subagent_" is in none of them,
    // so each search runs through its whole line.
    for (const std::string& line : lines) found += line.find("subagent_") != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * BytesOf(lines));
}
BENCHMARK(BM_SubstringSearchGrokLines)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same projections over the repository's recorded sample lines of each
// vendor (tools/bench/sample_lines.h), against the parse of those lines:
// a pair of rows per vendor, registered from this table.
struct SampleRow {
  std::string vendor;
  std::string label;
  // A reference, so the projector has to outlive the benchmarks that use the row; the table binds
  // it to what each Instance() returns.
  const drav::ITranscriptProjection& projector;
};

// The constant exists for its initialiser, which runs during the static initialisation of this
// file, the same phase in which the BENCHMARK macros register theirs. Its value is not read here.
const bool kSampleRowsRegistered = [] {
  // Static, because the registered lambdas hold references to these rows and run long after this
  // initialiser has returned. To add a vendor, a new row is enough: both of its benchmarks and
  // their pairing follow from it.
  static const std::vector<SampleRow> rows = {
      {"gemini", "Gemini", drav::GeminiTranscriptEvents::Instance()},
      {"pi", "Pi", drav::PiTranscriptEvents::Instance()},
      {"opencode", "OpenCode", drav::OpenCodeTranscriptEvents::Instance()},
      {"antigravity", "Antigravity", drav::AntigravityTranscriptEvents::Instance()},
      {"copilot", "Copilot", drav::CopilotTranscriptEvents::Instance()},
      {"cursor", "Cursor", drav::CursorTranscriptEvents::Instance()},
      {"kiro", "Kiro", drav::KiroTranscriptEvents::Instance()},
  };
  // Names outlive the run: the figures are printed at exit.
  static std::vector<std::pair<std::string, std::string>> names;
  // Needed for correctness, not for speed. The lambdas below keep references into this vector, and
  // with room for all rows no later emplace_back can move the earlier elements and leave those
  // references dangling.
  names.reserve(rows.size());
  for (const SampleRow& row : rows) {
    // For the label "Pi" this gives "Pi projection of the samples" and "Boost.JSON parse of the Pi
    // samples".
    names.emplace_back(row.label + " projection of the samples", "Boost.JSON parse of the " + row.label + " samples");
    // The two names are references to the strings in the vector, not copies, so capturing them by
    // reference below ties the lambdas to the static storage and not to this loop round.
    const auto& [ours, peer] = names.back();
    // Does for a table row what the PeerRatio constants above do for the fixed mixes. It must get
    // the same strings that the two benchmarks later report under.
    drav::bench::PeerFigures::Instance().Pair(ours, peer);
    benchmark::RegisterBenchmark(("BM_" + row.label + "ProjectSamples").c_str(),
                                 [&row, &ours](benchmark::State& state) {
                                   // The samples are read when the benchmark runs, not when it is
                                   // registered, so starting the program reads no files. The read
                                   // also comes before the benchmark state is handed on, which
                                   // keeps it out of the measured loop.
                                   const drav::bench::SampleSet samples =
                                       drav::bench::ReadSamples(DRAV_BENCH_SOURCE_DIR, row.vendor);
                                   drav::bench::ProjectSamples(state, row.projector, samples, ours.c_str());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark(("BM_BoostJsonParse" + row.label + "Samples").c_str(),
                                 [&row, &peer](benchmark::State& state) {
                                   // Reads the files again instead of sharing the set with the
                                   // projection row, so either benchmark can be run without the
                                   // other.
                                   const drav::bench::SampleSet samples =
                                       drav::bench::ReadSamples(DRAV_BENCH_SOURCE_DIR, row.vendor);
                                   drav::bench::ParseSamples(state, samples, peer.c_str());
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
  // Any value would do; the lambda has to return something to initialise the constant.
  return true;
}();

}  // namespace
