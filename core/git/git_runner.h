#pragma once

// The one way the daemon starts git. Every git child gets an argument vector
// (never a shell), an explicit working directory, standard input on
// /dev/null (or the NUL-terminated records of RunGitWithNulStdinAsync), a
// hardened environment (no inherited GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE
// and the other repository-selecting variables; no terminal prompts),
// `-c core.fsmonitor=false` ahead of the caller's arguments, output read
// while it runs and capped (over the cap fails the run), and a time limit on
// the clock given at construction after which its whole tree is killed.
//
// Contained runs (those that touch an agent's checkout) also get
// GIT_OPTIONAL_LOCKS=0, GIT_CONFIG_NOSYSTEM=1 and kContainedOverrides, and
// runs carrying configuration overrides first wait for the once-per-process
// proof that the installed git honours them. Messages name the caller's
// arguments: "git <args> failed: <detail>", "git <args> timed out after <N>s".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/git/git_config_overrides.h"
#include "core/process/process_runner.h"

namespace drav {

struct GitCaptureResult {
  std::string stdout_text;  // U+FFFD for bytes that are not UTF-8
  std::string stderr_text;
  int32_t exit_code = 0;
  bool operator==(const GitCaptureResult&) const = default;
};

// A run that keeps what it read when it had to stop: `cut` when standard
// output reached the cap (the tree was killed; the text ends on a whole
// UTF-8 character), `timed_out` when the time limit killed it.
struct GitKeptCapture {
  std::string stdout_text;
  std::string stderr_text;
  int32_t exit_code = 0;
  bool cut = false;
  bool timed_out = false;
  bool operator==(const GitKeptCapture&) const = default;
};

// How one run starts. `overrides` and `extra_env` apply in that order after
// the standard entries; `max_output_bytes` is raised for listings.
struct GitRunSpec {
  std::string directory;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  bool contained = false;
  std::vector<GitConfigOverride> overrides;
  std::vector<std::pair<std::string, std::string>> extra_env;
  size_t max_output_bytes = kDefaultMaxCapturedBytes;
  bool operator==(const GitRunSpec&) const = default;
};

inline constexpr std::string_view kReasonCwdPrefixMalformed = "borrowed_snapshot_cwd_prefix_malformed";
inline constexpr std::string_view kReasonInvalidIndexListing =
    "borrowed_snapshot_review_context_invalid_index_listing";

// Walks a NUL-terminated listing record by record, skipping empty records.
// The records before a fault are handed out before the unterminated tail is
// refused with kReasonInvalidIndexListing.
class NulRecordReader {
 public:
  explicit NulRecordReader(std::string_view bytes) : bytes_(bytes) {}
  // The next record (a view into the input); none at the end.
  Result<std::optional<std::string_view>> Next();

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

class GitRunner {
 public:
  static constexpr std::chrono::seconds kGitTimeout{60};
  static constexpr std::chrono::seconds kGitSlowTimeout{120};
  static constexpr std::chrono::seconds kGitCheckoutTimeout{300};
  // After a time-out kill: how long the run waits for the child's exit.
  static constexpr std::chrono::seconds kGitKillGrace = ProcessRunner::kAfterKillGrace;
  // Output cap of a listing run (`ls-files -z` of a large repository).
  static constexpr size_t kListingOutputBytes = 512 * 1024 * 1024;
  static const std::vector<GitConfigOverride>& ContainedOverrides();
  static const std::vector<GitConfigOverride>& SerialCheckoutOverrides();
  static const std::vector<GitConfigOverride>& UnquotedPathOverrides();
  // The variables that would point git at another repository than the
  // working directory's; never passed to a child.
  static const std::vector<std::string>& RemovedEnvironment();

  // Both must outlive the runner. `git_program` is looked up on PATH.
  GitRunner(IProcessRunner& runner, const Clock& clock, std::string git_program = "git");
  GitRunner(const GitRunner&) = delete;
  GitRunner& operator=(const GitRunner&) = delete;

  const Clock& clock() const { return clock_; }

