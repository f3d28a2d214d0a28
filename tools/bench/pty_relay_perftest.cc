// A child writes flat out into a real pseudo-terminal. Read (a) by a plain
// blocking loop on the master, the physical limit, and (b) through the
// reader thread and its read-ahead queue by a coroutine on an io_context.
// Goal: (b) at most 10 % slower than (a) in the same run. The byte helpers
// over terminal output, for comparison with (a): goal at least ten times
// faster. (c) The
// output path behind the reader, from an in-memory chunk source: the output
// buffer, the cloud mirror's queue and its pump to an in-process sender that
// Base64-encodes each chunk as the hub's record does.
// Goal: at least 100 MB/s, so the relay never limits the terminal.
// (d) Everything behind the reader for one hosted agent: its output pump
// (activity, status, the replay buffer) fanning out to the live cloud mirror
// and 8 attached local clients, from an in-memory source that yields to the
// loop per chunk as the reader thread does. Goal: at least 100 MB/s per
// session. (e) The same pump with the real pseudo-terminal of (a) behind it.
// Goal: at most 10 % slower than (a) in the same run.
//
// (f) An unattended Claude Code reviewer whose session is not known yet,
// from the first byte: a child writes a file into a real pseudo-terminal and the reader
// thread, the pump with the agent's screen watcher and consent-dialog watch,
// the replay buffer, the mirror and 8 local clients take it, against (a)'s
// plain read loop over the same file in the same run; plain text and
// agent-like ANSI, each also once the session is linked (no consent watch).
// Goal: at least 0.95 times the loop's rate and at most 1.5 times its CPU
// time (this process's, the child's not counted). The same path without the
// agent's watchers (RelayAgainstPlainLoop) is the relay's own share. Each
// row also counts this process's context switches per MB, the threads'
// waits and their being taken off a core, for the loop and for ours.
// (g) The screen model and the screen watcher at the chunk sizes a live
// terminal delivers (390 to 1,150 bytes) over agent-like ANSI in memory,
// against (a)'s loop over the same bytes in the same run: the screen model's
// writes, the watcher as the daemon drives it (a write per chunk, a reading
// per 16 KiB), a reading after every chunk, and the consent-dialog watch
// of a launch whose session is not known yet. Goal: the screen model, the
// watcher and the consent watch at least the loop's rate.
// (h) (f) through the built daemon, for a person's own session: a stand-in
// Claude Code spawned over the control socket writes the file into the
// daemon's pseudo-terminal and its attached owner reads it off the socket,
// against (a)'s loop in the same run; the daemon's CPU time against the
// loop's. Built with the tests.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/json/writer.h"
#include "daemon/control/admission_fence.h"
#include "daemon/control/local_socket_sink.h"
#include "daemon/host/account_choice.h"
#include "daemon/host/account_readings.h"
#include "daemon/host/claude_screen_notes.h"
#include "daemon/host/consent_wedge_wiring.h"
#include "daemon/host/null_parts.h"
#include "daemon/host/orchestrator_steering_binding.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_traces.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/permissions/consent_dialog_detector.h"
#include "daemon/pty/terminal_bytes.h"
#include "daemon/pty/unix_pty_interop.h"
#include "daemon/pty/unix_pty_process.h"
#include "daemon/pty/unix_spawner_thread.h"
#include "daemon/runtimes/cloud_terminal_pump.h"
#include "daemon/runtimes/terminal_output_buffer.h"
#include "daemon/vendors/claude/claude_screen_watcher.h"
#include "tests/support/launch_null_parts.h"
#include "tests/support/local_client_writer_doubles.h"
#include "tests/support/orchestrator_null_parts.h"
#include "tools/process_scratch.h"
#if defined(DRAV_BENCH_DAEMON_BINARY)
#include <signal.h>

#include "core/control/local_frame.h"
#include "core/harness/claude/claude_paths.h"
#include "core/process/proc_stat.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/wait_until.h"
#endif

