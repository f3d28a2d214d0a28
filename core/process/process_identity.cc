/*
 * Finds out whether a pid still belongs to a recorded process and ends that process if it does.
 * The ProcessIdentity half only reads /proc and probes with signal 0; the ProcessReaper half
 * builds on it. ReapByRecordAsync classifies the record once and hands a proven match to
 * KillConfirmAsync, which alternates SignalGroup with polling until death is confirmed or both
 * waits run out. No state is kept between calls, so the identity is checked again before each
 * signal and at each poll.
 */
#include "core/process/process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs/unique_fd.h"
#include "core/process/proc_stat.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"

namespace drav {
namespace {

// Logged after both waits ran out; a cancelled attempt ends without it.
constexpr LogMessage kReaperLogNotConfirmed{
    1300305659, LogLevel::kWarning, "NotConfirmedGone",
    "ProcessReaper: pid {Pid} (agent {AgentId}) not confirmed gone within {Grace}s+{Kill}s — retained for next sweep"};
// Logged when the first look at a record cannot compare the tokens. If that happens later, inside
// KillConfirmAsync, the answer is a plain false without this line.
constexpr LogMessage kReaperLogUncomparable{
    697143069, LogLevel::kWarning, "IdentityUncomparable",
    "ProcessReaper: identity uncomparable for pid {Pid} (agent {AgentId}) — sparing (ambiguity never kills)"};

// A reused pid counts as gone, because the kernel gives a number out again only after its former
// holder has ended. Uncomparable does not count, so doubt is never reported as a death.
bool IsConfirmedGone(PidClassification c) { return c == PidClassification::kGone || c == PidClassification::kPidReused; }

}  // namespace

bool ProcessIdentity::IsAlive(pid_t pid) {
  // To kill(), 0 and negative numbers mean process groups, so the probe would answer for something
  // other than one process.
  if (pid < 1) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::optional<ProcStat> stat = ReadProcStat(pid);
  // No stat although the signal reached it: it went between the two looks,
  // or /proc hides it; only a stat that says zombie proves it dead.
  return !(stat && stat->IsGone());
}

std::optional<std::string> ProcessIdentity::ReadEnvironment(pid_t pid) {
  std::error_code ignored;
  return ReadEnvironment(pid, ignored);
}

std::optional<std::string> ProcessIdentity::ReadEnvironment(pid_t pid, std::error_code& why) {
  // Cleared first, so that a caller reusing one error_code does not take an earlier failure for
  // this one.
  why.clear();
  if (pid < 1) {
    why = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    why = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::string block;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = std::error_code(errno, std::generic_category());
      return std::nullopt;
    }
    if (n == 0) break;
    // Tested before appending, so the block never outgrows the cap. Exactly 8 MiB still passes;
    // one byte more gives none rather than a cut-off block whose last entry could be mistaken for
    // a whole value.
    if (block.size() + static_cast<size_t>(n) > kMaxEnvironmentBytes) {
      why = std::make_error_code(std::errc::file_too_large);
      return std::nullopt;
    }
    block.append(buffer, static_cast<size_t>(n));
  }
  return block;
}

