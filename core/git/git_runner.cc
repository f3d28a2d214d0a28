/*
 * Runs git as a child process and turns time-outs and refused settings into errors. BuildOptions
 * prepares the environment and limits, and Start runs the child and words its failures. The Run
 * methods differ in how they take output and in whether a non-zero exit is an error or part of the
 * result. Configuration overrides travel in environment variables that an old git ignores without
 * complaint, so ProveConfigTransportAsync has a probe run show that they arrive. One successful
 * probe is remembered in a flag and serves later runs; a gate controls entry to the probe.
 */
#include "core/git/git_runner.h"

#include <cstdlib>
#include <map>

#include "core/base/ascii_text.h"
#include "core/base/utf8.h"
#include "core/fs/secure_random.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The arguments are joined without quoting, which serves the error messages here but is no command
// line to run.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  return joined;
}

Error GitFailed(const std::vector<std::string>& args, std::string_view detail) {
  return Error::Make(ErrorReason::kInvalidOperation, "git " + JoinArgs(args) + " failed: " + std::string(detail));
}

}  // namespace

// Gives a record, an empty optional at the end, or an error for a tail without its NUL. Records
// are views into `bytes_`, so the listing must outlive them.
Result<std::optional<std::string_view>> NulRecordReader::Next() {
  while (at_ < bytes_.size()) {
    const size_t end = bytes_.find('\0', at_);
    if (end == std::string_view::npos) {
      // Moving to the end makes the error come once: "a", two NULs and "b" give "a", then the
      // error, then the end.
      at_ = bytes_.size();
      return Error::Make(kReasonInvalidIndexListing, std::string(kReasonInvalidIndexListing));
    }
    const std::string_view record = bytes_.substr(at_, end - at_);
    at_ = end + 1;
    if (!record.empty()) return std::optional<std::string_view>(record);
  }
  return std::optional<std::string_view>();
}

// These keep git from starting automatic maintenance or a file system monitor as a side effect of
// a run.
const std::vector<GitConfigOverride>& GitRunner::ContainedOverrides() {
  static const std::vector<GitConfigOverride> overrides{{"maintenance.auto", "false"}, {"core.fsmonitor", "false"}};
  return overrides;
}

const std::vector<GitConfigOverride>& GitRunner::SerialCheckoutOverrides() {
  static const std::vector<GitConfigOverride> overrides{{"checkout.workers", "0"}};
  return overrides;
}

// With quoting left on, git prints a path such as "é" in quotes as "\303\251", which no longer
// equals the name on disk.
const std::vector<GitConfigOverride>& GitRunner::UnquotedPathOverrides() {
  static const std::vector<GitConfigOverride> overrides{{"core.quotePath", "false"}};
  return overrides;
}

// The child inherits our environment, and these variables could point git at another repository
// than the one in its working directory, or limit its search for one.
const std::vector<std::string>& GitRunner::RemovedEnvironment() {
  static const std::vector<std::string> names{"GIT_DIR",
                                              "GIT_WORK_TREE",
                                              "GIT_INDEX_FILE",
                                              "GIT_COMMON_DIR",
                                              "GIT_OBJECT_DIRECTORY",
                                              "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                              "GIT_NAMESPACE",
                                              "GIT_CEILING_DIRECTORIES"};
  return names;
}

GitRunner::GitRunner(IProcessRunner& runner, const Clock& clock, std::string git_program)
    : runner_(runner), clock_(clock), git_program_(std::move(git_program)) {}

// Callers pass stderr first and stdout second, because some git commands explain a failure on
// stdout. A blank first text counts as empty.
std::string GitRunner::GitFailureDetail(std::string_view first, std::string_view second) {
  const std::string_view trimmed = TrimAscii(first);
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(TrimAscii(second));
}

std::string GitRunner::TimedOutMessage(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  // 30000 ms is shown as "30s", while 1500 ms stays "1500ms" so that no part of the limit is lost.
  const std::string limit = timeout.count() % 1000 == 0 ? std::to_string(timeout.count() / 1000) + "s"
                                                       : std::to_string(timeout.count()) + "ms";
  return "git " + JoinArgs(args) + " timed out after " + limit;
}

