#pragma once

// What a subagent scan test stands on: a scratch folder for the vendor's
// real files, a loopback server whose answer the test sets, a recorder host
// double, a line log and a scan context over them, and a subagent scan loop
// run to its end.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/recorder_host_double.h"
#include "tests/support/scratch_dir_test.h"

namespace drav::testing_support {

class SubagentScanTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Back-off waits move the clock at once; the attempt limits stay
    // pending so that real requests are not cut short.
    clock_.park_at_least = std::chrono::seconds(5);
  }

  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    std::optional<T> result = AwaitInTest(io_, std::move(task));
    EXPECT_TRUE(result.has_value()) << "the task did not finish";
    return result ? std::move(*result) : T{};
  }
  // One scan of `loop` after a drain of `transcript` that read `lines`.
  void Scan(SubagentScanLoop& loop, const std::filesystem::path& transcript, const std::vector<std::string>& lines = {},
            CancelToken cancel = {}) {
    auto scan = [&]() -> boost::asio::awaitable<bool> {
      co_await loop.ScanAsync(transcript.string(), lines, cancel);
      co_return true;
    };
    EXPECT_TRUE(Await(scan())) << "the scan did not finish";
  }
  void Answer(std::function<testing::TestResponse(const testing::ReceivedRequest&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void AnswerStatus(int status) {
    Answer([status](const testing::ReceivedRequest&) { return testing::TestResponse{.status = status}; });
  }
  // The bodies posted to `target` since the last call.
  std::vector<std::string> TakePosts(const std::string& target = "/hooks/subagent-start") {
    std::vector<std::string> bodies;
    const std::vector<testing::ReceivedRequest> requests = server_.requests();
    for (size_t i = seen_; i < requests.size(); ++i) {
      if (requests[i].target == target) bodies.push_back(requests[i].body);
    }
    seen_ = requests.size();
    return bodies;
  }
  // The lines of the log that start with `prefix`.
  std::vector<std::string> LinesFrom(std::string_view prefix) const {
    std::vector<std::string> lines;
    for (std::string& line : log_.Lines()) {
      if (line.starts_with(prefix)) lines.push_back(std::move(line));
    }
    return lines;
  }

  boost::asio::io_context io_;
  FakeTime clock_;
  std::mutex mutex_;
  std::function<testing::TestResponse(const testing::ReceivedRequest&)> answer_ = [](const testing::ReceivedRequest&) {
    return testing::TestResponse{.status = 200};
  };
  testing::HttpTestServer server_{[this](const testing::ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    return answer_(request);
  }};
  FixedHttpClient http_{HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{}))};
  ScriptedRecorderHost host_;
  LineLog log_;
  ConfigRoot config_{"/nowhere"};
  std::string url_ = server_.Url("");
  SubagentScanContext context_{
      .host = host_, .config = config_, .url = url_, .http = http_, .time = clock_, .log = log_};
  size_t seen_ = 0;
};

}  // namespace drav::testing_support
