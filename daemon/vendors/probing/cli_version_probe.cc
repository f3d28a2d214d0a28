#include "daemon/vendors/probing/cli_version_probe.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/base/text_pattern.h"
#include "core/harness/headless_process.h"
#include "core/logging/log.h"
#include "core/process/process_runner.h"
#include "core/process/reap_verdict_gate.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// How much of an answer that is no version a warning quotes.
constexpr size_t kQuotedAnswerLimit = 300;

constexpr LogMessage kLogNoVersionAnswer{
    1828804273, LogLevel::kWarning, "LogCliVersionNotAnswered",
    "'{Program} --version' gave no version ({Outcome}): none is advertised or compared for it until it answers "
    "one of the next probes. It printed: {Output}"};

// As the vendors' programs print it: 2.1.0, v0.9.1-beta, 2025.11.25-d5b3271,
// possibly after the program's name ("codex-cli 0.47.0").
const TextPattern& VersionPiece() {
  static const TextPattern pattern(R"(^[vV]*\d+(?:\.\d+){1,3}(?:[-+][0-9A-Za-z][0-9A-Za-z.+-]*)?$)");
  return pattern;
}

// One line, bounded, without control characters: what the program printed
// may be anything.
std::string QuotedAnswer(std::string_view text) {
  return HeadlessProcess::ForLog(ReapVerdictGate::SanitizeReason(text, kQuotedAnswerLimit));
}

std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

struct ProbeAnswer {
  std::optional<std::string> version;
  // The program could not be found: asking again finds it no more.
  bool missing = false;
};

std::string_view OutcomeOf(const ProcessResult& result) {
  if (result.timed_out) return "killed at its time limit";
  if (result.exit_code != 0) return "it failed";
  return "no version in its output";
}

asio::awaitable<ProbeAnswer> ProbeOnceAsync(std::string program, std::chrono::milliseconds limit, const Clock& clock,
                                            CancelToken cancel) {
  RunOptions options;
  options.timeout = limit;
  options.cancel_mode = CancelMode::kKillTree;
  options.max_captured_bytes = kProbeOutputBytes;
  options.pipes_after_exit = kProbeDrainWait;
  // What a killed program printed is quoted in the warning, never read.
  options.keep_output_on_timeout = true;
  ProcessRunResult result = Error::Cancelled();
  try {
    result = co_await ProcessRunner().RunAsync(program, {"--version"}, clock, std::move(options), std::move(cancel));
  } catch (const std::exception&) {
    co_return ProbeAnswer{};
  }
  if (!result) co_return ProbeAnswer{.missing = result.error().Is(ErrorReason::kNotFound)};
  std::string text(TrimAscii(WithoutByteOrderMark(result->stdout_text)));
  if (text.empty()) text = std::string(TrimAscii(WithoutByteOrderMark(result->stderr_text)));
  // Only a program that answered by itself and in full tells its version:
  // a failure's or a hang's output is an error message, whatever digits it
  // holds.
  const bool answered = !result->timed_out && result->exit_code == 0;
  std::optional<std::string> version = answered ? ParseProbedVersion(text) : std::nullopt;
  if (!version)
    Logger("drav.Daemon.Vendors.CliVersionProbe")
        .Log(kLogNoVersionAnswer, program, OutcomeOf(*result), QuotedAnswer(text));
  co_return ProbeAnswer{.version = std::move(version)};
}

}  // namespace

asio::awaitable<std::optional<std::string>> ProbeCliVersionAsync(std::string program, int attempts,
                                                                 std::chrono::milliseconds limit, const Clock& clock,
                                                                 CancelToken cancel) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    ProbeAnswer answer = co_await ProbeOnceAsync(program, limit, clock, cancel);
    if (answer.version || answer.missing) co_return std::move(answer.version);
    if (attempt < attempts && !co_await clock.Wait(kProbeBackoffStep * attempt, cancel)) break;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> ProbeCliVersionOnceAsync(std::string program,
                                                                     std::chrono::milliseconds limit,
                                                                     const Clock& clock, CancelToken cancel) {
  co_return (co_await ProbeOnceAsync(std::move(program), limit, clock, std::move(cancel))).version;
}

namespace {

// The probe's own loop follows `cancel`, which another thread cancels (the
// daemon's stop, on its event loop): the cancellation is posted onto that
// loop, so that the waits and the kill of the child it wakes run on the
// probe's thread. A cancellation that comes after the probe ended finds the
// relay closed.
class PostedCancel {
 public:
  PostedCancel(const CancelToken& cancel, asio::any_io_executor executor)
      : relay_(std::make_shared<Relay>(std::move(executor))) {
    registration_ = cancel.OnCancel([relay = relay_] {
      std::lock_guard lock(relay->mutex);
      if (!relay->open) return;
      asio::post(relay->executor, [local = relay->local] { local.Cancel(); });
    });
  }
  PostedCancel(const PostedCancel&) = delete;
  PostedCancel& operator=(const PostedCancel&) = delete;
  ~PostedCancel() {
    registration_.Reset();
    std::lock_guard lock(relay_->mutex);
    relay_->open = false;
  }
  CancelToken Token() const { return relay_->local.Token(); }

 private:
  struct Relay {
    explicit Relay(asio::any_io_executor on) : executor(std::move(on)) {}
    std::mutex mutex;
    bool open = true;
    asio::any_io_executor executor;
    CancelSource local;
  };
  std::shared_ptr<Relay> relay_;
  CancelRegistration registration_;
};

asio::awaitable<std::optional<std::string>> ProbeFollowingAsync(std::string program, int attempts,
                                                                std::chrono::milliseconds limit, CancelToken cancel) {
  const PostedCancel posted(cancel, co_await asio::this_coro::executor);
  // Cancelled before the relay was in place: the relay's registration ran
  // its callback at once, posting onto this loop, where it would come only
  // after the first attempt started its program.
  if (cancel.IsCancelled()) co_return std::nullopt;
  co_return co_await ProbeCliVersionAsync(std::move(program), attempts, limit, SystemClock(), posted.Token());
}

}  // namespace

std::optional<std::string> ProbeCliVersion(const std::string& program, int attempts, std::chrono::milliseconds limit,
                                           CancelToken cancel) {
  if (cancel.IsCancelled()) return std::nullopt;
  return RunToCompletion("CLI version probe", ProbeFollowingAsync(program, attempts, limit, std::move(cancel)))
      .value_or(std::nullopt);
}

std::optional<std::string> ProbeCliVersionForLaunch(const std::string& program, CancelToken cancel) {
  return ProbeCliVersion(program, 1, kLaunchProbeLimit, std::move(cancel));
}

std::optional<std::string> ProbeCliVersionOnce(const std::string& program, std::chrono::milliseconds limit) {
  return RunToCompletion("CLI version probe", ProbeCliVersionOnceAsync(program, limit)).value_or(std::nullopt);
}

std::optional<std::string> ParseProbedVersion(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    while (!piece.empty() && (piece.back() == '.' || piece.back() == ',')) piece.remove_suffix(1);
    if (!VersionPiece().Find(piece)) continue;
    while (!piece.empty() && (piece.front() == 'v' || piece.front() == 'V')) piece.remove_prefix(1);
    return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace drav
