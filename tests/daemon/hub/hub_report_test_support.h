#pragma once

// A ServerConnection against the loopback hub, with helpers for starting an
// operation on the loop, reading what the server received, and scripting
// its answers.

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "tests/daemon/hub/hub_test_fixture.h"

namespace drav::testing_support {

class HubReportTest : public HubConnectionTest {
 protected:
  // Starts `make()`'s awaitable on the loop.
  template <typename MakeAwaitable>
  auto Start(MakeAwaitable make) {
    std::promise<decltype(make())> made;
    loop_.Do([&] { made.set_value(make()); });
    return loop_.Start(made.get_future().get());
  }

  template <typename T>
  static T Await(std::future<T>& future) {
    if (future.wait_for(kHubTestDeadline) != std::future_status::ready) throw std::runtime_error("operation deadline");
    return future.get();
  }

  size_t Count(std::string_view target) const {
    return test_server::CountMessages(server_.Records(), signalr::MessageType::kInvocation, target);
  }

  bool WaitForCount(std::string_view target, size_t count) const {
    return server_.WaitFor(
        [&](const test_server::ServerRecords& r) {
          return test_server::CountMessages(r, signalr::MessageType::kInvocation, target) >= count;
        },
        kHubTestDeadline);
  }

  // Every invocation of `target` (with or without an id), arguments parsed.
  std::vector<std::vector<boost::json::value>> Invocations(std::string_view target) const {
    std::vector<std::vector<boost::json::value>> out;
    for (const auto& m : server_.Records().messages) {
      if (m.message.type != signalr::MessageType::kInvocation || m.message.target != target) continue;
      std::vector<boost::json::value>& arguments = out.emplace_back();
      for (const auto& raw : m.message.arguments) arguments.push_back(boost::json::parse(raw));
    }
    return out;
  }

  // The order in which the server received invocations of these targets.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& m : server_.Records().messages) {
      if (m.message.type == signalr::MessageType::kInvocation) out.push_back(m.message.target);
    }
    return out;
  }

  void Answer(std::string method, std::function<std::optional<test_server::InvocationAnswer>()> answer) {
    server_.AnswerInvocations(std::move(method),
                              [answer = std::move(answer)](const signalr::HubMessage&) { return answer(); });
  }
  void AnswerResult(std::string method, std::string result) {
    Answer(std::move(method), [result] { return test_server::InvocationAnswer{.result = result}; });
  }
  void AnswerError(std::string method, std::string error) {
    Answer(std::move(method), [error] { return test_server::InvocationAnswer{.error = error}; });
  }
  void NeverAnswer(std::string method) {
    Answer(std::move(method), []() -> std::optional<test_server::InvocationAnswer> { return std::nullopt; });
  }

  size_t CountLines(std::string_view fragment) const {
    size_t lines = 0;
    for (const auto& text : log_.Texts()) lines += text.find(fragment) != std::string::npos;
    return lines;
  }

  // Advances the manual clock in small steps until `condition` holds: for
  // waits whose exact moment does not matter.
  bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    return WaitUntil(
        [&] {
          if (condition()) return true;
          manual_clock_.Advance(step);
          return false;
        },
        kHubTestDeadline);
  }

  // Connected on the manual clock.
  void ConnectManual() { Connect(&manual_clock_); }
};

}  // namespace drav::testing_support
