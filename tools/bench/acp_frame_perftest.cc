// Line dispatch of an ACP conversation: classifying a line and copying its
// id, method and params out, against a DOM parse of the same lines with
// Boost.JSON. Goal: at least as fast, with one pass over each line.
//
// And whole conversations over a real child (cat echoes the lines we write
// into its stdin back to our reader): the Codex app-server connection with
// its notification mapping and forward buffer (drained by a reader) against
// the ACP connection, over notification lines of the same sizes. Goal: the
// Codex side at least 0.8 times the ACP side's throughput. The ACP lines
// carry plain letters (/0) or, as the Codex output delta does, listing lines
// with escaped line feeds (/1): escapes cost every reader a pass that plain
// letters skip.
//
// And a Pi agent's turn as `pi --mode rpc` writes it (streamed message
// updates, the finished message with a tool call, the tool's 64 KiB result),
// read and translated into transcript envelopes, against a DOM parse of the
// same lines with Boost.JSON. Goal: at least 0.8 times Boost.JSON's
// throughput.
//
// And a Muse turn as `muse serve` writes it (the turn's start, streamed
// message items, the finished tool item with its 64 KiB output, the idle
// status, the turn's end), each line parsed once and applied by a ready
// runtime's dispatch, against a DOM parse of the same lines with Boost.JSON.
// Goal: at least 0.8 times Boost.JSON's throughput.

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <sched.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/async/spawn.h"
#include "core/json/element_access.h"
#include "daemon/acp/acp_connection.h"
#include "daemon/acp/acp_frame.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/vendors/antigravity/antigravity_ndjson.h"
#include "daemon/vendors/antigravity/antigravity_step_accumulator.h"
#include "daemon/vendors/codex/codex_app_server_connection.h"
#include "daemon/vendors/codex/codex_forward_buffer.h"
#include "daemon/vendors/codex/codex_notification_mapper.h"
#include "daemon/vendors/muse/muse_msp_hosted_agent_runtime.h"
#include "daemon/vendors/pi/pi_rpc.h"
#include "tests/support/codex_server_request_doubles.h"

namespace {

#if defined(__GLIBC__)
// As in json_contract_perftest: with glibc's default thresholds the heap's
// top is given back to the system after the 64 KiB frame and mapped afresh
// for the next one, so every iteration pays page faults that dwarf the JSON
// work (for both sides, in whichever order they run). Both run with the
// thresholds raised.
[[maybe_unused]] const bool kMallocTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();
#endif

std::vector<std::string> Frames() {
  std::string big_output;
  while (big_output.size() < 64 * 1024) big_output += "drwxr-xr-x  2 user user 4096 Dec 17 05:00 src/module_\\n";
  return {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Let me look at the failing test first."}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"tool_call","toolCallId":"call_7","title":"Run ls -la","kind":"execute","status":"pending","rawInput":{"command":["ls","-la"]}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"tool_call_update","toolCallId":"call_7","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
          big_output + R"("}}]}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"session/request_permission","params":{"sessionId":"sess-1","toolCall":{"toolCallId":"call_8","title":"Edit src/main.cc","kind":"edit"},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}]}})",
      R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn","usage":{"inputTokens":100,"outputTokens":50,"cachedReadTokens":20,"totalTokens":170}}})",
  };
}

void BM_ClassifyAcpFrame(benchmark::State& state) {
  const std::vector<std::string> frames = Frames();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : frames) {
      drav::AcpFrame frame = drav::ClassifyAcpFrame(line);
      benchmark::DoNotOptimize(frame);
      bytes += line.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ClassifyAcpFrame);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::vector<std::string> frames = Frames();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : frames) {
      boost::json::value value = boost::json::parse(line);
      benchmark::DoNotOptimize(value);
      bytes += line.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BoostJsonParse);

namespace asio = boost::asio;

constexpr std::string_view kSentinelMethod = "bench/sentinel";

// The text a command's output delta carries: listing lines, each ended by
// an escaped line feed.
std::string ListingText(size_t size) {
  std::string text;
  while (text.size() < size) text += "drwxr-xr-x  2 user user 4096 Dec 17 05:00 src/module_\\n";
  return text;
}

