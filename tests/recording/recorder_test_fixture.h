#pragma once

// A recorder's world for tests: a scratch configuration root, a transcript
// that a child process appends to, the manual clock, the recording
// transport double and a loop the test steps one clock second at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/thread_pool.h"
#include "recording/canonical/transcript_post.h"
#include "recording/row_stamper.h"
#include "recording/transcript_recorder.h"
#include "tests/recording/redaction/capture_test_util.h"
#include "tests/support/child_run.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_transport_double.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/vendor_inputs_double.h"

namespace drav::testing_support {

class CountingBeat final : public RecorderBeat {
 public:
  void Beat() override { ++beats; }
  int beats = 0;
};

class StandaloneOwner final : public IRecorderOwner {
 public:
  bool IsAbandoned() const override { return abandoned; }
  void OnConnectAbandoned(Completion<int32_t>) override { ++abandoned_connects; }
  bool abandoned = false;
  int abandoned_connects = 0;
};

inline std::string ClaudeSystem(int n) { return R"({"type":"system","n":)" + std::to_string(n) + "}"; }
inline std::string ClaudeUser(const std::string& text) {
  return R"({"type":"user","message":{"role":"user","content":")" + text + R"("}})";
}
inline std::string ClaudeAssistant(const std::string& text) {
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + R"("}]}})";
}
inline std::string CodexLine(int n) {
  return R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"step )" +
         std::to_string(n) + R"("}]}})";
}

class RecorderTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    server_.url = "https://team.example";
    server_.config_root = (root_ / "config").string();
    std::filesystem::create_directories(root_ / "projects");
    roots_.emplace(std::vector<std::string>{(root_ / "projects").string()});
    vendor_.emplace(ConfigRoot(server_.config_root), clock_, log_);
  }
  void TearDown() override {
    // Nothing of a recorder may still wait on the loop when the fixture's
    // members go.
    for (const auto& recorder : recorders_) recorder->Dispose();
    AdvanceUntil([] { return false; }, 10);
    recorders_.clear();
    Settle();
    ScratchDirTest::TearDown();
  }

  RecordingSource Source(const std::string& vendor, std::optional<std::string> agent = std::nullopt,
                         const std::string& session = "s1") {
    return RecordingSource{session, std::move(agent), (root_ / "projects" / (session + ".jsonl")).string(), vendor,
                           root_.string()};
  }

  // The fixture's objects as a recorder's context, with `housekeeping`.
  RecorderContext ContextWith(IRecorderHousekeeping& housekeeping) {
    return RecorderContext{.server = server_,
                           .housekeeping = housekeeping,
                           .redaction_clock = SystemClock(),
                           .log = log_,
                           .beat = beat_,
                           .transcript_roots = *roots_,
                           .vendor_inputs = vendor_->inputs,
                           .writes = SystemAtomicWriteCalls()};
  }

  std::shared_ptr<TranscriptRecorder> Make(const RecordingSource& source, const RecorderClaims* claims = nullptr) {
    auto recorder = TranscriptRecorder::Create(source, transport_, stamps_in_use_, clock_,
                                               ContextWith(*housekeeping_in_use_), claims, owner_, io_.get_executor());
    recorders_.push_back(recorder);
    return recorder;
  }

  // The lines appended by another process, as the vendor writes them.
  static void Append(const std::string& path, const std::vector<std::string>& lines) {
    std::vector<std::string> argv{"/bin/sh", "-c", "f=$0; for l in \"$@\"; do printf '%s\\n' \"$l\" >> \"$f\"; done",
                                  path};
    argv.insert(argv.end(), lines.begin(), lines.end());
    ASSERT_EQ(RunChild(argv).exit_code, 0);
  }

  // Runs the loop until nothing is ready and the pool is idle.
  void Settle() {
    for (int round = 0; round < 100000; ++round) {
      io_.restart();
      const size_t ran = io_.poll();
      const bool idle = WaitForPoolIdle(std::chrono::milliseconds(50));
      io_.restart();
      if (ran == 0 && idle && io_.poll() == 0) return;
    }
    ADD_FAILURE() << "the loop never settled";
  }

  // Steps the clock a second at a time until `done`, at most `seconds`.
  bool AdvanceUntil(const std::function<bool()>& done, int seconds = 120) {
    Settle();
    for (int step = 0; step < seconds && !done(); ++step) {
      clock_.Advance(std::chrono::seconds(1));
      Settle();
    }
    return done();
  }

  void Start(const std::shared_ptr<TranscriptRecorder>& recorder, CancelToken cancel = {}) {
    run_done_ = false;
    run_result_.reset();
    boost::asio::co_spawn(io_, recorder->RunAsync(cancel), [this](std::exception_ptr failure, Result<void> result) {
      EXPECT_FALSE(failure);
      run_result_ = result;
      run_done_ = true;
    });
  }

  Result<void> Finish(const std::shared_ptr<TranscriptRecorder>& recorder, CancelToken cancel = {}) {
    std::optional<Result<void>> finished;
    boost::asio::co_spawn(io_, recorder->FinishAsync(cancel), [&](std::exception_ptr failure, Result<void> result) {
      EXPECT_FALSE(failure);
      finished = result;
    });
    EXPECT_TRUE(AdvanceUntil([&] { return finished.has_value(); }, 60));
    return finished.value_or(Error::Make(ErrorReason::kTimeout, "FinishAsync never ended"));
  }

  bool Logged(const std::string& fragment) const {
    for (const std::string& line : log_.Lines()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  int Count(const std::string& fragment) const {
    int count = 0;
    for (const std::string& line : log_.Lines()) count += line.find(fragment) != std::string::npos;
    return count;
  }

  static std::vector<int32_t> Numbers(const TranscriptBatch& batch) {
    return batch.line_numbers.value_or(std::vector<int32_t>{});
  }

  boost::asio::io_context io_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50))};
  RecordingTransportDouble transport_{io_.get_executor()};
  NoHousekeeping housekeeping_;
  LineLog log_;
  CountingBeat beat_;
  StandaloneOwner owner_;
  RecorderServer server_;
  // The housekeeping the recorders Make builds are given; a test may put its
  // own in place first.
  IRecorderHousekeeping* housekeeping_in_use_ = &housekeeping_;
  // Likewise a stamper, which sees each line of a pass before it is sent;
  // none by default, as for every source without an input log.
  std::optional<std::reference_wrapper<IRowStamper>> stamps_in_use_;
  std::optional<TranscriptRoots> roots_;
  // The vendors' reading inputs: the Cursor markers, the Antigravity usage
  // rows the recorders read.
  std::optional<VendorInputsDouble> vendor_;
  std::vector<std::shared_ptr<TranscriptRecorder>> recorders_;
  bool run_done_ = false;
  std::optional<Result<void>> run_result_;
};

}  // namespace drav::testing_support
