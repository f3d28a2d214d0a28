/*
 * Describes the sender of a stop signal and limits how many lines one sender may cause. Admit
 * grants a line to the first kLinesPerSender signals of each pair of signal and sender key and
 * counts the rest; a watcher coroutine writes the count after a pause without new ones. Both work
 * on the shared State without a lock, so they must not run at the same time. Flush must come
 * before destruction for counts still held to be written.
 */
#include "daemon/lifecycle/signal_lines.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/spawn.h"
#include "core/logging/stderr_lines.h"
#include "core/process/process_identity.h"
#include "daemon/lifecycle/daemon_log_messages.h"

namespace drav {
namespace {

namespace asio = boost::asio;

const char* QueuedCodeName(int code) {
  switch (code) {
    case SI_QUEUE:
      return "SI_QUEUE";
    case SI_TIMER:
      return "SI_TIMER";
    case SI_MESGQ:
      return "SI_MESGQ";
    case SI_ASYNCIO:
      return "SI_ASYNCIO";
    case SI_SIGIO:
      return "SI_SIGIO";
    default:
      return nullptr;
  }
}

}  // namespace

const char* StopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "unknown";
  }
}

SignalSender DescribeSignalSender(const signalfd_siginfo& info) {
  const int code = info.ssi_code;
  // Positive codes are the kernel's own (a terminal's Ctrl-C, a hang-up).
  if (code > 0) return {"kernel", "from the kernel"};
  if (code == SI_USER || code == SI_TKILL) {
    const auto pid = static_cast<pid_t>(info.ssi_pid);
    std::string text = "from pid " + std::to_string(pid) + ", uid " + std::to_string(info.ssi_uid);
    // The key leaves out the command, so a sender stays one entry even when its name can no longer
    // be read after it exits.
    const std::string key = text;
    if (const std::optional<std::string> command = ProcessIdentity::CommandName(pid)) {
      text += ", command '" + *command + "'";
    }
    return {key, std::move(text)};
  }
  // With such codes the sender may have filled in pid and uid itself, so neither is reported.
  // SI_QUEUE, -1 on Linux, gives "queued with code -1, SI_QUEUE, by a sender that cannot be
  // verified".
  std::string text = "queued with code " + std::to_string(code);
  if (const char* name = QueuedCodeName(code)) text += std::string(", ") + name;
  text += ", by a sender that cannot be verified";
  return {text, text};
}

struct SignalLines::State : std::enable_shared_from_this<State> {
  struct Entry {
    int signal = 0;
    std::string text;
    bool rattle = false;
    int lines = 0;
    uint64_t counted = 0;
    Clock::SteadyTime last{};
  };

  State(asio::any_io_executor executor, const Clock& clock, Logger logger, std::chrono::nanoseconds pause)
      : executor(std::move(executor)), clock(clock), logger(std::move(logger)), pause(pause) {}

  void WriteCount(const Entry& entry) const {
    if (entry.counted == 0) return;
    const char* name = StopSignalName(entry.signal);
    logger.Log(kLogPosixSignalsCounted, name, entry.counted, entry.text);
    if (entry.rattle) {
      DeathRattle(clock, std::string("Received POSIX signal ") + name + " " + std::to_string(entry.counted) +
                             " more time(s) (" + entry.text + "); counted, not logged one by one");
    }
  }

  // Runs while any sender is remembered: writes each one's count once it
  // has been quiet for the pause, and forgets it.
  asio::awaitable<void> WatchForPauses() {
    // Keeps the state alive across the wait, even if the SignalLines is destroyed meanwhile.
    auto self = shared_from_this();
    while (!entries.empty()) {
      Clock::SteadyTime next = Clock::SteadyTime::max();
      // Signals during the wait only move due times later, so the earliest one stays a valid wake
      // time. With a 10 s pause and signals at 0 s and 6 s, the wake at 10 s finds the entry due
      // at 16 s and waits again.
      for (const auto& [key, entry] : entries) next = std::min(next, entry.last + pause);
      if (!co_await clock.WaitUntil(next, stop.Token())) break;
      const Clock::SteadyTime now = clock.SteadyNow();
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.last + pause > now) {
          ++it;
          continue;
        }
        WriteCount(it->second);
        // Forgetting the sender gives it a fresh allowance of lines next time.
        it = entries.erase(it);
      }
    }
    watching = false;
  }

  asio::any_io_executor executor;
  const Clock& clock;
  const Logger logger;
  const std::chrono::nanoseconds pause;
  std::map<std::pair<int, std::string>, Entry> entries;
  bool watching = false;
  CancelSource stop;
};

SignalLines::SignalLines(asio::any_io_executor executor, const Clock& clock, Logger logger,
                         std::chrono::nanoseconds pause)
    : state_(std::make_shared<State>(std::move(executor), clock, std::move(logger), pause)) {}

SignalLines::~SignalLines() { state_->stop.Cancel(); }

bool SignalLines::Admit(int signal, const SignalSender& sender, bool rattle) {
  State::Entry& entry = state_->entries[{signal, sender.key}];
  entry.signal = signal;
  entry.text = sender.text;
  entry.rattle = entry.rattle || rattle;
  entry.last = state_->clock.SteadyNow();
  // The entry is filled in first, since the watcher ends at once on an empty map and reads the
  // entry's last time.
  if (!state_->watching) {
    state_->watching = true;
    Spawn(state_->executor, "signal storm pauses", state_->WatchForPauses());
  }
  if (entry.lines < kLinesPerSender) {
    ++entry.lines;
    return true;
  }
  ++entry.counted;
  return false;
}

void SignalLines::Flush() {
  // Clearing after writing keeps a count from being written twice. Call this last, as stop stays
  // cancelled for any watcher started later.
  for (const auto& [key, entry] : state_->entries) state_->WriteCount(entry);
  state_->entries.clear();
  state_->stop.Cancel();
}

}  // namespace drav