// One turn of a Codex agent: a message delta, a command that starts, writes
// 64 KiB of output and completes, and the message's completion.
std::vector<std::string> CodexLines() {
  const std::string big_output = ListingText(64 * 1024);
  return {
      R"({"method":"item/agentMessage/delta","params":{"threadId":"th_1","turnId":"t_1","itemId":"msg_1","delta":"Let me look at the failing test first."}})",
      R"({"method":"item/started","params":{"threadId":"th_1","turnId":"t_1","item":{"type":"commandExecution","id":"call_7","command":"/bin/bash -lc 'ls -la'","cwd":"/work/repo","status":"inProgress"},"startedAtMs":1700000000123}})",
      R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th_1","turnId":"t_1","itemId":"call_7","delta":")" +
          big_output + R"("}})",
      R"({"method":"item/completed","params":{"threadId":"th_1","turnId":"t_1","item":{"type":"commandExecution","id":"call_7","command":"/bin/bash -lc 'ls -la'","aggregatedOutput":"total 0","exitCode":0,"status":"completed"},"completedAtMs":1700000001123}})",
      R"({"method":"item/completed","params":{"threadId":"th_1","turnId":"t_1","item":{"type":"agentMessage","id":"msg_1","text":"Let me look at the failing test first."},"completedAtMs":1700000001200}})",
  };
}

// ACP notifications of exactly the sizes of `codex` lines, their text plain
// letters or (`listing`) the listing lines a Codex output delta carries, so
// that both conversations read strings with as many escapes.
std::vector<std::string> AcpLinesLike(const std::vector<std::string>& codex, bool listing) {
  std::vector<std::string> lines;
  for (const std::string& like : codex) {
    const std::string head =
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
    const std::string tail = R"("}}}})";
    const size_t room = like.size() > head.size() + tail.size() ? like.size() - head.size() - tail.size() : 0;
    std::string text = listing ? ListingText(room).substr(0, room) : std::string(room, 'x');
    // An escape cut in two would make the line unreadable.
    if (!text.empty() && text.back() == '\\') text.back() = 'x';
    lines.push_back(head + text + tail);
  }
  return lines;
}

// A cat child whose stdout our connection reads, and a way to push lines
// through it and wait until the connection handled them.
// Given two processors or more, the reader keeps the first and the child
// the second: left to the scheduler, the two sometimes share one and
// sometimes not, and a round's time then says more about where they ran
// than about the connection (rounds of the same side differed by half).
struct EchoChild {
  EchoChild() {
    ::signal(SIGPIPE, SIG_IGN);
    drav::SpawnRequest request{"/bin/cat", {}, drav::ChildEnvironment({}), ""};
    auto started =
        drav::ManagedChildProcess::Start(io.get_executor(), request, drav::SystemClock(), [](std::string_view) {});
    if (!started) std::abort();
    child = std::move(*started);
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    int first = -1, second = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      (first < 0 ? first : second) = cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(second, &one);
    (void)::sched_setaffinity(child->Pid(), sizeof one, &one);
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
    restore = allowed;
  }
  ~EchoChild() {
    if (restore) (void)::sched_setaffinity(0, sizeof *restore, &*restore);
  }
  // Writes `lines` and the sentinel, then runs the loop until `seen` is set.
  void Push(const std::vector<std::string>& lines, bool& seen) {
    seen = false;
    // The coroutine takes what it uses as arguments: a lambda's captures
    // would die with the lambda before the coroutine runs.
    drav::Spawn(io.get_executor(), "echo writer",
                [](drav::ManagedChildProcess& child, const std::vector<std::string>& lines) -> asio::awaitable<void> {
                  for (const std::string& line : lines) (void)co_await child.WriteLineAsync(line);
                  (void)co_await child.WriteLineAsync(R"({"method":"bench/sentinel"})");
                }(*child, lines));
    while (!seen) {
      if (io.run_one() == 0) std::abort();
    }
  }
  asio::io_context io;
  std::shared_ptr<drav::ManagedChildProcess> child;
  // The processors the benchmark was given, to be handed back.
  std::optional<cpu_set_t> restore;
};