namespace {

using namespace drav;

constexpr int64_t kBytesPerRun = 16 * 1024 * 1024;
const std::string kCount = std::to_string(kBytesPerRun);

UnixSpawnerThread& Spawner() {
  static auto* spawner = new UnixSpawnerThread();
  return *spawner;
}

// The one reader of every terminal, as the daemon has it.
const Shared<UnixPtyReader>& Reader() {
  static auto* reader = new Shared<UnixPtyReader>(MakeShared<UnixPtyReader>());
  return *reader;
}

// Runs `file` with `args` on a new pseudo-terminal and reads the master in
// a plain blocking loop until the child closed its side; answers the bytes
// read, or -1 when the spawn failed.
int64_t PlainReadLoop(const char* file, std::vector<const char*> argv, int64_t* reads = nullptr) {
  argv.push_back(nullptr);
  const char* envp[] = {nullptr};
  std::vector<char> buffer(UnixPtyReader::kReadBuffer);
  PtySpawnPlan* plan = nullptr;
  if (PtyPreflight(file, argv.data(), envp, PtyProbeExecveat(), &plan) != 0) return -1;
  PtySpawnRequest request{.plan = *plan};
  request.expected_parent = getpid();
  auto spawned = Spawner().SpawnOn(request);
  PtyPlanFree(&plan);
  if (!spawned || spawned->failed_step != 0) return -1;
  int64_t total = 0;
  for (;;) {
    const ssize_t n = read(spawned->master_fd, buffer.data(), buffer.size());
    if (n > 0) {
      total += n;
      if (reads != nullptr) ++*reads;
    } else if (!(n < 0 && errno == EINTR)) {
      break;  // EIO once the child closed its side
    }
  }
  close(spawned->master_fd);
  waitpid(spawned->pid, nullptr, 0);
  return total;
}

void PlainLoop(benchmark::State& state) {
  int64_t total = 0;
  for (auto _ : state) {
    const int64_t read = PlainReadLoop("/usr/bin/head", {"head", "-c", kCount.c_str(), "/dev/zero"});
    if (read < 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    total += read;
  }
  state.SetBytesProcessed(total);
}

void ThroughReaderThread(benchmark::State& state) {
  int64_t total = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    auto run = [&]() -> boost::asio::awaitable<void> {
      PtySpawnOptions options;
      options.file = "/usr/bin/head";
      options.args = {"-c", kCount, "/dev/zero"};
      auto process = co_await UnixPtyProcess::SpawnAsync(Spawner(), Reader(), SystemClock(), options);
      if (!process) co_return;
      for (;;) {
        auto chunk = co_await (*process)->ReadOutputAsync();
        if (!chunk || !chunk->has_value()) break;
        total += static_cast<int64_t>((*chunk)->size());
      }
      co_await (*process)->DisposeAsync();
    };
    auto done = boost::asio::co_spawn(io, run(), boost::asio::use_future);
    io.run();
    done.get();
  }
  state.SetBytesProcessed(total);
}

// Typical agent output: colours, cursor moves, a title, text and a redraw.
std::string RecordedOutput() {
  const std::string frame =
      "\x1b]0;agent: working\x07\x1b[?2004h\x1b[2K\x1b[1G\x1b[38;5;244m> \x1b[0mReading src/main.cc "
      "(120 lines)\r\n\x1b[32m+\x1b[0m added a check for the empty case\r\n\x1b[?25l\x1b[3A\x1b[J"
      "\x1b[1m\xe2\x97\x8f\x1b[22m Thinking\xe2\x80\xa6 (esc to interrupt)\x1b[?25h\r\n";
  std::string text;
  while (text.size() < kBytesPerRun) text += frame;
  return text;
}

void ByteHelpers(benchmark::State& state) {
  const std::string output = RecordedOutput();
  int64_t total = 0;
  for (auto _ : state) {
    TerminalOutputScanner scanner;
    bool visible = false;
    for (size_t at = 0; at < output.size(); at += UnixPtyReader::kReadBuffer) {
      visible |= scanner.Feed(std::string_view(output).substr(at, UnixPtyReader::kReadBuffer));
    }
    benchmark::DoNotOptimize(visible);
    benchmark::DoNotOptimize(scanner.Modes());
    total += static_cast<int64_t>(output.size());
  }
  state.SetBytesProcessed(total);
}

// Stands in for the hub: encodes each chunk as the wire record's Base64
// value, as the hub's send does, and counts it.
class CountingSender final : public ITerminalMirrorSender {
 public:
  bool IsConnected() const override { return true; }
  boost::asio::awaitable<Result<void>> SendTerminalOutputAsync(const std::string&, TerminalChunk bytes,
                                                               CancelToken) override {
    json::Writer writer(json::Options{}, scratch_);
    writer.Base64(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    benchmark::DoNotOptimize(writer.text().data());
    sent += static_cast<int64_t>(bytes->size());
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(const std::string&, int32_t, int32_t,
                                                                   CancelToken) override {
    co_return Result<void>();
  }
  int64_t sent = 0;

 private:
  std::string scratch_;
};

void OutputPathToMirror(benchmark::State& state) {
  const std::string output = RecordedOutput();
  int64_t total = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    std::mutex output_lock;
    TerminalOutputBuffer buffer;
    auto sender = MakeShared<CountingSender>();
    auto sink = CloudTerminalSink::Start(io.get_executor(), "agent", output_lock, buffer, SystemClock(),
                                         Logger("bench"), CloudTerminalSinkOptions{}, {}, CloudTerminalPump(sender));
    for (size_t at = 0; at < output.size(); at += UnixPtyReader::kReadBuffer) {
      auto chunk = std::make_shared<const std::string>(output.substr(at, UnixPtyReader::kReadBuffer));
      {
        std::lock_guard lock(output_lock);
        buffer.Append(chunk);
        sink->OfferLocked(chunk);
      }
      io.poll();
    }
    sink->StopAsync();
    io.run();
    if (sender->sent != static_cast<int64_t>(output.size())) state.SkipWithError("the mirror lost output");
    total += sender->sent;
  }
  state.SetBytesProcessed(total);
}

// The hub of the pump's orchestrator: every report succeeds at once.
// A daemon with no server link: every dialog report fails.
class UnlinkedDialogs final : public ITerminalDialogReportSink {
 public:
  boost::asio::awaitable<Result<void>> ReportAgentTerminalDialogAsync(std::string,
                                                                      std::optional<TerminalDialogDto>) override {
    co_return Error::Make("no_server_connection", "no server connection for dialog reports");
  }
};

class QuietHub final : public IOrchestratorHub {
 public:
  boost::asio::awaitable<Result<void>> LaunchFailedAsync(LaunchFailed) override { co_return Result<void>(); }
  boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(AgentStatusChanged) override {
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<EndAgentSessionResult>> EndAgentSessionAsync(std::string) override {
    co_return EndAgentSessionResult{};
  }
  boost::asio::awaitable<Result<void>> AgentUnregisteredAsync(AgentUnregistered) override { co_return Result<void>(); }
  boost::asio::awaitable<Result<void>> DaemonStatusReportAsync(DaemonStatusReport) override {
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> ShutdownReportAsync(ShutdownReport) override { co_return Result<void>(); }
  void EnqueueRunStopped(const std::string&, AgentRunStopped) override {}
  void EnqueueRunHeartbeat(const std::string&, AgentRunHeartbeat) override {}
  void EnqueuePolicySnapshot(const std::string&, PolicySnapshotUploadV1) override {}
  void RemoveAcpSessionBinding(const std::string&) override {}
  boost::asio::awaitable<Result<void>> SendInputAckedAsync(std::string, json::Guid) override {
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> SendInputRejectedAsync(std::string, std::string, json::Guid) override {
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string, int32_t, int32_t) override {
    co_return Result<void>();
  }
  boost::asio::awaitable<ParkAnswer> ReportParticipantParkedAsync(std::string, std::string, std::string,
                                                                  CancelToken) override {
    co_return ParkAnswer::kAmbiguous;
  }
};

// The status sends of the pump's orchestrator: none is started.
class QuietStatusSend final : public IAgentStatusSend {
 public:
  std::optional<Completion<Done>> TrySend(AgentInstance&, std::string) override { return std::nullopt; }
};

// The pump's orchestrator admits without limit, publishes no lane, knows no
// signed-in user and reports an empty inventory.
class UnlimitedAgents final : public IAgentLimit {
 public:
  int32_t MaxConcurrentAgents() const override { return 0; }
};
class NoLane final : public ICommandLaneFactory {
 public:
  std::shared_ptr<ICommandLane> MakeLane(std::string, const AgentOrchestrator&) override { return nullptr; }
};
class EmptyInventory final : public IHarnessInventorySource {
 public:
  Result<HarnessInventory> Evaluate() override { return HarnessInventory{}; }
};

// A terminal runtime whose output comes from `next` (none: the end).
class SourceRuntime final : public IHostedAgentRuntime, public IAgentTerminal {
 public:
  using Source = std::function<boost::asio::awaitable<std::optional<TerminalChunk>>()>;
  // `waiting` tells whether more output is there already (none: never).
  explicit SourceRuntime(Source next, std::function<bool()> waiting = nullptr)
      : next_(std::move(next)), waiting_(std::move(waiting)) {}

  std::string Vendor() const override { return "bench"; }
  bool OutputWaiting() const override { return waiting_ && waiting_(); }
  int Pid() const override { return 0; }
  bool HasExited() const override { return true; }
  std::optional<int> ExitCode() const override { return 0; }
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken) override { co_return; }
  boost::asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken) override {
    co_return co_await next_();
  }
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string) override { co_return Result<void>(); }
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string) override { co_return Result<void>(); }
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string) override { co_return Result<void>(); }
  void Resize(uint16_t, uint16_t) override {}
  boost::asio::awaitable<void> RequestGracefulStopAsync() override { co_return; }
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds>) override { co_return; }
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds>) override { co_return; }
  boost::asio::awaitable<void> DisposeAsync() override { co_return; }

 private:
  Source next_;
  std::function<bool()> waiting_;
};

