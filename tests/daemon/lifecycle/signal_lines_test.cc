#include "daemon/lifecycle/signal_lines.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "core/process/process_identity.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

// The sender is named only where the kernel wrote it: kill (SI_USER) and
// tgkill (SI_TKILL); the kernel's own codes are positive; every other code
// carries what the sender chose to write.
TEST(SignalLinesTest, TheSenderIsNamedOnlyWhereTheKernelFilledItIn) {
  const std::string me = "from pid " + std::to_string(::getpid()) + ", uid " + std::to_string(::getuid()) +
                         ", command '" + ProcessIdentity::CommandName(::getpid()).value_or("") + "'";
  struct Case {
    int code;
    std::string text;
  };
  const Case cases[] = {
      {SI_KERNEL, "from the kernel"},
      {SI_USER, me},
      {SI_TKILL, me},
      {SI_QUEUE, "queued with code -1, SI_QUEUE, by a sender that cannot be verified"},
      {SI_MESGQ, "queued with code -3, SI_MESGQ, by a sender that cannot be verified"},
      {-42, "queued with code -42, by a sender that cannot be verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    signalfd_siginfo info{};
    info.ssi_signo = SIGTERM;
    info.ssi_code = c.code;
    info.ssi_pid = static_cast<uint32_t>(::getpid());
    info.ssi_uid = ::getuid();
    EXPECT_EQ(DescribeSignalSender(info).text, c.text);
  }
}

// Two senders in one storm are limited and counted each on its own; once
// a sender has been quiet for the pause its count is written, and when it
// comes back it gets its lines again.
TEST(SignalLinesTest, EachSenderIsCountedOnItsOwnAndStartsAfreshAfterAPause) {
  testing_support::CapturedLog log;
  testing_support::ManualClock clock;
  boost::asio::io_context io;
  const auto settle = [&io] {
    io.restart();
    io.poll();
  };
  const SignalSender first{"a", "from pid 10, uid 1"};
  const SignalSender second{"b", "from pid 20, uid 1"};
  constexpr std::chrono::seconds kPause{5};
  SignalLines lines(io.get_executor(), clock, Logger("drav.Daemon"), kPause);

  const auto admitted = [&](const SignalSender& sender, int times) {
    int n = 0;
    for (int i = 0; i < times; ++i) n += lines.Admit(SIGHUP, sender, /*rattle=*/false) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(admitted(first, 10), SignalLines::kLinesPerSender);
  EXPECT_EQ(admitted(second, 4), SignalLines::kLinesPerSender);
  settle();
  clock.Advance(kPause - std::chrono::seconds(1));
  EXPECT_EQ(admitted(second, 2), 0);
  settle();
  EXPECT_TRUE(log.Texts().empty());

  // The first sender has been quiet for the pause; the second not yet.
  clock.Advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Received POSIX signal SIGHUP 7 more time(s) (from pid 10, uid 1); "
                                                   "counted, not logged one by one"}));
  EXPECT_EQ(admitted(first, 4), SignalLines::kLinesPerSender);

  lines.Flush();
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                             "Received POSIX signal SIGHUP 7 more time(s) (from pid 10, uid 1); counted, not logged "
                             "one by one",
                             "Received POSIX signal SIGHUP 1 more time(s) (from pid 10, uid 1); counted, not logged "
                             "one by one",
                             "Received POSIX signal SIGHUP 3 more time(s) (from pid 20, uid 1); counted, not logged "
                             "one by one"}));
  settle();
}

}  // namespace
}  // namespace drav