size_t BytesOf(const std::vector<std::string>& lines) {
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 1;
  return bytes;
}

// Hears the notifications only.
class Conversation final : public drav::IAcpConversationHandler {
 public:
  std::function<void(const drav::AcpNotification&)> heard;
  void OnNotification(const drav::AcpNotification& notification) override { heard(notification); }
  bool AnswersRequests() const override { return false; }
  asio::awaitable<drav::Result<std::optional<drav::json::JsonElement>>> OnRequestAsync(drav::AcpRequest,
                                                                                       drav::CancelToken) override {
    co_return std::optional<drav::json::JsonElement>();
  }
  void TransportEnded() override {}
};

// state.range(0): 1 when the lines carry the listing text, 0 for letters.
void BM_AcpConnectionNotifications(benchmark::State& state) {
  const std::vector<std::string> lines = AcpLinesLike(CodexLines(), state.range(0) != 0);
  EchoChild echo;
  drav::AcpConnection connection(echo.child, drav::Logger("bench.acp"), false);
  bool seen = false;
  size_t handled = 0;
  auto conversation = std::make_shared<Conversation>();
  conversation->heard = [&](const drav::AcpNotification& notification) {
    if (notification.method == kSentinelMethod) seen = true;
    handled += notification.params ? notification.params->text().size() : 0;
  };
  connection.SetHandler(conversation);
  drav::Spawn(echo.io.get_executor(), "acp connection", connection.RunAsync());
  for (auto _ : state) echo.Push(lines, seen);
  benchmark::DoNotOptimize(handled);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BytesOf(lines)));
  connection.Dispose();
  echo.io.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_AcpConnectionNotifications)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

class BenchModel final : public drav::ICodexModelSource {
 public:
  std::optional<std::string> CurrentModel() const override { return "gpt-5-codex"; }
};

class BenchStall final : public drav::ICodexForwardStallObserver {
 public:
  void OnForwardBufferStalled(std::chrono::nanoseconds) override { std::abort(); }
};

class MapAndForward final : public drav::ICodexNotificationSubscriber {
 public:
  MapAndForward(drav::CodexNotificationMapper& mapper, drav::CodexForwardBuffer& buffer, bool& seen)
      : mapper_(mapper), buffer_(buffer), seen_(seen) {}
  asio::awaitable<void> OnNotificationAsync(drav::AcpNotification notification, drav::CancelToken) override {
    if (notification.method == kSentinelMethod) seen_ = true;
    for (drav::AcpEventEnvelope& envelope : mapper_.Map(std::move(notification))) {
      co_await buffer_.EmitAsync(std::move(envelope));
    }
  }

 private:
  drav::CodexNotificationMapper& mapper_;
  drav::CodexForwardBuffer& buffer_;
  bool& seen_;
};

void BM_CodexConnectionMapperAndBuffer(benchmark::State& state) {
  const std::vector<std::string> lines = CodexLines();
  EchoChild echo;
  BenchModel model;
  BenchStall stall;
  drav::CancelSource owner;
  drav::CodexNotificationMapper mapper(model, drav::Logger("bench.codex"));
  drav::CodexForwardBuffer buffer(echo.io.get_executor(), drav::CodexForwardBuffer::kCapacity,
                                  drav::CodexForwardBuffer::kStallTimeout, drav::SystemClock(), owner.Token(), stall,
                                  nullptr, drav::Logger("bench.codex"));
  bool seen = false;
  MapAndForward subscriber(mapper, buffer, seen);
  drav::CodexAppServerConnection connection(echo.child, drav::Logger("bench.codex"), false,
                                            drav::testing_support::DeclinedCodexRequests());
  connection.Subscribe(subscriber);
  size_t forwarded = 0;
  drav::Spawn(echo.io.get_executor(), "forward reader",
              [](drav::CodexForwardBuffer& buffer, size_t& forwarded) -> asio::awaitable<void> {
                while (auto envelope = co_await buffer.Reader().ReadAsync()) forwarded += envelope->kind.size();
              }(buffer, forwarded));
  drav::Spawn(echo.io.get_executor(), "codex connection", connection.RunAsync());
  for (auto _ : state) echo.Push(lines, seen);
  benchmark::DoNotOptimize(forwarded);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BytesOf(lines)));
  connection.Dispose();
  buffer.Dispose();
  echo.io.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_CodexConnectionMapperAndBuffer)->Unit(benchmark::kMicrosecond);