constexpr int kLocalClients = 8;

// Runs one agent's output pump over `source` to the live mirror and
// kLocalClients local clients; answers the bytes read, or -1 when a
// consumer did not get all of them.
// The pump's watchers are those of `vendor`'s agents as `parts` has them.
struct PumpWatch {
  std::string vendor = "bench";
  LaunchKind kind = LaunchKind::kDefault;
  OutputPumpParts parts = testing_support::UnwatchedOutput();
  std::function<bool()> waiting;
  // The agent's session, known from the first byte (none: not yet known).
  std::optional<std::string> session_id;
  // Cancelled once the agent's output ended.
  CancelSource ended;
};

int64_t PumpOnce(boost::asio::io_context& io, SourceRuntime::Source source, PumpWatch watch = {}) {
  QuietHub hub;
  Shared<CountingSender> sender = MakeShared<CountingSender>();
  DaemonStatusNotifier notifier;
  NoAgentRecorder no_recorder;
  AgentOrchestratorOptions options{.clock = SystemClock(), .notifier = notifier, .recorder = no_recorder};
  options.instance_id = "bench";
  options.epoch = "bench";
  options.defer_processor_publication = true;
  Shared<AgentTerminalFanouts> fanouts = MakeShared<AgentTerminalFanouts>();
  Shared<OutputPumpMirrors> mirrors =
      MakeShared<OutputPumpMirrors>(io.get_executor(), fanouts, sender, CancelToken{}, SystemClock());
  AgentOrchestrator orchestrator(
      io.get_executor(), hub, std::move(options),
      AgentOrchestratorParts{.traces = MakeShared<NoAgentTraces>(),
                             .sign_in = MakeShared<NoStoredSignIn>(),
                             .spool_drain = MakeShared<NoPeriodicWork>(),
                             .title_resolution = MakeShared<NoPeriodicWork>(),
                             .attached_sessions = MakeShared<NoAttachedSessions>(),
                             .status_send = MakeShared<QuietStatusSend>(),
                             .failed_launches = MakeShared<NoFailedLaunchRecords>(),
                             .unlinked_warning = MakeShared<NoUnlinkedWarning>(),
                             .session_followers = MakeShared<NoSessionFollowers>(),
                             .resume_ledger = MakeShared<NoResumeLedger>(),
                             .terminal_mirrors = mirrors,
                             .input_journal = MakeShared<NoInputJournal>(),
                             .borrowed_snapshots = MakeShared<NoBorrowedSnapshots>(),
                             .attachments = MakeShared<NoAttachmentFetcher>(),
                             .prompts = MakeShared<NoPromptBroker>(),
                             .limit = MakeShared<UnlimitedAgents>(),
                             .lanes = MakeShared<NoLane>(),
                             .account_labels = MakeShared<RegistryAccountLabels>(std::nullopt),
                             .harness_inventory = MakeShared<EmptyInventory>()},
      Logger("bench"));
  auto pump =
      std::make_shared<AgentOutputPump>(orchestrator.PumpParts(), fanouts, std::move(watch.parts), Logger("bench"));

  int64_t read = 0;
  auto runtime = MakeShared<SourceRuntime>(
      [&read, source = std::move(source)]() -> boost::asio::awaitable<std::optional<TerminalChunk>> {
        std::optional<TerminalChunk> chunk = co_await source();
        if (chunk && *chunk) read += static_cast<int64_t>((*chunk)->size());
        co_return chunk;
      },
      std::move(watch.waiting));
  auto agent = std::make_shared<AgentInstance>(io.get_executor(),
                                               AgentInstance::Launch{.id = "bench", .vendor = watch.vendor}, runtime);
  // Long past the start-up window: the end is an ordinary run end.
  agent->created_at = SystemClock().UtcNow() - std::chrono::seconds(10);
  agent->session_id = std::move(watch.session_id);
  agent->kind = watch.kind;

  std::vector<Shared<testing_support::CountingClientWriter>> written;
  std::vector<std::shared_ptr<LocalSocketSink>> clients;
  for (int i = 0; i < kLocalClients; ++i) {
    written.push_back(MakeShared<testing_support::CountingClientWriter>());
    auto client = std::make_shared<LocalSocketSink>(written.back());
    agent->terminal_clients.Add(client);
    drav::Spawn(io.get_executor(), "bench local client", client->RunAsync({}));
    clients.push_back(std::move(client));
  }
  auto run = [&]() -> boost::asio::awaitable<void> {
    co_await pump->ReadAgentOutputAsync(agent);
    watch.ended.Cancel();
    for (const auto& client : clients) client->Complete();
    co_await orchestrator.DisposeAsync();
  };
  drav::Spawn(io.get_executor(), "bench pump run", run());
  io.run();
  io.restart();
  if (sender->sent != read) return -1;
  for (const auto& writer : written) {
    if (writer->Bytes() != read) return -1;
  }
  return read;
}

