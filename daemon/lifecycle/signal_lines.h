#pragma once

// What the stop signals' reader writes about each signal it reads: who sent
// it, as far as the signal proves it, and one line per signal only until a
// sender repeats itself. A process that sends a signal in a loop (a hang-up
// storm from a broken supervisor) would otherwise fill the log with
// hundreds of lines a second: after kLinesPerSender lines for one signal
// from one sender the rest are counted, and the count is written in one
// line once that sender has been quiet for the pause given at construction,
// or by Flush() at the exit. A sender that comes back after its count was
// written starts afresh.

#include <sys/signalfd.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/clock.h"
#include "core/logging/log.h"

namespace drav {

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"; "unknown" for any other.
const char* StopSignalName(int signal);

struct SignalSender {
  // The same for two signals from the same sender.
  std::string key;
  // "from pid 12, uid 1000, command 'kill'", "from the kernel", or for a
  // queued signal its code ("queued with code -1, SI_QUEUE, by a sender
  // that cannot be verified").
  std::string text;
};

// Only kill and tgkill have the kernel fill in the sender's pid and uid;
// sigqueue and rt_sigqueueinfo let the sender write them itself, so a
// queued signal is described by its code alone. The command name is read
// while the sender may still be there; a sender that already ended has none.
SignalSender DescribeSignalSender(const signalfd_siginfo& info);

class SignalLines {
 public:
  static constexpr int kLinesPerSender = 3;
  static constexpr std::chrono::seconds kStormPause{5};

  // `pause`: how long a sender stays quiet before its count is written.
  SignalLines(boost::asio::any_io_executor executor, const Clock& clock, Logger logger, std::chrono::nanoseconds pause);
  ~SignalLines();
  SignalLines(const SignalLines&) = delete;
  SignalLines& operator=(const SignalLines&) = delete;

  // Whether this signal gets a line of its own; false when it is counted
  // instead. `rattle`: its line also goes to the death rattle, and so does
  // its count.
  bool Admit(int signal, const SignalSender& sender, bool rattle);
  // Writes the counts not written yet.
  void Flush();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drav