// The Codex turn's lines classified and mapped without the child and the
// loop: state.range(0) is 1 when the delta's text is read out with the line
// (as the connection reads it), 0 when the mapper reads it out of the
// params, 2 for the classification alone (what the ACP connection does).
void BM_CodexLinesMapped(benchmark::State& state) {
  const std::vector<std::string> lines = CodexLines();
  const bool with_line = state.range(0) == 1;
  const bool map = state.range(0) != 2;
  BenchModel model;
  drav::CodexNotificationMapper mapper(model, drav::Logger("bench.codex"));
  size_t mapped = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      drav::AcpFrame frame =
          drav::ClassifyAcpFrame(line, with_line ? drav::CodexNotificationMapper::kDeltaMember : std::string_view());
      drav::AcpNotification notification;
      notification.method = drav::json::StringOf(*frame.method);
      notification.params = std::move(frame.params);
      notification.params_text = std::move(frame.params_text);
      if (!map) {
        mapped += notification.params->text().size();
        continue;
      }
      for (const drav::AcpEventEnvelope& envelope : mapper.Map(std::move(notification))) mapped += envelope.kind.size();
    }
  }
  benchmark::DoNotOptimize(mapped);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BytesOf(lines)));
}
BENCHMARK(BM_CodexLinesMapped)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// One Pi turn: the text streamed in small deltas, the finished assistant
// message (thinking, text and a bash call), the call's start and its 64 KiB
// result, the turn's end.
std::vector<std::string> PiLines() {
  std::vector<std::string> lines = {R"({"type":"agent_start"})", R"({"type":"turn_start"})"};
  const std::string text = "Let me look at the failing test first, then run the suite again.";
  for (size_t end = 8; end <= text.size(); end += 8) {
    lines.push_back(R"({"type":"message_update","message":{"role":"assistant","content":[{"type":"text","text":")" +
                    text.substr(0, end) +
                    R"("}]},"assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":")" +
                    text.substr(end - 8, 8) + R"("}})");
  }
  lines.push_back(
      R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"thinking","thinking":"The test reads a fixture that moved."},{"type":"text","text":")" +
      text +
      R"("},{"type":"toolCall","id":"call_7","name":"bash","arguments":{"command":"ls -la src/","timeout":120}}],"api":"openai-responses","provider":"openai","model":"gpt-5","usage":{"input":1200,"output":85,"cacheRead":640,"cacheWrite":0,"totalTokens":1925},"stopReason":"toolUse","timestamp":1700000000123}})");
  lines.push_back(
      R"({"type":"tool_execution_start","toolCallId":"call_7","toolName":"bash","args":{"command":"ls -la src/","timeout":120}})");
  lines.push_back(
      R"({"type":"tool_execution_end","toolCallId":"call_7","toolName":"bash","result":{"content":[{"type":"text","text":")" +
      ListingText(64 * 1024) + R"("}]},"isError":false})");
  lines.push_back(R"({"type":"turn_end"})");
  lines.push_back(R"({"type":"agent_end"})");
  return lines;
}

void BM_PiLinesTranslated(benchmark::State& state) {
  const std::vector<std::string> lines = PiLines();
  const std::optional<std::string> fallback_model = "gpt-5";
  size_t envelopes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      std::optional<drav::PiRpcFrame> frame = drav::PiRpc::TryParseLine(line);
      if (!frame) std::abort();
      envelopes += drav::PiRpc::ToEnvelopes(*frame, fallback_model).size();
    }
  }
  benchmark::DoNotOptimize(envelopes);
  state.counters["envelopes"] = static_cast<double>(envelopes) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BytesOf(lines)));
}
BENCHMARK(BM_PiLinesTranslated)->Unit(benchmark::kMicrosecond);