// Each benchmark's own folder inside the process's scratch folder, which
// goes at exit whatever ended the run.
std::filesystem::path ScratchDirectory() {
  static int made = 0;
  std::filesystem::path path = std::filesystem::path(tools::ScratchDirectory()) / std::to_string(++made);
  std::filesystem::create_directories(path);
  return path;
}

void PumpFromMemory(benchmark::State& state) {
  const std::string output = RecordedOutput();
  const std::filesystem::path scratch = ScratchDirectory();
  int64_t total = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    size_t at = 0;
    const int64_t read = PumpOnce(io, [&]() -> boost::asio::awaitable<std::optional<TerminalChunk>> {
      // The reader thread posts each chunk to the loop.
      co_await boost::asio::post(io, boost::asio::use_awaitable);
      if (at >= output.size()) co_return std::nullopt;
      auto chunk = std::make_shared<const std::string>(output.substr(at, UnixPtyReader::kReadBuffer));
      at += chunk->size();
      co_return chunk;
    });
    if (read != static_cast<int64_t>(output.size())) {
      state.SkipWithError("a consumer lost output");
      break;
    }
    total += read;
  }
  std::filesystem::remove_all(scratch);
  state.SetBytesProcessed(total);
}

void PumpFromPty(benchmark::State& state) {
  const std::filesystem::path scratch = ScratchDirectory();
  int64_t total = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    std::shared_ptr<UnixPtyProcess> process;
    auto spawn = [&]() -> boost::asio::awaitable<void> {
      PtySpawnOptions options;
      options.file = "/usr/bin/head";
      options.args = {"-c", kCount, "/dev/zero"};
      auto spawned = co_await UnixPtyProcess::SpawnAsync(Spawner(), Reader(), SystemClock(), options);
      if (spawned) process = std::move(*spawned);
    };
    drav::Spawn(io.get_executor(), "bench pty spawn", spawn());
    io.run();
    io.restart();
    if (!process) {
      state.SkipWithError("spawn failed");
      break;
    }
    const int64_t read = PumpOnce(io, [&]() -> boost::asio::awaitable<std::optional<TerminalChunk>> {
      auto chunk = co_await process->ReadOutputAsync();
      if (!chunk || !chunk->has_value()) co_return std::nullopt;
      co_return std::make_shared<const std::string>(std::move(**chunk));
    });
    auto dispose = [&]() -> boost::asio::awaitable<void> { co_await process->DisposeAsync(); };
    drav::Spawn(io.get_executor(), "bench pty dispose", dispose());
    io.run();
    if (read < 0) {
      state.SkipWithError("a consumer lost output");
      break;
    }
    total += read;
  }
  std::filesystem::remove_all(scratch);
  state.SetBytesProcessed(total);
}