bool GitRunner::IsAscii(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes above 127 are negative, and without the cast they would pass the
    // test.
    if (static_cast<unsigned char>(c) > 127) return false;
  }
  return true;
}

Result<RunOptions> GitRunner::BuildOptions(const GitRunSpec& spec) const {
  std::map<std::string, std::string> env;
  // Only the count matters to the appending; the rest of our environment is
  // inherited by the child as it is.
  if (const char* count = std::getenv("GIT_CONFIG_COUNT")) env["GIT_CONFIG_COUNT"] = count;
  // Taken before anything is added, so that the final count can be compared with the one the child
  // inherits anyway.
  const std::map<std::string, std::string> inherited = env;
  // Nobody can answer a prompt in this child, so git and its credential helper are told to fail
  // instead of waiting until the time-out.
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GCM_INTERACTIVE"] = "Never";
  std::vector<GitConfigOverride> overrides;
  if (spec.contained) {
    // Without optional locks a command such as `git status` does not lock the index just to
    // refresh it; the next variable leaves out the system-wide configuration.
    env["GIT_OPTIONAL_LOCKS"] = "0";
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    overrides = ContainedOverrides();
  }
  // The caller's entries come after the contained ones, and for a single-valued key git uses the
  // last entry, so the caller's value wins.
  overrides.insert(overrides.end(), spec.overrides.begin(), spec.overrides.end());
  if (Result<void> applied = ApplyConfigOverrides(env, overrides); !applied) return applied.error();
  // Applied last, so `extra_env` can replace any variable set above.
  for (const auto& [name, value] : spec.extra_env) env[name] = value;
  // An unchanged inherited count need not be set again.
  if (auto count = env.find("GIT_CONFIG_COUNT");
      count != env.end() && inherited.contains("GIT_CONFIG_COUNT") && inherited.at("GIT_CONFIG_COUNT") == count->second) {
    env.erase(count);
  }

  RunOptions options;
  options.env_overlay = std::move(env);
  options.env_remove = RemovedEnvironment();
  for (const auto& [name, value] : spec.extra_env) {
    // A variable the caller sets on purpose, such as GIT_INDEX_FILE, must not also be on the
    // removal list.
    std::erase(options.env_remove, name);
  }
  options.timeout = spec.timeout;
  options.cancel_mode = CancelMode::kKillTree;
  // Git starts helpers of its own, so killing git alone could leave them running.
  options.timeout_kill = TimeoutKillScope::kTree;
  options.working_directory = spec.directory;
  options.max_captured_bytes = spec.max_output_bytes;
  // Output over the cap becomes an error by default; RunGitKeepingOutputAsync replaces this mode
  // to keep what was read.
  options.oversize = OversizeMode::kFailRun;
  return options;
}

