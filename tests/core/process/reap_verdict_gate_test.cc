/*
 * Drives a gate that a process's reap and its non-failure status sends both have to pass. A reap
 * starts at most once, and not after sealing; once one has started inside the launch window, later
 * sends are refused. The callbacks count or number their own starts, so the tests see what ran and
 * in which order, not just what the gate answered.
 */
#include "core/process/reap_verdict_gate.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/launch_window_double.h"

namespace drav {
namespace {

TEST(ReapVerdictGateTest, StartsOneReapAndNoneAfterSealing) {
  const testing_support::LaunchWindowDouble closed(false);
  int reaps = 0;
  ReapVerdictGate gate(closed);
  auto start = [&] {
    EXPECT_EQ(closed.asked(), 1) << "the launch window is asked before the reap starts";
    ++reaps;
    return ReapVerdictGate::Task{};
  };
  EXPECT_TRUE(gate.TryStartReap("broke\nthe rules", start));
  EXPECT_FALSE(gate.TryStartReap("again", start));
  EXPECT_EQ(reaps, 1);
  // Still one: the refused second call did not ask the window again, so the verdict below holds
  // the first reap's answer and its reason, the line feed turned into a space.
  EXPECT_EQ(closed.asked(), 1);
  EXPECT_EQ(gate.ReadVerdict(), (TerminationVerdict{.reason = "broke the rules", .reaped_inside_launch_window = false}));

  const testing_support::LaunchWindowDouble open(true);
  ReapVerdictGate sealed(open);
  sealed.Seal();
  EXPECT_FALSE(sealed.TryStartReap("late", start));
  EXPECT_EQ(reaps, 1);
  EXPECT_FALSE(sealed.ReadVerdict());
}

TEST(ReapVerdictGateTest, AReapInsideTheLaunchWindowBlocksEveryLaterSuccessSend) {
  const testing_support::LaunchWindowDouble open(true);
  ReapVerdictGate gate(open);
  int sends = 0;
  auto send = [&] {
    ++sends;
    return ReapVerdictGate::Task{};
  };
  ReapVerdictGate::Task sent;
  EXPECT_TRUE(gate.TryInitiateNonFailureStatusSend(send, sent));
  EXPECT_TRUE(gate.TryStartReap("failed model selection", [] { return ReapVerdictGate::Task{}; }));
  EXPECT_FALSE(gate.TryInitiateNonFailureStatusSend(send, sent));
  EXPECT_FALSE(gate.TryInitiateNonFailureStatusSend(send, sent));
  EXPECT_EQ(sent, nullptr);
  EXPECT_EQ(sends, 1);
}

// A reap and a success send racing: whichever wins the lock, a send that
// went out went out before the reap started, never after.
TEST(ReapVerdictGateTest, ARacingSendIsSeenByTheReapOrSeesIt) {
  const testing_support::LaunchWindowDouble open(true);
  for (int round = 0; round < 300; ++round) {
    ReapVerdictGate gate(open);
    // Both callbacks draw their number from this one counter, so two starts cannot tie; a -1 left
    // standing means that callback did not run.
    std::atomic<int> clock{0};
    std::atomic<int> reap_at{-1};
    std::atomic<int> send_at{-1};
    std::atomic<bool> go{false};
    bool sent_answer = false;
    std::thread reaper([&] {
      while (!go) {
      }
      gate.TryStartReap("r", [&] {
        reap_at = clock++;
        return ReapVerdictGate::Task{};
      });
    });
    std::thread sender([&] {
      while (!go) {
      }
      ReapVerdictGate::Task task;
      sent_answer = gate.TryInitiateNonFailureStatusSend(
          [&] {
            send_at = clock++;
            return ReapVerdictGate::Task{};
          },
          task);
    });
    go = true;
    reaper.join();
    sender.join();
    // No round seals the gate, so the reap has to start in each of them, whichever thread wins.
    ASSERT_GE(reap_at, 0);
    if (sent_answer) {
      ASSERT_GE(send_at, 0);
      EXPECT_LT(send_at, reap_at);
    } else {
      EXPECT_EQ(send_at, -1);
    }
  }
}

TEST(ReapVerdictGateTest, SanitizesReasons) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string reason;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a\nb", "a b"},
      {"  a\r\nb\rc  \n", "a b c"},
      {std::string(600, 'x'), std::string(500, 'x') + "\u2026"},
      {std::string(500, 'x'), std::string(500, 'x')},
      // The pair would straddle the cut: it goes whole.
      {std::string(499, 'x') + emoji + "y", std::string(499, 'x') + "\u2026"},
      {std::string(498, 'x') + emoji + "y", std::string(498, 'x') + emoji + "\u2026"},
      {std::string(498, 'x') + emoji, std::string(498, 'x') + emoji},
  };
  // The limit of 500 counts UTF-16 units and leaves out the ellipsis: 600 letters become 500 plus
  // the mark. With 499 letters, the emoji and y there are 502 units, and a cut at 500 would split
  // the pair, so 499 letters stay. 498 letters and the emoji make exactly 500 and are not cut.
  for (const Case& c : cases) {
    EXPECT_EQ(ReapVerdictGate::SanitizeReason(c.reason, 500), c.expected) << c.reason.size();
  }
}

}  // namespace
}  // namespace drav
