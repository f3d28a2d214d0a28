/*
 * Runs a recorder and its coroutines on one io_context that moves only when a test polls it, with
 * time taken from a manual clock. Settle runs whatever can run without time passing, AdvanceUntil
 * alternates it with clock steps, and Run and RunVoid build on that to finish a single task. The
 * doubles, the probe and the scratch directories belong to the fixture, so they keep their counts,
 * answers and files when Make replaces the recorder. Make disposes of the previous recorder first,
 * and a test that needs the server's decision calls Answer as well.
 */
#pragma once

// The daemon recorder over a scratch configuration root: a Claude projects
// root with one project folder, the recording transport double behind a
// link factory, scripted session-end posts, the control connection's probe
// answered as the test says, and a loop the test steps one clock second at
// a time.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/process/process_runner.h"
#include "daemon/recording/daemon_recorder.h"
#include "tests/support/captured_log.h"
#include "tests/support/daemon_recorder_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/recording_transport_double.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/start_task.h"
#include "tests/support/vendor_inputs_double.h"

namespace drav::testing_support {

inline constexpr char kRecorderDaemon[] = "wt-daemon";
// Serves as the claim key and names files too: the claim is this id with ".claim", the transcript
// this id with ".jsonl".
inline constexpr char kRecordedSession[] = "6f9619ff8b86d011b42d00c04fc964ff";

// Links made by the factory all hand out the same transport, so settings and records on it carry
// over from one link to the next.
class DoubleLink final : public IRecorderLink {
 public:
  explicit DoubleLink(RecordingTransportDouble& transport) : transport_(transport) {}
  ISilenceableRecorderTransport& Transport() override { return transport_; }
  boost::asio::awaitable<void> DisposeAsync() override {
    ++disposals;
    co_return;
  }
  int disposals = 0;

 private:
  RecordingTransportDouble& transport_;
};

class DoubleLinks final : public IRecorderLinkFactory {
 public:
  explicit DoubleLinks(RecordingTransportDouble& transport) : transport_(transport) {}
  std::unique_ptr<IRecorderLink> Create() override {
    ++created;
    auto link = std::make_unique<DoubleLink>(transport_);
    last = link.get();
    return link;
  }
  int created = 0;
  // Borrowed: the caller of Create owns the link, so this pointer is good only while that owner
  // keeps it.
  DoubleLink* last = nullptr;  // the link made last; none before the first

 private:
  RecordingTransportDouble& transport_;
};

// The sources whose read-ahead the recorder started.
class StartedWarmups final : public IRecordingWarmup {
 public:
  // An awaitable's body runs only once it is awaited or spawned, so a source listed here had its
  // read-ahead really run, not merely created.
  boost::asio::awaitable<void> WarmAsync(RecordedSource source, CancelToken) override {
    started.push_back(std::move(source));
    co_return;
  }
  std::vector<RecordedSource> started;
};

// Session ends as posted, answered in turn (delivered after the script).
class ScriptedEnds final : public ISessionEndPosting {
 public:
  boost::asio::awaitable<SessionEndDelivery> PostAsync(RecordedSource source, std::string body) override {
    // Recorded before the answer is chosen, so posts that get a failing answer are listed too.
    // With one answer scripted and two posts, the first gets the scripted one and the second
    // kDelivered.
    posted.push_back({std::move(source), std::move(body)});
    if (answers.empty()) co_return SessionEndDelivery::kDelivered;
    SessionEndDelivery answer = answers.front();
    answers.pop_front();
    co_return answer;
  }
  std::deque<SessionEndDelivery> answers;
  std::vector<std::pair<RecordedSource, std::string>> posted;
};

struct CountedRefusals final : IRecordingRefusalListener {
  void SaidNo() override { ++count; }
  int count = 0;
};

class DaemonRecorderTest : public ScratchDirTest {
 protected:
  // The base class goes first because the paths below build on root_. DRAV_WATCHER_DIR is cleared
  // so that a value from the surrounding shell cannot influence where Watchers() points.
  void SetUp() override {
    ScratchDirTest::SetUp();
    ::unsetenv("DRAV_WATCHER_DIR");
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "state");
    std::filesystem::create_directories(Project());
    // Built here rather than with the other members because it takes Root(), which needs the
    // scratch directory.
    vendor_.emplace(Root(), clock_, marker_log_);
  }
  void TearDown() override {
    // The recorder ends while its doubles, the loop and the scratch directory still exist. The
    // Settle further down lets leftover handlers run before the base class takes its turn.
    DisposeRecorder();
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    Settle();
    ScratchDirTest::TearDown();
  }

