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
#include "core/process/process_runner.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

struct ProbeAnswer {
  std::optional<std::string> version;
  // The program could not be found: asking again finds it no more.
  bool missing = false;
};

asio::awaitable<ProbeAnswer> ProbeOnceAsync(std::string program, std::chrono::milliseconds limit, const Clock& clock,
                                            CancelToken cancel) {
  RunOptions options;
  options.timeout = limit;
  options.cancel_mode = CancelMode::kKillTree;
  options.max_captured_bytes = kProbeOutputBytes;
  options.pipes_after_exit = kProbeDrainWait;
  ProcessRunResult result = Error::Cancelled();
  try {
    result = co_await ProcessRunner().RunAsync(std::move(program), {"--version"}, clock, std::move(options),
                                               std::move(cancel));
  } catch (const std::exception&) {
    co_return ProbeAnswer{};
  }
  if (!result) co_return ProbeAnswer{.missing = result.error().Is(ErrorReason::kNotFound)};
  std::string text(TrimAscii(WithoutByteOrderMark(result->stdout_text)));
  if (text.empty()) text = std::string(TrimAscii(WithoutByteOrderMark(result->stderr_text)));
  co_return ProbeAnswer{.version = ParseProbedVersion(text)};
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
  // its callback at once, posting onto this loop.
  co_return co_await ProbeCliVersionAsync(std::move(program), attempts, limit, SystemClock(), posted.Token());
}

}  // namespace

std::optional<std::string> ProbeCliVersion(const std::string& program, int attempts, std::chrono::milliseconds limit,
                                           CancelToken cancel) {
  if (cancel.IsCancelled()) return std::nullopt;
  return RunToCompletion("CLI version probe", ProbeFollowingAsync(program, attempts, limit, std::move(cancel)))
      .value_or(std::nullopt);
}

std::optional<std::string> ProbeCliVersionForLaunch(const std::string& program) {
  return ProbeCliVersion(program, 1, kLaunchProbeLimit, CancelToken());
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
    if (piece.find_first_of("0123456789") == std::string_view::npos) continue;
    while (!piece.empty() && (piece.front() == 'v' || piece.front() == 'V')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '.' || piece.back() == ',')) piece.remove_suffix(1);
    return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace drav