// A Claude Code agent's output: plain text lines, or the redrawn frames of
// a full-screen program (title, synchronised update, box drawing, colour
// runs, cursor moves and erases, a status line).
std::string AgentStream(bool ansi, size_t size) {
  std::string out;
  out.reserve(size + 8192);
  if (!ansi) {
    for (int line = 0; out.size() < size; ++line) {
      out += "line " + std::to_string(line) + ": compiling core/async/clock.cc and the tests that use it\r\n";
    }
    return out;
  }
  const char* words[] = {"Reading",
                         "src/main.cc",
                         "\xe2\x9c\xbb thinking",
                         "Edit(core/async/clock.h)",
                         "\xe2\x8e\xbf  applied 3 changes",
                         "tests pass \xe2\x9c\x93"};
  for (int frame = 0; out.size() < size; ++frame) {
    out += "\x1b]0;\xe2\x9c\xb3 Claude Code\x07\x1b[?2026h\x1b[?25l\x1b[1;1H\x1b[38;2;215;119;87m\xe2\x95\xad";
    for (int i = 0; i < 118; ++i) out += "\xe2\x94\x80";
    out += "\xe2\x95\xae\x1b[0m";
    for (int row = 2; row < 36; ++row) {
      out +=
          "\x1b[" + std::to_string(row) + ";1H\x1b[2K\x1b[38;5;" + std::to_string(row % 200) + "m\xe2\x94\x82\x1b[0m ";
      for (int k = 0; k < 6; ++k) out += std::string(words[(frame + row + k) % 6]) + " ";
      out += "\x1b[K";
    }
    out += "\x1b[38;1H\x1b[2K> \x1b[7m \x1b[0m\x1b[39;1H\x1b[2K\x1b[2m? for shortcuts\x1b[0m\r\n\x1b[?25h\x1b[?2026l";
  }
  return out;
}

constexpr size_t kAgentStreamBytes = 32 * 1024 * 1024;

// The stream of AgentStream(ansi) in a file of the scratch folder.
const std::string& AgentStreamFile(bool ansi) {
  static const std::string paths[2] = {[] {
                                         const std::string path = std::string(tools::ScratchDirectory()) + "/plain.txt";
                                         std::ofstream(path, std::ios::binary) << AgentStream(false, kAgentStreamBytes);
                                         return path;
                                       }(),
                                       [] {
                                         const std::string path = std::string(tools::ScratchDirectory()) + "/ansi.txt";
                                         std::ofstream(path, std::ios::binary) << AgentStream(true, kAgentStreamBytes);
                                         return path;
                                       }()};
  return paths[ansi ? 1 : 0];
}

// Wall and CPU time (this process's threads) of `work`.
struct Spent {
  double wall_s = 0;
  double cpu_s = 0;
  double system_s = 0;  // the kernel's part of cpu_s
  // Times a thread of this process gave up its core: waiting (voluntary)
  // or taken off it (involuntary).
  double waits = 0;
  double preempted = 0;
  // The calling thread's share of cpu_s: for ours the event loop's, where
  // the pump and the watchers run.
  double caller_s = 0;
};

template <typename Work>
Spent Measure(Work&& work) {
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  const auto cpu = [&seconds](const rusage& usage) { return seconds(usage.ru_utime) + seconds(usage.ru_stime); };
  rusage start{};
  rusage caller_start{};
  getrusage(RUSAGE_SELF, &start);
  getrusage(RUSAGE_THREAD, &caller_start);
  const auto wall_start = std::chrono::steady_clock::now();
  work();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  rusage end{};
  rusage caller_end{};
  getrusage(RUSAGE_SELF, &end);
  getrusage(RUSAGE_THREAD, &caller_end);
  const double system = seconds(end.ru_stime) - seconds(start.ru_stime);
  return {wall,
          cpu(end) - cpu(start),
          system,
          static_cast<double>(end.ru_nvcsw - start.ru_nvcsw),
          static_cast<double>(end.ru_nivcsw - start.ru_nivcsw),
          cpu(caller_end) - cpu(caller_start)};
}

// Nobody hears of a wedged launch.
class NoLaunchFailureReports final : public ILaunchFailureReports {
 public:
  void StartLaunchFailed(const std::string&, const std::string&) override {}
  void StartStatusFailed(const std::string&) override {}
  void QueueRunStopped(const std::string&, AgentRunStopped) override {}
};

