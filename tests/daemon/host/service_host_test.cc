#include "daemon/host/service_host.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"

namespace drav {
namespace {

class RecordingService final : public IHostedService {
 public:
  RecordingService(std::string name, std::vector<std::string>& journal, bool fail_start = false,
                   bool fail_stop = false)
      : name_(std::move(name)), journal_(journal), fail_start_(fail_start), fail_stop_(fail_stop) {}
  std::string_view Name() const override { return name_; }
  boost::asio::awaitable<void> StartAsync(CancelToken) override {
    journal_.push_back("start " + name_);
    if (fail_start_) throw std::runtime_error("cannot start");
    co_return;
  }
  boost::asio::awaitable<void> StopAsync() override {
    journal_.push_back("stop " + name_);
    if (fail_stop_) throw std::runtime_error("cannot stop");
    co_return;
  }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  bool fail_start_;
  bool fail_stop_;
};

boost::asio::awaitable<int> StartThenStop(ServiceHost& host) {
  try {
    co_await host.StartAsync();
  } catch (const std::exception&) {
  }
  co_await host.StopAsync();
  co_return 0;
}

TEST(ServiceHostTest, StartsInOrderAndStopsInReverseEvenWhenOneFails) {
  struct Case {
    const char* label;
    int fail_start_at;  // -1: none
    int fail_stop_at;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"all well", -1, -1, {"start a", "start b", "start c", "stop c", "stop b", "stop a"}},
      {"a stop fails", -1, 1, {"start a", "start b", "start c", "stop c", "stop b", "stop a"}},
      {"a start fails", 1, -1, {"start a", "start b", "stop b", "stop a"}},
  };
  for (const auto& c : cases) {
    testing_support::CapturedLog log;
    boost::asio::io_context io;
    std::vector<std::string> journal;
    std::vector<std::string> notes;
    ServiceHost host(Logger("drav.Host"));
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
      host.Add(std::make_shared<RecordingService>(names[i], journal, i == c.fail_start_at, i == c.fail_stop_at));
    }
    host.OnStopping([&] { notes.push_back("stopping"); });
    host.OnStopped([&] { notes.push_back("stopped"); });
    testing_support::AwaitInTest(io, StartThenStop(host));
    EXPECT_EQ(journal, c.journal) << c.label;
    EXPECT_EQ(notes, (std::vector<std::string>{"stopping", "stopped"})) << c.label;
    EXPECT_EQ(log.Contains("Hosted service b failed to stop: cannot stop"), c.fail_stop_at == 1) << c.label;
  }
}

boost::asio::awaitable<int> WaitThenCount(ServiceHost& host, int& woke) {
  co_await host.WaitForShutdownAsync();
  ++woke;
  co_return woke;
}

TEST(ServiceHostTest, StopApplicationWakesTheWaitOnceAndCancelsTheToken) {
  boost::asio::io_context io;
  ServiceHost host(Logger("drav.Host"));
  int stopping_notes = 0;
  host.OnStopping([&] { ++stopping_notes; });
  int woke = 0;
  boost::asio::co_spawn(io, WaitThenCount(host, woke), boost::asio::detached);
  io.poll();
  EXPECT_EQ(woke, 0);
  EXPECT_FALSE(host.Stopping().IsCancelled());
  host.StopApplication();
  host.StopApplication();
  io.poll();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(stopping_notes, 1);
  EXPECT_TRUE(host.Stopping().IsCancelled());
}

}  // namespace
}  // namespace drav