void BM_BoostJsonParsePiLines(benchmark::State& state) {
  const std::vector<std::string> lines = PiLines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      boost::json::value value = boost::json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BytesOf(lines)));
}
BENCHMARK(BM_BoostJsonParsePiLines)->Unit(benchmark::kMicrosecond);

// One Muse turn: its start, the reply streamed as message item updates, the
// tool item started and completed with a 64 KiB listing, the idle status and
// the turn's end.
std::vector<std::string> MuseLines() {
  std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","method":"turn/started","params":{"sessionId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","turnId":"t-1"}})"};
  const std::string text = "Let me look at the failing test first, then run the suite again.";
  for (size_t end = 8; end <= text.size(); end += 8) {
    lines.push_back(
        R"({"jsonrpc":"2.0","method":"item/updated","params":{"sessionId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","turnId":"t-1","item":{"itemId":"i-1","kind":"agentMessage","text":")" +
        text.substr(0, end) + R"("}}})");
  }
  lines.push_back(
      R"({"jsonrpc":"2.0","method":"item/started","params":{"sessionId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","turnId":"t-1","item":{"itemId":"i-2","kind":"commandExecution","command":"ls -la src/","cwd":"/work/tree"}}})");
  lines.push_back(
      R"({"jsonrpc":"2.0","method":"item/completed","params":{"sessionId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","turnId":"t-1","item":{"itemId":"i-2","kind":"commandExecution","command":"ls -la src/","exitCode":0,"output":")" +
      ListingText(64 * 1024) + R"("}}})");
  lines.push_back(
      R"({"jsonrpc":"2.0","method":"session/statusChanged","params":{"sessionId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","status":"idle"}})");
  lines.push_back(
      R"({"jsonrpc":"2.0","method":"turn/completed","params":{"sessionId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","turnId":"t-1","terminal":"completed"}})");
  return lines;
}

class MuseBenchActivity final : public drav::IAcpActivity {
 public:
  void Advance() override {}
  void SetLaunchStage(std::string) override {}
  void ClearLaunchStage() override {}
  void SetTurnInFlight(bool) override {}
};

class MuseBenchRoute final : public drav::IAcpInteractionRoute {
 public:
  boost::asio::awaitable<drav::Result<drav::AcpInteractionDecision>> RequestInteractionAsync(
      drav::AcpInteractionRequest, drav::CancelToken) override {
    co_return drav::Error::Cancelled();
  }
  void NotifyAutoApproval(const drav::AcpAutoApprovalNotice&) override {}
};

class MuseBenchDisposal final : public drav::IMuseRuntimeDisposal {
 public:
  boost::asio::awaitable<void> OnRuntimeDisposedAsync(const drav::MuseMspHostedAgentRuntime&) override { co_return; }
};

// A runtime past its handshake, over a child that takes its lines and writes
// none (its own answers are handed to it as lines).
struct MuseRig {
  MuseRig() {
    ::signal(SIGPIPE, SIG_IGN);
    drav::SpawnRequest request{"/bin/sh", {"-c", "exec cat >/dev/null"}, drav::ChildEnvironment({}), ""};
    request.pipe_stdin = true;
    auto process = drav::StartMuseMspChild(io.get_executor(), request, drav::SystemClock(), drav::Logger("bench"));
    if (!process) std::abort();
    drav::MuseLaunchPlan plan;
    plan.permission_profile = ":ask-me";
    plan.approval_mode = "onRequest";
    plan.minted_session_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    drav::MuseSessionSettings settings{.agent_id = "agent-1", .workspace_root = "/work/tree", .plan = plan};
    runtime = drav::MuseMspHostedAgentRuntime::Start(
        io.get_executor(), std::move(*process), std::move(settings),
        drav::MuseRuntimeParts{drav::MakeShared<MuseBenchRoute>(), drav::MakeShared<MuseBenchActivity>(),
                               drav::MakeShared<MuseBenchDisposal>()},
        drav::SystemClock(), drav::Logger("bench"), std::nullopt);
    io.poll();
    runtime->HandleHostLine(
        R"({"jsonrpc":"2.0","id":1,"result":{"schema":{"version":1},"grantedCapabilities":[],"sandboxAvailability":"available"}})");
    io.poll();
    runtime->HandleHostLine(
        R"({"jsonrpc":"2.0","id":2,"result":{"session":{"sessionId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","path":"/tmp/s.jsonl"}}})");
    io.poll();
    if (!runtime->SessionReady().IsDone() || runtime->SessionReady().IsFaulted()) std::abort();
  }