// A child writes agent-like ANSI (`ansi`) or plain text into a real
// pseudo-terminal, read by the reader thread and an agent's output pump to
// the mirror and the local clients, against the plain loop over the same
// file. A Claude Code reviewer (`claude`) adds its screen watcher and, until
// the session is linked (`linked`), the consent-dialog watch; otherwise the
// pump has no watcher, which leaves the relay's own cost.
void AgentAgainstPlainLoop(benchmark::State& state, bool ansi, bool linked, bool claude) {
  const std::string& file = AgentStreamFile(ansi);
  const std::filesystem::path scratch = ScratchDirectory();
  Spent loop_total;
  Spent ours_total;
  int64_t total = 0;
  int64_t loop_reads = 0;
  int64_t chunks = 0;
  for (auto _ : state) {
    int64_t loop_read = 0;
    const Spent loop = Measure([&] { loop_read = PlainReadLoop("/bin/cat", {"cat", file.c_str()}, &loop_reads); });
    boost::asio::io_context io;
    DaemonStatusNotifier status;
    AccountReadingSink reading_sink(io.get_executor(), std::nullopt, SystemClock(), Logger("bench"));
    NoLaunchFailureReports reports;
    std::shared_ptr<UnixPtyProcess> process;
    int64_t read = 0;
    const Spent ours = Measure([&] {
      auto spawn = [&]() -> boost::asio::awaitable<void> {
        PtySpawnOptions options;
        options.file = "/bin/cat";
        options.args = {file};
        auto spawned = co_await UnixPtyProcess::SpawnAsync(Spawner(), Reader(), SystemClock(), options);
        if (spawned) process = std::move(*spawned);
      };
      drav::Spawn(io.get_executor(), "bench pty spawn", spawn());
      io.run();
      io.restart();
      if (!process) return;
      PumpWatch watch{.waiting = [&process] { return process->OutputWaiting(); },
                      .session_id = linked ? std::optional<std::string>("bench-session") : std::nullopt};
      if (claude) {
        // An unattended reviewer: until its session is linked, its output
        // is also watched for the start-up dialogs that would wedge it.
        watch.vendor = "claude";
        watch.kind = LaunchKind::kReviewFlow;
        watch.parts = OutputPumpParts{
            .screen_notes =
                MakeShared<ClaudeScreenNotes>(SystemClock(), io.get_executor(), status, MakeShared<UnlinkedDialogs>(),
                                              MakeShared<ReadingSinkLimits>(reading_sink), watch.ended.Token()),
            .consent_wedges = MakeShared<ClaudeConsentWedgeWatch>(reports, nullptr, std::nullopt, Logger("bench"))};
      }
      read = PumpOnce(
          io,
          [&]() -> boost::asio::awaitable<std::optional<TerminalChunk>> {
            auto chunk = co_await process->ReadOutputAsync();
            if (!chunk || !chunk->has_value()) co_return std::nullopt;
            ++chunks;
            co_return std::make_shared<const std::string>(std::move(**chunk));
          },
          std::move(watch));
      auto dispose = [&]() -> boost::asio::awaitable<void> { co_await process->DisposeAsync(); };
      drav::Spawn(io.get_executor(), "bench pty dispose", dispose());
      io.run();
    });
    if (loop_read < 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    if (!process || read != loop_read) {
      state.SkipWithError("the agent's consumers did not get all of the output");
      break;
    }
    loop_total.wall_s += loop.wall_s;
    loop_total.cpu_s += loop.cpu_s;
    loop_total.system_s += loop.system_s;
    loop_total.waits += loop.waits;
    loop_total.preempted += loop.preempted;
    ours_total.wall_s += ours.wall_s;
    ours_total.cpu_s += ours.cpu_s;
    ours_total.system_s += ours.system_s;
    ours_total.waits += ours.waits;
    ours_total.preempted += ours.preempted;
    ours_total.caller_s += ours.caller_s;
    total += read;
  }
  std::filesystem::remove_all(scratch);
  const double mb = static_cast<double>(total) / 1e6;
  state.counters["loop_MBps"] = mb / loop_total.wall_s;
  state.counters["ours_MBps"] = mb / ours_total.wall_s;
  state.counters["rate_ratio"] = loop_total.wall_s / ours_total.wall_s;
  state.counters["loop_cpu_s"] = loop_total.cpu_s / static_cast<double>(state.iterations());
  state.counters["ours_cpu_s"] = ours_total.cpu_s / static_cast<double>(state.iterations());
  state.counters["cpu_ratio"] = ours_total.cpu_s / loop_total.cpu_s;
  state.counters["loop_sys_s"] = loop_total.system_s / static_cast<double>(state.iterations());
  state.counters["ours_sys_s"] = ours_total.system_s / static_cast<double>(state.iterations());
  // Of ours_cpu_s, the event loop's thread (the pump and the watchers); the
  // rest is the reader thread's.
  state.counters["ours_loop_thread_s"] = ours_total.caller_s / static_cast<double>(state.iterations());
  // Context switches of this process's threads per MB: waits, and being
  // taken off a core. The loop's thread waits once per empty terminal; each
  // hand-over to a waiting consumer adds one of the consumer's.
  state.counters["loop_waits_MB"] = loop_total.waits / mb;
  state.counters["ours_waits_MB"] = ours_total.waits / mb;
  state.counters["loop_preempt_MB"] = loop_total.preempted / mb;
  state.counters["ours_preempt_MB"] = ours_total.preempted / mb;
  // The mean size of a read: the loop's, and of a chunk the agent's pump took.
  state.counters["loop_read_B"] = static_cast<double>(total) / static_cast<double>(std::max<int64_t>(loop_reads, 1));
  state.counters["chunk_B"] = static_cast<double>(total) / static_cast<double>(std::max<int64_t>(chunks, 1));
  state.SetBytesProcessed(total);
}

#if defined(DRAV_BENCH_DAEMON_BINARY)
// The whole road through the built daemon: a stand-in Claude Code spawned
// over the control socket as `drav` spawns one, with its owner attached,
// writes the file into the daemon's pseudo-terminal each time it is told
// "go"; the daemon's reader thread, output pump, watchers and replay buffer
// take it, and the owner reads it off the socket as Stdout frames. Against
// (a)'s plain loop over the same file, pass by pass in the same run.
// range(0): agent-like ANSI (1) or plain text (0); range(1): the stand-in
// writes its session's transcript first and the passes wait until the
// daemon has linked it (1), or it writes none, so the session stays unknown
// throughout (0). A person's own session has no consent-dialog watch (only
// an unattended reviewer's output is watched for the dialogs, as in (f)).
// Our CPU time is the daemon's (the owner's reading is client_cpu_s).
void DaemonAgainstPlainLoop(benchmark::State& state) {
  namespace fs = std::filesystem;
  using testing_support::BlockingControlClient;
  const bool ansi = state.range(0) != 0;
  const bool linked = state.range(1) != 0;
  const std::string& file = AgentStreamFile(ansi);
  const fs::path root = ScratchDirectory();
  for (const char* folder : {"home", "claude", "work"}) fs::create_directories(root / folder);
  const std::string project = ClaudePaths::ProjectDir((root / "claude").string(), (root / "work").string());
  testing_support::FakeClaudeScript script;
  script.AnswersVersion();
  if (linked) {
    // The transcript of the session the daemon pinned with --session-id,
    // where Claude Code keeps it.
    const std::string transcript = "'" + project + "'/\"$session\".jsonl";
    script.Line("session=\nwhile [ $# -gt 0 ]; do [ \"$1\" = --session-id ] && session=\"$2\"; shift; done\n")
        .Line("mkdir -p '" + project + "'\necho '{\"type\":\"user\"}' > " + transcript + "\n");
  }
  script.Line("echo relay-ready\n")
      .Line("while IFS= read -r line; do case \"$line\" in go*) cat '" + file + "'; echo relay-end;; esac; done\n")
      .WriteAs(root / "claude-stand-in");
  testing_support::DaemonProcess daemon(testing_support::DaemonProcessOptions{
      .args = {"--name", "relay"},
      .env =
          testing_support::IsolatedDaemonEnvironment(root, {{"DRAV_CLAUDE_PATH", (root / "claude-stand-in").string()},
                                                            {"CLAUDE_CONFIG_DIR", (root / "claude").string()}}),
      .new_session = true});
  const std::string socket = (root / "daemons" / "relay.sock").string();
  const auto fail = [&](const std::string& what) {
    state.SkipWithError(what.c_str());
    daemon.Signal(SIGTERM);
    daemon.WaitForExit(std::chrono::seconds(30));
  };
  if (!daemon.WaitForLine("Local control socket listening at", std::chrono::seconds(60))) {
    return fail("the daemon did not listen");
  }
  BlockingControlClient owner(socket);
  LocalSpawnRequest request{.vendor = "claude", .cwd = (root / "work").string(), .cols = 120, .rows = 40};
  std::optional<LocalFrame> attached;
  if (owner.Send(FrameType::kSpawn, FrameCodec::BuildSpawn(request))) attached = owner.Read();
  std::optional<FrameCodec::AttachedParts> parts;
  if (attached && attached->type == FrameType::kAttached) {
    if (Result<FrameCodec::AttachedParts> parsed = FrameCodec::ParseAttached(*attached)) parts = std::move(*parsed);
  }
  if (!parts) return fail("the spawn was not attached");
  // Reads Stdout frames until `marker` ends what came; answers the bytes
  // read, or -1 when the connection ended first.
  std::string tail = parts->replay;
  int64_t frames = 0;
  const auto read_until = [&](std::string_view marker) -> int64_t {
    int64_t bytes = 0;
    while (tail.find(marker) == std::string::npos) {
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      std::optional<LocalFrame> frame = owner.Read();
      if (!frame) return -1;
      if (frame->type != FrameType::kStdout) continue;
      ++frames;
      bytes += static_cast<int64_t>(frame->bytes.size());
      tail += frame->bytes;
    }
    tail.clear();
    return bytes;
  };
  if (read_until("relay-ready") < 0) return fail("the stand-in did not start");
  if (linked) {
    const bool known = testing_support::WaitUntil(
        [&] {
          BlockingControlClient asking(socket);
          if (!asking.Send(FrameType::kAgentSession, parts->agent_id)) return false;
          std::optional<LocalFrame> reply = asking.Read();
          return reply && reply->type == FrameType::kAgentSessionReply && !reply->text.empty();
        },
        std::chrono::seconds(30));
    if (!known) return fail("the daemon did not link the session");
  }
  // What the terminal adds around the file: the echo of "go" and the end
  // marker, each with the line feed the terminal turns into CR LF.
  constexpr int64_t kFraming = 4 + 11;
  Spent loop_total;
  Spent ours_total;
  double daemon_cpu_s = 0;
  int64_t total = 0;
  for (auto _ : state) {
    int64_t loop_read = 0;
    const Spent loop = Measure([&] { loop_read = PlainReadLoop("/bin/cat", {"cat", file.c_str()}); });
    int64_t read = 0;
    // The daemon's CPU time: all its threads, living or ended.
    const std::optional<ProcStat> daemon_before = ReadProcStat(daemon.pid());
    const Spent ours = Measure([&] {
      if (owner.Send(FrameType::kStdin, "go\r")) read = read_until("relay-end\r\n");
    });
    const std::optional<ProcStat> daemon_after = ReadProcStat(daemon.pid());
    if (!daemon_before || !daemon_after) return fail("the daemon's CPU time could not be read");
    daemon_cpu_s += daemon_after->CpuSeconds() - daemon_before->CpuSeconds();
    if (loop_read < 0) return fail("spawn failed");
    if (read - kFraming != loop_read) {
      return fail("the owner got " + std::to_string(read) + " bytes for the loop's " + std::to_string(loop_read));
    }
    loop_total.wall_s += loop.wall_s;
    loop_total.cpu_s += loop.cpu_s;
    ours_total.wall_s += ours.wall_s;
    ours_total.caller_s += ours.caller_s;
    total += loop_read;
  }
  daemon.Signal(SIGTERM);
  daemon.WaitForExit(std::chrono::seconds(30));
  const double mb = static_cast<double>(total) / 1e6;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["loop_MBps"] = mb / loop_total.wall_s;
  state.counters["ours_MBps"] = mb / ours_total.wall_s;
  state.counters["rate_ratio"] = loop_total.wall_s / ours_total.wall_s;
  state.counters["loop_cpu_s"] = loop_total.cpu_s / iterations;
  state.counters["daemon_cpu_s"] = daemon_cpu_s / iterations;
  state.counters["client_cpu_s"] = ours_total.caller_s / iterations;
  state.counters["cpu_ratio"] = daemon_cpu_s / loop_total.cpu_s;
  // The mean size of a Stdout frame the owner got.
  state.counters["frame_B"] = static_cast<double>(total) / static_cast<double>(std::max<int64_t>(frames, 1));
  state.SetBytesProcessed(total);
}
#endif

// range(0): agent-like ANSI (1) or plain text (0); range(1): the session is
// linked from the first byte (1), so the consent-dialog watch is not run.
void ClaudeAgentAgainstPlainLoop(benchmark::State& state) {
  AgentAgainstPlainLoop(state, state.range(0) != 0, state.range(1) != 0, true);
}

// range(0): agent-like ANSI (1) or plain text (0); no watcher reads the
// screen.
void RelayAgainstPlainLoop(benchmark::State& state) { AgentAgainstPlainLoop(state, state.range(0) != 0, true, false); }

// The chunk sizes a live terminal delivers, in turn.
constexpr size_t kLiveChunks[] = {390, 1150, 611, 904, 433, 1024, 777, 512};

void ScreenAtLiveSizesAgainstPlainLoop(benchmark::State& state) {
  const std::string& file = AgentStreamFile(true);
  const std::string stream = AgentStream(true, kAgentStreamBytes);
  std::vector<std::string_view> chunks;
  for (size_t at = 0, k = 0; at < stream.size(); ++k) {
    chunks.push_back(std::string_view(stream).substr(at, kLiveChunks[k % std::size(kLiveChunks)]));
    at += chunks.back().size();
  }
  double loop_s = 0, screen_s = 0, watcher_s = 0, every_s = 0, consent_s = 0;
  for (auto _ : state) {
    loop_s += Measure([&] { benchmark::DoNotOptimize(PlainReadLoop("/bin/cat", {"cat", file.c_str()})); }).wall_s;
    screen_s += Measure([&] {
                  AnsiScreen screen(120, 40);
                  for (std::string_view chunk : chunks) screen.Write(chunk);
                  benchmark::DoNotOptimize(screen.CursorColumn());
                }).wall_s;
    watcher_s += Measure([&] {
                   ClaudeScreenWatcher watcher(120, 40);
                   size_t dialogs = 0;
                   for (std::string_view chunk : chunks) {
                     if (watcher.UnreadBytes() + chunk.size() < ClaudeScreenNotes::kReadEveryBytes) {
                       watcher.Write(chunk);
                     } else {
                       dialogs += watcher.Observe(chunk).dialog ? 1 : 0;
                     }
                   }
                   dialogs += watcher.Observe("").dialog ? 1 : 0;
                   benchmark::DoNotOptimize(dialogs);
                 }).wall_s;
    every_s += Measure([&] {
                 ClaudeScreenWatcher watcher(120, 40);
                 size_t dialogs = 0;
                 for (std::string_view chunk : chunks) dialogs += watcher.Observe(chunk).dialog ? 1 : 0;
                 benchmark::DoNotOptimize(dialogs);
               }).wall_s;
    consent_s += Measure([&] {
                   ConsentDialogDetector detector;
                   size_t verdicts = 0;
                   for (std::string_view chunk : chunks) verdicts += detector.Observe(chunk) ? 1 : 0;
                   benchmark::DoNotOptimize(verdicts);
                 }).wall_s;
  }
  const double mb = static_cast<double>(stream.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["loop_MBps"] = mb / loop_s;
  state.counters["screen_MBps"] = mb / screen_s;
  state.counters["watcher_MBps"] = mb / watcher_s;
  state.counters["every_chunk_MBps"] = mb / every_s;
  state.counters["screen_ratio"] = loop_s / screen_s;
  state.counters["watcher_ratio"] = loop_s / watcher_s;
  state.counters["every_chunk_ratio"] = loop_s / every_s;
  state.counters["consent_MBps"] = mb / consent_s;
  state.counters["consent_ratio"] = loop_s / consent_s;
}

BENCHMARK(PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ThroughReaderThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ByteHelpers)->Unit(benchmark::kMillisecond);
BENCHMARK(OutputPathToMirror)->Unit(benchmark::kMillisecond);
BENCHMARK(PumpFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(PumpFromPty)->Unit(benchmark::kMillisecond)->UseRealTime();
// Six passes of the 32 MiB file, 201 MB per row: one pass is too short for
// its ratios to hold from run to run.
constexpr int kAgentStreamPasses = 6;
// An agent's four rows: plain text and agent-like ANSI, each with the
// session not known yet and linked.
void AgentRows(benchmark::internal::Benchmark* rows) {
  rows->ArgNames({"ansi", "linked"})
      ->Args({0, 0})
      ->Args({1, 0})
      ->Args({0, 1})
      ->Args({1, 1})
      ->Iterations(kAgentStreamPasses)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
BENCHMARK(ClaudeAgentAgainstPlainLoop)->Apply(AgentRows);
BENCHMARK(RelayAgainstPlainLoop)
    ->ArgNames({"ansi"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kAgentStreamPasses)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#if defined(DRAV_BENCH_DAEMON_BINARY)
BENCHMARK(DaemonAgainstPlainLoop)->Apply(AgentRows);
#endif
BENCHMARK(ScreenAtLiveSizesAgainstPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
