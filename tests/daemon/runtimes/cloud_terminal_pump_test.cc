#include "daemon/runtimes/cloud_terminal_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The hub side of the mirror: records what arrives, and can be down, fail
// sends or leave them hanging.
class FakeSender final : public ITerminalMirrorSender {
 public:
  struct Sent {
    milliseconds at;
    std::string what;  // "size 80x24" or the output bytes
    bool operator==(const Sent&) const = default;
  };
  explicit FakeSender(const testing_support::ManualClock& clock) : clock_(clock), start_(clock.SteadyNow()) {}

  bool IsConnected() const override { return connected; }
  asio::awaitable<Result<void>> SendTerminalOutputAsync(const std::string& agent_id, TerminalChunk bytes,
                                                        CancelToken cancel) override {
    co_return co_await Send(agent_id, *bytes, cancel);
  }
  asio::awaitable<Result<void>> SendTerminalDimensionsAsync(const std::string& agent_id, int32_t cols, int32_t rows,
                                                            CancelToken cancel) override {
    co_return co_await Send(agent_id, "size " + std::to_string(cols) + "x" + std::to_string(rows), cancel);
  }

  std::vector<std::string> Delivered() const {
    std::vector<std::string> out;
    for (const Sent& sent : delivered) out.push_back(sent.what);
    return out;
  }

  bool connected = true;
  int fail_next = 0;
  // The next failing send also takes the connection down.
  bool drop_with_failure = false;
  bool hang = false;
  int attempts = 0;
  std::vector<Sent> delivered;

 private:
  asio::awaitable<Result<void>> Send(const std::string& agent_id, std::string what, CancelToken cancel) {
    EXPECT_EQ(agent_id, "a1");
    ++attempts;
    if (hang) {
      Event never(co_await asio::this_coro::executor);
      co_await never.Wait(cancel);
      co_return Error::Cancelled();
    }
    if (fail_next > 0) {
      --fail_next;
      if (drop_with_failure) connected = false;
      co_return Error::Make(ErrorReason::kIo, "send failed");
    }
    delivered.push_back(Sent{std::chrono::duration_cast<milliseconds>(clock_.SteadyNow() - start_), std::move(what)});
    co_return Result<void>();
  }
  const testing_support::ManualClock& clock_;
  const Clock::SteadyTime start_;
};

class CloudTerminalPumpTest : public testing::Test {
 protected:
  void SetUp() override {
    sink_ = CloudTerminalSink::Start(io_.get_executor(), "a1", output_lock_, buffer_, clock_, Logger("mirror"),
                                     CloudTerminalSinkOptions{}, {}, CloudTerminalPump(sender_));
    RunLoop();
  }
  void TearDown() override {
    sink_->DisposeAsync();
    sender_->hang = false;
    Advance(1s);
  }
  void RunLoop() {
    io_.restart();
    io_.poll();
  }
  void Advance(milliseconds by) {
    RunLoop();
    for (milliseconds moved{0}; moved < by; moved += 10ms) {
      clock_.Advance(10ms);
      RunLoop();
    }
  }
  void Output(std::string bytes) {
    {
      std::lock_guard lock(output_lock_);
      auto chunk = std::make_shared<const std::string>(std::move(bytes));
      buffer_.Append(chunk);
      sink_->OfferLocked(chunk);
    }
    RunLoop();
  }
  void Size(int32_t cols, int32_t rows) {
    {
      std::lock_guard lock(output_lock_);
      sink_->TryEnqueueSizeLocked(cols, rows);
    }
    RunLoop();
  }

  asio::io_context io_;
  std::mutex output_lock_;
  TerminalOutputBuffer buffer_;
  testing_support::ManualClock clock_;
  testing_support::CapturedLog log_;
  Shared<FakeSender> sender_ = MakeShared<FakeSender>(clock_);
  std::shared_ptr<CloudTerminalSink> sink_;
};

TEST_F(CloudTerminalPumpTest, ItemsGoOutInOrderAndAreHeldWhileTheHubIsAwayWithoutCountingFailures) {
  Size(80, 24);
  Output("hello");
  EXPECT_EQ(sender_->Delivered(), (std::vector<std::string>{"size 80x24", "hello"}));

  sender_->fail_next = 1;
  sender_->drop_with_failure = true;
  Output("during the outage");
  Output("after it");
  EXPECT_EQ(sender_->attempts, 3) << "attempted once, then held";
  Advance(10s);
  EXPECT_EQ(sender_->attempts, 3) << "nothing is attempted while the hub is away";
  sender_->connected = true;
  Advance(500ms);
  EXPECT_EQ(sender_->Delivered(),
            (std::vector<std::string>{"size 80x24", "hello", "during the outage", "after it"}));
  EXPECT_FALSE(sink_->IsDesynchronized());
  EXPECT_EQ(sink_->Desyncs(), 0);
}

TEST_F(CloudTerminalPumpTest, FiveFailuresOnALiveHubDesyncAndTheResyncRepaintsFromTheBuffer) {
  Size(100, 30);
  Output("one");
  sender_->fail_next = 5;
  Output("two");
  Output("three");
  Advance(1900ms);
  EXPECT_EQ(sink_->Desyncs(), 0) << "four failures so far";
  Advance(200ms);
  EXPECT_EQ(sink_->Desyncs(), 1);
  EXPECT_TRUE(log_.Contains("send kept failing"));
  EXPECT_EQ(sender_->Delivered(),
            (std::vector<std::string>{"size 100x30", "one", "size 100x30", "\x1b" "c", "one", "two", "three"}))
      << "the last size, a full reset, then the retained output, each once";
  EXPECT_FALSE(sink_->IsDesynchronized());
  Output("four");
  EXPECT_EQ(sender_->Delivered().back(), "four") << "live again after the replay";
}

TEST_F(CloudTerminalPumpTest, AResyncWithoutAKnownSizeStartsWithTheReset) {
  sender_->connected = false;
  const std::string mib(1024 * 1024, 'x');
  Output(mib);  // taken by the pump and held
  Output(mib);
  Output(mib);
  ASSERT_FALSE(sink_->IsDesynchronized());
  Output(mib);  // over the 2 MiB budget
  ASSERT_TRUE(sink_->IsDesynchronized());
  sender_->connected = true;
  Advance(600ms);
  std::vector<std::string> delivered = sender_->Delivered();
  ASSERT_EQ(delivered.size(), 3u) << "the reset, then the 2 MiB the buffer retains";
  EXPECT_TRUE(delivered[0] == "\x1b" "c") << "the held chunk was given up for the replay";
  EXPECT_TRUE(delivered[1] == mib);
  EXPECT_FALSE(sink_->IsDesynchronized());
}

TEST_F(CloudTerminalPumpTest, AHangingSendIsCutShortAtTheDrainBoundAndThePumpEndsOnCancellation) {
  sender_->hang = true;
  Output("stuck");
  Output(std::string(1000, 'q'));
  Completion<Done> ended = sink_->StopAsync();
  Advance(1900ms);
  EXPECT_FALSE(ended.IsDone());
  Advance(200ms);
  EXPECT_TRUE(ended.IsDone());
  EXPECT_TRUE(log_.Contains("cut short with 1000 bytes unsent"));
  EXPECT_FALSE(log_.Contains("abandoning"));
  EXPECT_TRUE(sink_->SourcesDisposed());
}

}  // namespace
}  // namespace drav