  boost::asio::io_context io;
  std::shared_ptr<drav::MuseMspHostedAgentRuntime> runtime;
};

void BM_MuseLinesDispatched(benchmark::State& state) {
  static MuseRig rig;
  const std::vector<std::string> lines = MuseLines();
  for (auto _ : state) {
    for (const std::string& line : lines) rig.runtime->HandleHostLine(line);
    rig.io.poll();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BytesOf(lines)));
}
BENCHMARK(BM_MuseLinesDispatched)->Unit(benchmark::kMicrosecond);

void BM_BoostJsonParseMuseLines(benchmark::State& state) {
  const std::vector<std::string> lines = MuseLines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      boost::json::value value = boost::json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BytesOf(lines)));
}
BENCHMARK(BM_BoostJsonParseMuseLines)->Unit(benchmark::kMicrosecond);

// One Antigravity turn as `agy` streams it: the init, a planner step's
// text deltas, a run_command step with its 64 KiB output and a failed exit
// line, usage, and the result.
std::vector<std::string> AntigravityLines() {
  const auto step = [](const std::string& members) {
    return R"({"event":"step_update","step_update":{"conversation_id":"conv-bench",)" + members + "}}";
  };
  std::vector<std::string> lines = {R"({"event":"init","conversation_id":"conv-bench","init":{"cwd":"/work/tree"}})"};
  const std::string text = "Let me look at the failing test first, then run the suite again.";
  for (size_t end = 8; end <= text.size(); end += 8) {
    lines.push_back(step(R"("step_index":0,"step_type":"planner_response","state":"RUNNING","text_delta":")" +
                         text.substr(end - 8, 8) + R"(")"));
  }
  lines.push_back(step(R"("step_index":0,"state":"DONE","usage":{"input_tokens":1200,"output_tokens":85})"));
  lines.push_back(step(
      R"("step_index":1,"step_type":"tool","state":"RUNNING","tool_info":{"name":"run_command","parameters":{"CommandLine":"make test","Cwd":"/work/tree"}})"));
  lines.push_back(step(
      R"("step_index":1,"state":"DONE","tool_info":{"output":"Created At: 2026-12-31T10:00:00Z\nCommand exited with code 2.\n)" +
      ListingText(64 * 1024) + R"("})"));
  lines.push_back(
      R"({"event":"result","result":{"conversation_id":"conv-bench","status":"SUCCESS","usage":{"total_tokens":2490}}})");
  return lines;
}

void BM_AntigravityLinesFolded(benchmark::State& state) {
  const std::vector<std::string> lines = AntigravityLines();
  const std::optional<std::string> model = "gemini-3-pro";
  size_t envelopes = 0;
  for (auto _ : state) {
    drav::AntigravityStepAccumulator steps;
    for (const std::string& line : lines) {
      std::optional<drav::AntigravityEvent> event = drav::AntigravityNdjson::TryParseLine(line);
      if (!event) std::abort();
      steps.Add(*event);
      envelopes += steps.Flush(model).size();
    }
  }
  benchmark::DoNotOptimize(envelopes);
  state.counters["envelopes"] = static_cast<double>(envelopes) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BytesOf(lines)));
}
BENCHMARK(BM_AntigravityLinesFolded)->Unit(benchmark::kMicrosecond);

void BM_BoostJsonParseAntigravityLines(benchmark::State& state) {
  const std::vector<std::string> lines = AntigravityLines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      boost::json::value value = boost::json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BytesOf(lines)));
}
BENCHMARK(BM_BoostJsonParseAntigravityLines)->Unit(benchmark::kMicrosecond);

}  // namespace