  std::filesystem::path Project() const { return root_ / "claude" / "projects" / "-repo"; }
  ConfigRoot Root() const { return ConfigRoot((root_ / "config").string()); }
  WatcherPaths Watchers() const { return WatcherPaths::FromEnvironment(Root()); }

  // A table's next row starts from a recorder whose work has ended.
  void DisposeRecorder() {
    // Nothing to end before the first Make, or when a test never made a recorder.
    if (!recorder_) return;
    bool disposed = false;
    boost::asio::co_spawn(io_, recorder_->DisposeAsync(), [&](std::exception_ptr) { disposed = true; });
    // Disposal may wait on clock_, which stands still by itself, so it is stepped for up to 30
    // seconds of test time.
    AdvanceUntil([&] { return disposed; }, 30);
    recorder_.reset();
  }

  // The reference holds until the next Make or the end of the test. Files under config and state
  // and the probe's answer are left alone, so calling it twice acts like a daemon restart.
  DaemonRecorder& Make(bool switch_on = true) {
    DisposeRecorder();
    DaemonRecorderSettings settings{.daemon_name = kRecorderDaemon,
                                    .record_hosted_claude = switch_on,
                                    .server_url = "https://team.example",
                                    .config_root = Root(),
                                    .state_directory = (root_ / "state").string(),
                                    .run = SessionEndRun{.agent_host_id = "host-1", .daemon_epoch = "epoch-1"}};
    recorder_ =
        std::make_unique<DaemonRecorder>(io_.get_executor(), std::move(settings), probe_,
                                         DaemonRecorderParts{.links = links_,
                                                             .housekeeping = housekeeping_,
                                                             .session_ends = ends_,
                                                             .cli = cli_,
                                                             .warmup = warmup_,
                                                             .binaries = binaries_,
                                                             .vendor_inputs = vendor_->inputs,
                                                             .writes = SystemAtomicWriteCalls()},
                                         TranscriptRoots({(root_ / "claude" / "projects").string()}), clock_,
                                         LoggerFactory::Instance().CreateLogger("drav.Recording.DaemonRecorder"));
    return *recorder_;
  }

  // The control connection's answer to whether the server records.
  void Answer(bool records) {
    bool done = false;
    // The lambda's capture lives in ask itself, not in the coroutine it returns, so ask has to
    // stay alive until the probe is done. Stepping the clock below, before this function returns,
    // sees to that.
    auto ask = [records](CancelToken) -> boost::asio::awaitable<Result<void>> {
      if (records) co_return Result<void>();
      // The server's own reply for a method it lacks; any other failure is
      // no answer at all, and the probe would ask again.
      co_return Error::Make("server",
                            "Failed to invoke 'WatcherDetach' due to an error on the server. "
                            "HubException: Method does not exist.");
    };
    boost::asio::co_spawn(io_, probe_.AskUntilAnsweredAsync(ask, clock_, CancelToken()),
                          [&](std::exception_ptr, std::optional<bool>) { done = true; });
    EXPECT_TRUE(AdvanceUntil([&] { return done; }, 5)) << "the probe was never answered";
  }

  // Builds the description only: the transcript file does not exist until a test writes it. The
  // path follows the session, so another session id also gets another transcript.
  RecordedSource Hosted(const std::string& agent = "a1", const std::string& session = kRecordedSession) const {
    return RecordedSource{.agent_id = agent,
                          .session_id = session,
                          .subagent_id = std::nullopt,
                          .transcript_path = (Project() / (session + ".jsonl")).string(),
                          .vendor = "claude",
                          .cwd = "/repo"};
  }
  // Differs from a hosted source in two fields: the agent id is empty, and a process is attached.
  RecordedSource Terminal(ProcessIncarnation process, const std::string& session = kRecordedSession) const {
    RecordedSource source = Hosted("", session);
    source.process = std::move(process);
    return source;
  }