std::vector<std::string> GitRunner::ChildArguments(const std::vector<std::string>& args) const {
  // The option must stand before the subcommand. Given on the command line, it also covers runs
  // that are not contained and does not depend on the environment entries.
  std::vector<std::string> argv{"-c", "core.fsmonitor=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// `spec` and `args` are references used after the suspension, so the caller must keep both alive
// until the await ends.
asio::awaitable<Result<ProcessResult>> GitRunner::Start(const GitRunSpec& spec, RunOptions options,
                                                       const std::vector<std::string>& args, CancelToken cancel) {
  ProcessRunResult run =
      co_await runner_.RunAsync(git_program_, ChildArguments(args), clock_, std::move(options), cancel);
  if (!run) {
    // The caller's cancellation is reported as the time-out it stands for.
    if (run.error().IsCancelled()) co_return Error::Make(ErrorReason::kTimeout, TimedOutMessage(args, spec.timeout));
    if (run.error().Is(ErrorReason::kTooLarge)) {
      co_return Error::Make(ErrorReason::kTooLarge, "git " + JoinArgs(args) + " wrote more than " +
                                                   std::to_string(spec.max_output_bytes) +
                                                   " bytes of output; the run was stopped");
    }
    co_return run.error();
  }
  // A time-out can also arrive as a finished run with this flag set, so it is tested apart from
  // the errors above.
  if (run->timed_out) co_return Error::Make(ErrorReason::kTimeout, TimedOutMessage(args, spec.timeout));
  co_return std::move(*run);
}

// Makes no check of the transport, which is why the probe can use it: going through
// RunGitCaptureResult would lead back into the proof while its permit is held.
asio::awaitable<Result<GitCaptureResult>> GitRunner::RunGitCaptureResultUnproven(GitRunSpec spec,
                                                                                std::vector<std::string> args) {
  Result<RunOptions> options = BuildOptions(spec);
  if (!options) co_return options.error();
  Result<ProcessResult> run = co_await Start(spec, std::move(*options), args, CancelToken());
  if (!run) co_return run.error();
  co_return GitCaptureResult{std::move(run->stdout_text), std::move(run->stderr_text), run->exit_code};
}

asio::awaitable<Result<GitCaptureResult>> GitRunner::RunGitCaptureResult(GitRunSpec spec,
                                                                        std::vector<std::string> args) {
  // The proof is needed only when the run carries overrides, its own or the contained ones. A
  // non-zero exit is left for the caller to judge.
  if (spec.contained || !spec.overrides.empty()) {
    if (Result<void> proven = co_await ProveConfigTransportAsync(spec.directory); !proven) co_return proven.error();
  }
  co_return co_await RunGitCaptureResultUnproven(std::move(spec), std::move(args));
}

asio::awaitable<Result<void>> GitRunner::RunGit(GitRunSpec spec, std::vector<std::string> args) {
  // `args` is copied, not moved, because the failure message below still needs it.
  Result<GitCaptureResult> run = co_await RunGitCaptureResult(std::move(spec), args);
  if (!run) co_return run.error();
  if (run->exit_code != 0) co_return GitFailed(args, GitFailureDetail(run->stderr_text, run->stdout_text));
  co_return Result<void>();
}

asio::awaitable<Result<std::string>> GitRunner::RunGitCapture(GitRunSpec spec, std::vector<std::string> args) {
  // The caller's overrides and extra variables are dropped, but `contained` stays as given, and
  // with it the need for the proof.
  spec.overrides.clear();
  spec.extra_env.clear();
  Result<GitCaptureResult> run = co_await RunGitCaptureResult(std::move(spec), args);
  if (!run) co_return run.error();
  if (run->exit_code != 0) co_return GitFailed(args, GitFailureDetail(run->stderr_text, run->stdout_text));
  co_return std::move(run->stdout_text);
}

// The result is discarded, so a caller cannot learn of a failure or a time-out.
asio::awaitable<void> GitRunner::RunGitBestEffort(std::string directory, std::vector<std::string> args) {
  GitRunSpec spec;
  spec.directory = std::move(directory);
  spec.timeout = kGitTimeout;
  (void)co_await RunGit(std::move(spec), std::move(args));
}

asio::awaitable<Result<bool>> GitRunner::GitConfigBoolAsync(std::string directory, std::string key) {
  GitRunSpec spec;
  spec.directory = std::move(directory);
  spec.timeout = kGitTimeout;
  spec.contained = true;
  // --bool makes git print "true" for other spellings such as "yes", "on" or "1".
  Result<GitCaptureResult> run = co_await RunGitCaptureResult(std::move(spec), {"config", "--bool", "--get", key});
  if (!run) co_return run.error();
  // `git config --get` exits with 1 when the key is not set, so an unset key reads as false. Other
  // non-zero codes, such as for a value that is no boolean, are errors.
  if (run->exit_code == 1) co_return false;
  if (run->exit_code != 0) {
    co_return Error::Make(ErrorReason::kInvalidOperation, "git config --bool --get " + key + " failed: " + run->stderr_text);
  }
  co_return EqualsIgnoreAsciiCase(TrimAscii(run->stdout_text), "true");
}

asio::awaitable<Result<std::string>> GitRunner::RunGitCaptureBytes(GitRunSpec spec, CancelToken cancel,
                                                                  std::vector<std::string> args) {
  spec.overrides.clear();
  spec.extra_env.clear();
  Result<RunOptions> options = BuildOptions(spec);
  if (!options) co_return options.error();
  // The output may be any bytes, so it is asked for raw and returned without conversion.
  options->raw_output = true;
  Result<ProcessResult> run = co_await Start(spec, std::move(*options), args, std::move(cancel));
  if (!run) co_return run.error();
  if (run->exit_code != 0) co_return GitFailed(args, run->stderr_text);
  co_return std::move(run->stdout_text);
}

asio::awaitable<Result<std::string>> GitRunner::RunGitCaptureBoundedAsync(GitRunSpec spec, int32_t cap,
                                                                         CancelToken cancel,
                                                                         std::vector<std::string> args) {
  spec.contained = true;
  // A negative cap converted directly would become a huge size; it is treated as 0 instead.
  spec.max_output_bytes = cap < 0 ? 0 : static_cast<size_t>(cap);
  if (Result<void> proven = co_await ProveConfigTransportAsync(spec.directory); !proven) co_return proven.error();
  Result<RunOptions> options = BuildOptions(spec);
  if (!options) co_return options.error();
  options->raw_output = true;
  Result<ProcessResult> run = co_await Start(spec, std::move(*options), args, std::move(cancel));
  if (!run) {
    // Output over the cap gets this method's own reason, so callers do not see the general message
    // with the byte count.
    if (run.error().Is(ErrorReason::kTooLarge)) {
      co_return Error::Make(kReasonCwdPrefixMalformed, std::string(kReasonCwdPrefixMalformed));
    }
    co_return run.error();
  }
  if (run->exit_code != 0) co_return GitFailed(args, json::ToValidUtf8(run->stderr_text));
  co_return std::move(run->stdout_text);
}

namespace {

// Drops a character that the cap split, so a cut text ends whole.
std::string_view WithoutSplitCharacter(std::string_view bytes) {
  for (size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    // Continuation bytes are stepped over until the lead byte of the last character is found.
    if ((lead & 0xC0) == 0x80) continue;
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // If the text ends in C3 alone, the lead announces two bytes but `back` is 1, so that byte is
    // dropped. After C3 A9 `back` is 2 and nothing is cut.
    return length > back ? bytes.substr(0, bytes.size() - back) : bytes;
  }
  // Reached for empty text, or when the last four bytes are all continuation bytes and no lead was
  // found.
  return bytes;
}

}  // namespace

asio::awaitable<Result<GitKeptCapture>> GitRunner::RunGitKeepingOutputAsync(GitRunSpec spec,
                                                                           std::vector<std::string> args) {
  spec.contained = true;
  if (Result<void> proven = co_await ProveConfigTransportAsync(spec.directory); !proven) co_return proven.error();
  Result<RunOptions> options = BuildOptions(spec);
  if (!options) co_return options.error();
  options->raw_output = true;
  // Replaces the failing mode from BuildOptions, so the output read before the limit survives the
  // kill.
  options->oversize = OversizeMode::kKillKeep;
  options->keep_output_on_timeout = true;
  // Start is bypassed because it turns a time-out into an error, which would lose the output this
  // method exists to keep.
  ProcessRunResult run = co_await runner_.RunAsync(git_program_, ChildArguments(args), clock_, std::move(*options));
  if (!run) co_return run.error();
  GitKeptCapture kept;
  // `cut` speaks of stdout alone: an oversized run whose stdout stayed below the cap does not set
  // it.
  kept.cut = run->oversized && run->stdout_text.size() >= spec.max_output_bytes;
  kept.timed_out = run->timed_out;
  // The split character goes before the conversion, which would otherwise meet half a character
  // that git never wrote.
  kept.stdout_text = json::ToValidUtf8(kept.cut ? WithoutSplitCharacter(run->stdout_text) : run->stdout_text);
  kept.stderr_text = json::ToValidUtf8(run->stderr_text);
  kept.exit_code = run->exit_code;
  co_return kept;
}

asio::awaitable<Result<void>> GitRunner::RunGitWithNulStdinAsync(GitRunSpec spec, std::vector<std::string> records,
                                                                CancelToken cancel, std::vector<std::string> args) {
  spec.contained = false;
  std::string input;
  for (const std::string& record : records) {
    // Checked while the input is built, so one bad record means git is not started at all.
    if (!json::IsValidUtf8(record)) {
      co_return Error::Make(ErrorReason::kInvalid, "A standard input record of git " + JoinArgs(args) +
                                                  " is not valid UTF-8.");
    }
    input += record;
    // Every record gets its NUL, the last one too: "a" and "b" become four bytes, and no records
    // give empty input.
    input += '\0';
  }
  Result<RunOptions> options = BuildOptions(spec);
  if (!options) co_return options.error();
  options->stdin_bytes = std::move(input);
  Result<ProcessResult> run = co_await Start(spec, std::move(*options), args, std::move(cancel));
  if (!run) co_return run.error();
  if (run->exit_code != 0) co_return GitFailed(args, run->stderr_text);
  co_return Result<void>();
}

asio::awaitable<Result<GitCaptureResult>> GitRunner::RunGitStreamingStdout(GitRunSpec spec, OutputSink& sink,
                                                                          CancelToken cancel,
                                                                          std::vector<std::string> args) {
  Result<RunOptions> options = BuildOptions(spec);
  if (!options) co_return options.error();
  // `sink` is kept by address and must live until the run ends. It may have received output even
  // when the run fails or exits non-zero.
  options->stdout_sink = &sink;
  options->raw_output = true;
  Result<ProcessResult> run = co_await Start(spec, std::move(*options), args, std::move(cancel));
  if (!run) co_return run.error();
  // The first field stays empty because stdout went to the sink.
  co_return GitCaptureResult{{}, json::ToValidUtf8(run->stderr_text), run->exit_code};
}

asio::awaitable<Result<void>> GitRunner::ProveConfigTransportAsync(std::string directory) {
  // Once the proof exists, runs pass here without waiting at the gate.
  if (TransportProven()) co_return Result<void>();
  std::optional<AsyncGate::Permit> permit = co_await proof_gate_.EnterAsync();
  if (!permit) co_return Error::Cancelled();
  // Another run may have completed the proof while this one waited for its permit.
  if (TransportProven()) co_return Result<void>();
  Result<void> probed = co_await ProbeConfigTransportAsync(std::move(directory));
  // Only success is remembered, so after a failed probe, perhaps a mere time-out, the next run
  // tries again.
  if (probed) transport_proven_.store(true, std::memory_order_release);
  co_return probed;
}

asio::awaitable<Result<void>> GitRunner::ProbeConfigTransportAsync(std::string directory) {
  // The random part keeps the probe from matching an entry already in the user's configuration,
  // which would pass for proof.
  const std::string probe_name = "drav-transport-probe=" + RandomHex(32);
  // One value is empty and one is not, so both forms are seen to arrive.
  const std::vector<GitConfigOverride> probe{{"filter." + probe_name + ".smudge", ""},
                                             {"filter." + probe_name + ".required", "false"}};
  GitRunSpec spec;
  spec.directory = std::move(directory);
  spec.timeout = kGitTimeout;
  spec.overrides = probe;
  Result<GitCaptureResult> run = co_await RunGitCaptureResultUnproven(std::move(spec), {"config", "--list", "-z"});
  if (!run) co_return run.error();
  if (run->exit_code != 0) {
    co_return GitConfigTransportError("`git config --list` exited " + std::to_string(run->exit_code) +
                                      " while reading probe overrides from the environment: " +
                                      std::string(TrimAscii(run->stderr_text)));
  }
  // A git that ignores the variables still exits with 0, so only finding the probe entries in the
  // listing proves the transport.
  co_return RequireProbeApplied(run->stdout_text, probe);
}

}  // namespace drav
