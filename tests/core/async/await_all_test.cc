#include "core/async/await_all.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/event.h"
#include "tests/support/run_awaitable.h"

namespace drav {
namespace {

namespace asio = boost::asio;

using testing_support::RunReadyHandlers;

asio::awaitable<std::string> AfterEvent(Event& event, std::string answer, bool fail = false) {
  co_await event.Wait({}, Event::AsioCancellation::kIgnored);
  if (fail) throw std::runtime_error(answer);
  co_return answer;
}

// The tasks may use what their caller holds, so a cancellation of the
// caller neither ends the wait early nor throws: the results (or the first
// failure) come once every task ended.
TEST(AwaitAllTest, ACancelledCallerStillWaitsForEveryTask) {
  struct Case {
    const char* name;
    bool second_fails;
  };
  for (const Case& c : {Case{"results", false}, Case{"a failure", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Event first(io.get_executor());
    Event second(io.get_executor());
    asio::cancellation_signal signal;
    std::vector<std::string> results;
    std::string failure;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<asio::awaitable<std::string>> tasks;
          tasks.push_back(AfterEvent(first, "one"));
          tasks.push_back(AfterEvent(second, "two", c.second_fails));
          try {
            results = co_await AwaitAll(std::move(tasks));
          } catch (const std::runtime_error& e) {
            failure = e.what();
          }
        },
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr thrown) {
          EXPECT_FALSE(thrown);
          ended = true;
        }));
    RunReadyHandlers(io);
    signal.emit(asio::cancellation_type::terminal);
    first.Set();
    RunReadyHandlers(io);
    EXPECT_FALSE(ended) << "one task still runs";
    second.Set();
    RunReadyHandlers(io);
    ASSERT_TRUE(ended);
    if (c.second_fails) {
      EXPECT_EQ(failure, "two");
    } else {
      EXPECT_EQ(results, (std::vector<std::string>{"one", "two"}));
    }
  }
}

}  // namespace
}  // namespace drav