  // A live child process and its incarnation.
  ProcessIncarnation Sleeper() {
    // The child does nothing but exec or _exit. _exit skips the exit handlers and buffered output
    // copied from the test process, which must not run twice.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Remembered so that TearDown kills and reaps children the test leaves running.
    children_.push_back(pid);
    return ProcessIncarnation{.pid = pid, .start_token = ProcessStartToken::ForPid(pid).value_or("")};
  }
  void Kill(const ProcessIncarnation& process) {
    ::kill(process.pid, SIGKILL);
    int status = 0;
    ::waitpid(process.pid, &status, 0);
    // Once reaped, the pid may be given to an unrelated process, and TearDown would kill that one
    // if the number stayed on the list.
    std::erase(children_, process.pid);
  }

  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, which lets tests compare with "" for "no claim file".
  // An empty file looks the same, so tests that care ask for existence as well.
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path ClaimFile(const std::string& key = kRecordedSession) const {
    return std::filesystem::path(Watchers().directory) / (key + ".claim");
  }
  std::string Listed() const { return Read(root_ / "state" / "recording-sources.json"); }

  // Runs everything that is ready, without moving the clock: a coroutine waiting on clock_ counts
  // as settled.
  void Settle() {
    for (int round = 0; round < 100000; ++round) {
      // An io_context that runs out of work stops, and a stopped one runs nothing until it is
      // restarted, hence the restart ahead of each poll.
      io_.restart();
      const size_t ran = io_.poll();
      const bool idle = WaitForPoolIdle(std::chrono::milliseconds(50));
      io_.restart();
      // Pool work may post back to the loop after the first poll, so a round counts as quiet only
      // if that poll ran nothing, the pool is idle, and another poll finds nothing either.
      if (ran == 0 && idle && io_.poll() == 0) return;
    }
    ADD_FAILURE() << "the loop never settled";
  }
  bool AdvanceUntil(const std::function<bool()>& done, int seconds = 120,
                    std::chrono::milliseconds step = std::chrono::seconds(1)) {
    // Settles before the first step, so work that needs no time finishes with the clock unmoved.
    Settle();
    // The limit counts steps, not seconds, once step is changed: 120 steps of 50 ms cover 6
    // seconds.
    for (int i = 0; i < seconds && !done(); ++i) {
      clock_.Advance(step);
      Settle();
    }
    return done();
  }
  // Runs `task` to its end, stepping the clock.
  template <typename T>
  T Run(boost::asio::awaitable<T> task, int seconds = 120) {
    std::optional<T> out;
    StartTask(io_.get_executor(), StoreResult(std::move(task), out), [&](std::exception_ptr failure) {
      EXPECT_FALSE(failure);
      // A failed task answers a value-initialised T.
      if (failure) out.emplace();
    });
    EXPECT_TRUE(AdvanceUntil([&] { return out.has_value(); }, seconds));
    // If the task is still unfinished when the steps run out, value() throws on the empty
    // optional, and the test stops there instead of going on with a made-up result.
    return std::move(out.value());
  }
  void RunVoid(boost::asio::awaitable<void> task, int seconds = 120) {
    bool done = false;
    StartTask(io_.get_executor(), std::move(task), [&](std::exception_ptr failure) {
      EXPECT_FALSE(failure);
      done = true;
    });
    EXPECT_TRUE(AdvanceUntil([&] { return done; }, seconds));
  }

  CapturedLog log_;
  // Members are destroyed in reverse order, so the recorder and the doubles declared below go
  // before the loop whose executor they were given. Keep it above them.
  boost::asio::io_context io_;
  // Near the real time: claim files are fresh by their modification times.
  ManualClock clock_{SystemClock().UtcNow()};
  RecordingTransportDouble transport_{io_.get_executor()};
  DoubleLinks links_{transport_};
  NoRecorderHousekeeping housekeeping_;
  const BinaryProbe binaries_{std::vector<std::string>{}};
  ScriptedEnds ends_;
  StartedWarmups warmup_;
  ProcessRunner runner_;
  CliHandOff cli_{io_.get_executor(), runner_,
                  std::nullopt,       "https://team.example",
                  "/nowhere",         LoggerFactory::Instance().CreateLogger("drav.Recording.DaemonRecorder")};
  // Declared ahead of probe_, which is handed a reference to it.
  CountedRefusals refusals_;
  RecordingProbe probe_{io_.get_executor(), refusals_};
  LineLog marker_log_;
  std::optional<VendorInputsDouble> vendor_;
  // Declared after the parts it refers to, so it is destroyed before them. Empty until the first
  // Make.
  std::unique_ptr<DaemonRecorder> recorder_;
  std::vector<pid_t> children_;
};

}  // namespace drav::testing_support
