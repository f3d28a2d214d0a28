#pragma once

// The server's hand-off lease methods as a test scripts them, and the
// takeover engine's server on loopback.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/http/curl_transport.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"
#include "tests/support/manual_clock.h"

namespace drav::testing_support {

// The hub's lease methods as the server answers them, with the manual-clock
// instant of every call.
class ScriptedLeaseHub final : public IHandoffLeaseHub {
 public:
  explicit ScriptedLeaseHub(const ManualClock& clock) : clock_(clock) {}
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginHandoffTakeoverAsync(std::string source, std::string successor,
                                                                        CancelToken) override {
    begins.push_back(clock_.SteadyNow());
    begun_with = {source, successor};
    HandoffBeginResult answer = HandoffBeginResult::Unreachable();
    if (!begin_answers.empty()) {
      answer = begin_answers.front();
      if (begin_answers.size() > 1) begin_answers.pop_front();
    }
    co_return answer;
  }
  // Answers `source_resume_answers` in turn, the last one again; a try
  // whose answer is `std::nullopt` waits for its token's cancellation.
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginSourceResumeAsync(std::string source,
                                                                            CancelToken cancel) override {
    source_resumes.push_back(clock_.SteadyNow());
    resumed_source = source;
    std::optional<HandoffBeginResult> answer = HandoffBeginResult::Unreachable();
    if (!source_resume_answers.empty()) {
      answer = source_resume_answers.front();
      if (source_resume_answers.size() > 1) source_resume_answers.pop_front();
    }
    if (!answer) {
      (void)co_await clock_.Wait(std::chrono::hours(24), cancel);
      co_return Error::Cancelled();
    }
    co_return *answer;
  }
  boost::asio::awaitable<Result<bool>> RenewHandoffTakeoverAsync(std::string token, CancelToken) override {
    renewals.push_back(clock_.SteadyNow());
    renewed_tokens.insert(token);
    co_return renew_answer;
  }
  boost::asio::awaitable<Result<void>> EndHandoffTakeoverAsync(std::string token) override {
    ended.push_back(token);
    co_return Result<void>();
  }

  std::deque<HandoffBeginResult> begin_answers;
  std::deque<std::optional<HandoffBeginResult>> source_resume_answers;
  std::vector<Clock::SteadyTime> source_resumes;
  std::string resumed_source;
  bool renew_answer = true;
  std::vector<Clock::SteadyTime> begins;
  std::pair<std::string, std::string> begun_with;
  std::vector<Clock::SteadyTime> renewals;
  std::set<std::string> renewed_tokens;
  std::vector<std::string> ended;

 private:
  const ManualClock& clock_;
};

// The takeover engine's server: the loopback test server over a real HTTP
// client on the test's loop.
class LoopbackTakeoverServer final : public ITakeoverServer {
 public:
  LoopbackTakeoverServer(boost::asio::io_context& io, std::string base_url)
      : client_("background", std::make_shared<CurlTransport>(io, TransportOptions{})), base_url_(std::move(base_url)) {}
  HttpClient Client() override { return client_; }
  std::string BaseUrl() const override { return base_url_; }

 private:
  HttpClient client_;
  std::string base_url_;
};

// A takeover engine's surroundings where nothing is handed over: no session
// is hosted here and no server is reached.
class NoHostedSessions final : public IHostedSessions {
 public:
  bool HostsSession(const SessionId&) override { return false; }
};

class NoTakeoverServer final : public ITakeoverServer {
 public:
  HttpClient Client() override { return {}; }
  std::string BaseUrl() const override { return {}; }
};

}  // namespace drav::testing_support
