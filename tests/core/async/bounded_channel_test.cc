#include "core/async/bounded_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/completion.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::FailTestOnException;

void RunChannelLoop(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(BoundedChannelTest, AFullChannelDropsTheOldestOrRefusesTheNewest) {
  asio::io_context io;
  struct Case {
    ChannelFull when_full;
    std::vector<bool> accepted;
    std::vector<int> kept;
    int64_t dropped;
  };
  for (const Case& c : {Case{ChannelFull::kDropOldest, {true, true, true, true}, {3, 4}, 2},
                        Case{ChannelFull::kRefuseNewest, {true, true, false, false}, {1, 2}, 0}}) {
    BoundedChannel<int> channel(io.get_executor(), 2, c.when_full);
    std::vector<bool> accepted;
    for (int i = 1; i <= 4; ++i) accepted.push_back(channel.TryWrite(i));
    EXPECT_EQ(accepted, c.accepted);
    std::vector<int> kept;
    while (std::optional<int> item = channel.TryRead()) kept.push_back(*item);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(channel.Dropped(), c.dropped);
  }
}

TEST(BoundedChannelTest, AChannelBoundedInBytesDropsOrRefusesPastItsBytesAndCountsWhatItHolds) {
  asio::io_context io;
  struct Case {
    ChannelFull when_full;
    bool drops_oversized;
    std::vector<std::string> kept;
    int64_t dropped;
  };
  // 10 bytes at most: "aaaa" + "bbbb" fit, "cccccc" does not; "dddddddddddd"
  // alone is larger than the bound and still goes into an empty channel,
  // unless the dropping channel drops such an element: then what was there
  // stays, and nothing sized for the large one is held.
  for (const Case& c : {Case{ChannelFull::kDropOldest, false, {"dddddddddddd"}, 3},
                        Case{ChannelFull::kDropOldest, true, {"bbbb", "cccccc"}, 2},
                        Case{ChannelFull::kRefuseNewest, false, {"aaaa", "bbbb"}, 0}}) {
    BoundedChannel<std::string> channel(io.get_executor(), 100, c.when_full,
                                        {.measure = [](const std::string& s) { return s.size(); },
                                         .capacity = 10,
                                         .drops_oversized = c.drops_oversized});
    for (std::string item : {"aaaa", "bbbb", "cccccc", "dddddddddddd"}) channel.TryWrite(item);
    size_t bytes = 0;
    for (const std::string& item : c.kept) bytes += item.size();
    EXPECT_EQ(channel.Bytes(), bytes);
    std::vector<std::string> kept;
    while (std::optional<std::string> item = channel.TryRead()) kept.push_back(*item);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(channel.Dropped(), c.dropped);
    EXPECT_EQ(channel.Bytes(), 0u);
  }
}

asio::awaitable<void> ReadAll(BoundedChannel<std::string>& channel, std::vector<std::string>& read, bool& ended,
                              CancelToken cancel) {
  while (std::optional<std::string> item = co_await channel.ReadAsync(cancel)) read.push_back(*item);
  ended = true;
}

TEST(BoundedChannelTest, TheReaderWaitsDrainsAfterCompletionAndEndsOnCancellation) {
  asio::io_context io;
  BoundedChannel<std::string> channel(io.get_executor(), 8, ChannelFull::kRefuseNewest);
  std::vector<std::string> read;
  bool ended = false;
  asio::co_spawn(io, ReadAll(channel, read, ended, {}), FailTestOnException{"reader"});
  RunChannelLoop(io);
  EXPECT_TRUE(read.empty());
  channel.TryWrite("a");
  RunChannelLoop(io);
  channel.TryWrite("b");
  channel.TryWrite("c");
  channel.Complete();
  EXPECT_FALSE(channel.TryWrite("late"));
  RunChannelLoop(io);
  EXPECT_EQ(read, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ended);

  BoundedChannel<std::string> idle(io.get_executor(), 8, ChannelFull::kDropOldest);
  CancelSource cancel;
  bool idle_ended = false;
  std::vector<std::string> nothing;
  asio::co_spawn(io, ReadAll(idle, nothing, idle_ended, cancel.Token()), FailTestOnException{"idle reader"});
  RunChannelLoop(io);
  EXPECT_FALSE(idle_ended);
  cancel.Cancel();
  RunChannelLoop(io);
  EXPECT_TRUE(idle_ended);
}

asio::awaitable<void> AwaitCompletion(Completion<int> completion, std::vector<int>& seen) {
  Result<int> value = co_await completion.Wait();
  seen.push_back(value ? *value : -1);
}

TEST(CompletionTest, EveryWaiterEarlyOrLateSeesTheOneAnswer) {
  asio::io_context io;
  Completion<int> answer(io.get_executor());
  std::vector<int> seen;
  asio::co_spawn(io, AwaitCompletion(answer, seen), FailTestOnException{"early 1"});
  asio::co_spawn(io, AwaitCompletion(answer, seen), FailTestOnException{"early 2"});
  RunChannelLoop(io);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(answer.TrySet(7));
  EXPECT_FALSE(answer.TrySet(8));
  asio::co_spawn(io, AwaitCompletion(answer, seen), FailTestOnException{"late"});
  RunChannelLoop(io);
  EXPECT_EQ(seen, (std::vector<int>{7, 7, 7}));
}

TEST(CompletionTest, AFalseAnswerStaysFalseForEveryWaiter) {
  asio::io_context io;
  Completion<bool> answer(io.get_executor());
  std::vector<int> seen;
  auto await_bool = [](Completion<bool> completion, std::vector<int>& out) -> asio::awaitable<void> {
    Result<bool> value = co_await completion.Wait();
    out.push_back(value ? static_cast<int>(*value) : -1);
  };
  asio::co_spawn(io, await_bool(answer, seen), FailTestOnException{"early"});
  RunChannelLoop(io);
  answer.TrySet(false);
  asio::co_spawn(io, await_bool(answer, seen), FailTestOnException{"late"});
  RunChannelLoop(io);
  EXPECT_EQ(seen, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace drav