std::optional<std::string> ProcessIdentity::FindEnvValue(std::string_view block, std::string_view name) {
  if (name.empty()) return std::nullopt;
  while (!block.empty()) {
    const size_t end = block.find('\0');
    const std::string_view entry = block.substr(0, end);
    // The size test keeps the index of the '=' inside the entry. With the name "A", the block
    // "AB=1", NUL, "A=2" fails on the 'B' at index 1, drops 5 bytes and then returns "2". An entry
    // "A=" gives an empty string, not none.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    // The last entry may lack its NUL. Without this break, npos + 1 would wrap to 0, nothing would
    // be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> ProcessIdentity::ReadAgentEnv(pid_t pid, std::string_view name) {
  // Each call reads the whole block again; for several variables, one ReadEnvironment with
  // repeated FindEnvValue calls is cheaper and sees a single snapshot.
  const std::optional<std::string> block = ReadEnvironment(pid);
  if (!block) return std::nullopt;
  return FindEnvValue(*block, name);
}

std::vector<pid_t> ProcessIdentity::EnumeratePids(uid_t uid) {
  std::vector<pid_t> pids;
  for (const pid_t pid : ListProcessIds()) {
    struct stat info {};
    const std::string path = "/proc/" + std::to_string(pid);
    // A process that exits after the listing fails the stat and is left out.
    if (::stat(path.c_str(), &info) == 0 && info.st_uid == uid) pids.push_back(pid);
  }
  return pids;
}

std::optional<std::string> ProcessIdentity::CommandName(pid_t pid) {
  if (pid < 1) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buffer[64];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // One read is enough, as the name and its newline fit well within 64 bytes.
  std::string name(buffer, static_cast<size_t>(n));
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

PidClassification ProcessReaper::Classify(pid_t pid, std::string_view token) {
  if (!ProcessIdentity::IsAlive(pid)) return PidClassification::kGone;
  if (pid < 1) return PidClassification::kUncomparable;
  const std::optional<bool> matches = ProcessStartToken::Matches(pid, token);
  if (!matches) {
    // The process may have exited between the two looks.
    return ProcessIdentity::IsAlive(pid) ? PidClassification::kUncomparable : PidClassification::kGone;
  }
  return *matches ? PidClassification::kSameProcess : PidClassification::kPidReused;
}

void ProcessReaper::SignalGroup(pid_t pid, std::string_view token, bool force) {
  // The guard matters for 0 as well: kill(-0) would signal the daemon's own group.
  if (pid < 1 || !ProcessTree::Matches(pid, token)) return;
  const int signal = force ? SIGKILL : SIGTERM;
  // The group kill fails when the process leads no group; the fallback then checks the token once
  // more before signalling it alone.
  if (::kill(-pid, signal) != 0) ProcessTree::SignalIfSame(pid, token, signal);
}

boost::asio::awaitable<bool> ProcessReaper::PollForConfirmedDeathAsync(pid_t pid, std::string token,
                                                                       std::chrono::nanoseconds timeout,
                                                                       const Clock& clock, CancelToken cancel) {
  std::chrono::nanoseconds waited{0};
  for (;;) {
    // Looking before testing the time gives one last look after the final wait: 5 s in steps of
    // 250 ms makes 20 waits and up to 21 looks. An uncomparable answer does not end the polling,
    // since a later look may settle it.
    if (IsConfirmedGone(Classify(pid, token))) co_return true;
    if (waited >= timeout) co_return false;
    if (!co_await clock.Wait(kPollStep, cancel)) co_return false;
    waited += kPollStep;
  }
}

boost::asio::awaitable<bool> ProcessReaper::KillConfirmAsync(pid_t pid, std::string token, std::string agent_id,
                                                             const Logger& logger, const Clock& clock,
                                                             CancelToken cancel) {
  for (const bool force : {false, true}) {
    // Classified anew on the second pass too, since the pid may have changed hands after the
    // SIGTERM wait.
    const PidClassification c = Classify(pid, token);
    if (IsConfirmedGone(c)) co_return true;
    if (c == PidClassification::kUncomparable) co_return false;
    SignalGroup(pid, token, force);
    if (co_await PollForConfirmedDeathAsync(pid, token, force ? kKillWait : kGrace, clock, cancel)) co_return true;
    // A false from the poll means either time-out or cancellation. On cancellation the SIGKILL
    // pass is skipped, so a process that was sent SIGTERM may still be running.
    if (cancel.IsCancelled()) co_return false;
  }
  logger.Log(kReaperLogNotConfirmed, pid, agent_id, kGrace.count(), kKillWait.count());
  co_return false;
}

boost::asio::awaitable<bool> ProcessReaper::ReapByRecordAsync(const AgentPidRecord& record, const Logger& logger,
                                                              const Clock& clock, CancelToken cancel) {
  // The record, logger and clock are held by reference across the suspensions below, so the caller
  // must keep them alive until this finishes.
  const std::string token = record.start_identity.value_or("");
  switch (Classify(record.pid, token)) {
    case PidClassification::kGone:
    case PidClassification::kPidReused:
      // For a reused pid the recorded process has already ended, and the new holder is left
      // untouched.
      co_return true;
    case PidClassification::kSameProcess:
      co_return co_await KillConfirmAsync(record.pid, token, record.agent_id, logger, clock, std::move(cancel));
    case PidClassification::kUncomparable:
      break;
  }
  logger.Log(kReaperLogUncomparable, record.pid, record.agent_id);
  co_return false;
}

}  // namespace drav