  // The core run: a non-zero exit is returned, not raised; never waits for
  // the transport proof. Fails with the start error, the time-out, the
  // output cap or an override refusal.
  boost::asio::awaitable<Result<GitCaptureResult>> RunGitCaptureResultUnproven(GitRunSpec spec,
                                                                              std::vector<std::string> args);
  // Waits for the proof first when contained or carrying overrides.
  boost::asio::awaitable<Result<GitCaptureResult>> RunGitCaptureResult(GitRunSpec spec, std::vector<std::string> args);
  // A non-zero exit fails with "git <args> failed: " + GitFailureDetail.
  boost::asio::awaitable<Result<void>> RunGit(GitRunSpec spec, std::vector<std::string> args);
  // Standard output, untrimmed; failures as RunGit.
  boost::asio::awaitable<Result<std::string>> RunGitCapture(GitRunSpec spec, std::vector<std::string> args);
  // Not contained, kGitTimeout; every failure is swallowed.
  boost::asio::awaitable<void> RunGitBestEffort(std::string directory, std::vector<std::string> args);
  // `config --bool --get key`, contained: false when unset (exit 1).
  boost::asio::awaitable<Result<bool>> GitConfigBoolAsync(std::string directory, std::string key);
  // Standard output as the bytes git wrote; no overrides, never proven. The
  // caller's cancellation is reported as the time-out; a non-zero exit fails
  // with the raw standard error.
  boost::asio::awaitable<Result<std::string>> RunGitCaptureBytes(GitRunSpec spec, CancelToken cancel,
                                                                std::vector<std::string> args);
  // Always contained and proven; more than `cap` bytes of standard output
  // fail with kReasonCwdPrefixMalformed once the child's tree is gone.
  boost::asio::awaitable<Result<std::string>> RunGitCaptureBoundedAsync(GitRunSpec spec, int32_t cap,
                                                                       CancelToken cancel,
                                                                       std::vector<std::string> args);
  // Contained and proven; a non-zero exit, the cap and the time limit are
  // all answered (see GitKeptCapture), only a start failure fails.
  boost::asio::awaitable<Result<GitKeptCapture>> RunGitKeepingOutputAsync(GitRunSpec spec,
                                                                         std::vector<std::string> args);
  // Writes each record (strict UTF-8) followed by one NUL to standard input,
  // then closes it. Never contained, never proven.
  boost::asio::awaitable<Result<void>> RunGitWithNulStdinAsync(GitRunSpec spec, std::vector<std::string> records,
                                                              CancelToken cancel, std::vector<std::string> args);
  // Hands standard output to `sink` as it arrives (nothing kept); answers
  // the raw standard error text with the exit code. Never proven.
  boost::asio::awaitable<Result<GitCaptureResult>> RunGitStreamingStdout(GitRunSpec spec, OutputSink& sink,
                                                                        CancelToken cancel,
                                                                        std::vector<std::string> args);

  // Completes at once after the first successful probe of this runner; a
  // failed probe leaves it unproven and the next caller probes again.
  boost::asio::awaitable<Result<void>> ProveConfigTransportAsync(std::string directory);
  boost::asio::awaitable<Result<void>> ProbeConfigTransportAsync(std::string directory);
  bool TransportProven() const { return transport_proven_.load(std::memory_order_acquire); }

  // The first text trimmed, or the second trimmed when the first is blank.
  static std::string GitFailureDetail(std::string_view first, std::string_view second);
  // A limit below a whole second is named in milliseconds.
  static std::string TimedOutMessage(const std::vector<std::string>& args, std::chrono::milliseconds timeout);
  static bool IsAscii(std::string_view text);

 private:
  Result<RunOptions> BuildOptions(const GitRunSpec& spec) const;
  std::vector<std::string> ChildArguments(const std::vector<std::string>& args) const;
  boost::asio::awaitable<Result<ProcessResult>> Start(const GitRunSpec& spec, RunOptions options,
                                                     const std::vector<std::string>& args, CancelToken cancel);

  IProcessRunner& runner_;
  const Clock& clock_;
  const std::string git_program_;
  std::atomic<bool> transport_proven_{false};
  AsyncGate proof_gate_;
};

}  // namespace drav
