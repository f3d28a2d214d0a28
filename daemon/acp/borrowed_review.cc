/*
 * Decides whether a reviewer may work on a borrowed checkout, and supplies the sandbox arguments
 * and the token such a review needs. The Copilot policy folds platform, vendor, sandbox runner and
 * token source into one resolved record, while a descriptor's own answers are copied over by
 * FromDescriptor. The token broker tries environment variables first and falls back to a shell
 * command, whose output is reduced to a single line. The runner check and the current policy are
 * kept from their first call for the life of the process, whereas TryResolve looks its sources up
 * anew on each call.
 */
#include "daemon/acp/borrowed_review.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/ascii_text.h"
#include "core/base/utf16_length.h"
#include "core/process/process_runner.h"

namespace drav {
namespace {

std::optional<std::string> BrokerProcessEnvironment(std::string_view name) {
  // getenv needs a null-terminated name, which a string_view does not promise, so the name is
  // copied first. The value is copied too, because the returned pointer belongs to the environment
  // and a later change to it may invalidate the text.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

const ResolvedBorrowedReviewPolicy& ResolvedBorrowedReviewPolicy::Unsupported() {
  static const ResolvedBorrowedReviewPolicy policy{};
  return policy;
}

ResolvedBorrowedReviewPolicy ResolvedBorrowedReviewPolicy::FromDescriptor(const AcpVendorDescriptor& descriptor) {
  return {descriptor.SupportsBorrowedReviewFlow(), descriptor.BorrowedReviewContainment(), {}, false};
}

std::string ToString(const ResolvedBorrowedReviewPolicy& policy) {
  return fmt::format(
      "ResolvedBorrowedReviewPolicy {{ Supported = {}, Containment = {}, ExtraBorrowedToolIds = [{}], "
      "RequiresProcessSandbox = {} }}",
      policy.supported, AcpBorrowedReviewContainmentName(policy.containment),
      fmt::join(policy.extra_borrowed_tool_ids, ", "), policy.requires_process_sandbox);
}

bool BorrowedReviewSandbox::Available() {
  static const bool available = ::access(std::string(kRunner).c_str(), F_OK) == 0;
  return available;
}

Result<void> BorrowedReviewSandbox::RequireAvailable() {
  if (Available()) return {};
  return Error::Make(ErrorReason::kInvalidOperation,
                     "borrowed_review_sandbox_unavailable: this borrowed review must run inside the process sandbox, "
                     "and its runner (" + std::string(kRunner) +
                         ") exists only on macOS; the reviewer was not started.");
}

std::vector<std::string> BorrowedReviewSandbox::WrapArgv(std::string_view profile, std::string_view program,
                                                        const std::vector<std::string>& arguments) {
  // With profile P, program /bin/x and arguments a and b, the result is -p, P, /bin/x, a, b. Each
  // argument stays its own element, so no quoting is needed.
  std::vector<std::string> argv = {"-p", std::string(profile), std::string(program)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

const std::vector<std::string>& CopilotBorrowedReviewPolicy::ExtraToolIds() {
  static const std::vector<std::string> ids = {"glob", "grep", "view"};
  return ids;
}

ResolvedBorrowedReviewPolicy CopilotBorrowedReviewPolicy::Resolve(std::string_view platform, HarnessId harness,
                                                                  bool sandbox_available,
                                                                  const std::function<bool()>& auth_available) {
  if (!EqualsIgnoreAsciiCase(platform, "OSX") || !HostedVendorTraits::Of(harness).sandboxes_borrowed_reviews) {
    return ResolvedBorrowedReviewPolicy::Unsupported();
  }
  // The token check comes last, so it is not called when the runner is absent. An empty function
  // counts as no token; calling it would throw.
  if (!sandbox_available || !auth_available || !auth_available()) return ResolvedBorrowedReviewPolicy::Unsupported();
  return {true, AcpBorrowedReviewContainment::kIndependentSnapshot, ExtraToolIds(), true};
}

std::string_view CopilotBorrowedReviewPolicy::CurrentOs() {
#if defined(__APPLE__)
  return "OSX";
#elif defined(__linux__)
  return "LINUX";
#elif defined(__FreeBSD__)
  return "FREEBSD";
#else
  return "UNKNOWN";
#endif
}

const ResolvedBorrowedReviewPolicy& CopilotBorrowedReviewPolicy::Current() {
  // The first call fixes the answer: a token variable set in this process afterwards does not turn
  // an unsupported policy into a supported one.
  static const ResolvedBorrowedReviewPolicy policy = Resolve(CurrentOs(), HarnessId::kCopilot,
                                                             BorrowedReviewSandbox::Available(),
                                                             [] { return BorrowedReviewAuthBroker::Available(); });
  return policy;
}

const std::vector<std::string>& BorrowedReviewAuthBroker::TokenVariables() {
  static const std::vector<std::string> names = {"COPILOT_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"};
  return names;
}

bool BorrowedReviewAuthBroker::IsConfigured(const EnvironmentLookup& lookup) {
  for (const std::string& name : TokenVariables()) {
    if (!IsBlankOrMissing(lookup(name))) return true;
  }
  return !IsBlankOrMissing(lookup(kCommandVariable));
}

bool BorrowedReviewAuthBroker::Available() { return IsConfigured(&BrokerProcessEnvironment); }

std::optional<std::string> BorrowedReviewAuthBroker::TryResolve(const EnvironmentLookup& lookup,
                                                                const CommandRunner& runner) {
  for (const std::string& name : TokenVariables()) {
    std::optional<std::string> value = lookup(name);
    // Blank is tested but nothing is trimmed, so a value with surrounding spaces is returned with
    // them. A variable set to blanks does not stop the search; the next name is tried.
    if (!IsBlankOrMissing(value)) return value;
  }
  const std::optional<std::string> command = lookup(kCommandVariable);
  if (IsBlankOrMissing(command)) return std::nullopt;
  // Without an injected runner the real shell command runs, and the caller waits for it.
  std::optional<std::string> token = runner ? runner(*command) : BorrowedReviewTokenCommand::Run(*command);
  if (IsBlankOrMissing(token)) return std::nullopt;
  return token;
}

std::string BorrowedReviewAuthBroker::UnavailableMessage() {
  return fmt::format(
      "borrowed_review_auth_unavailable: a contained borrowed reviewer authenticates from a brokered token because "
      "the sandbox does not grant the keychain. Set one of {} in the daemon's environment, or DRAV_COPILOT_TOKEN_CMD "
      "to a command that prints one (the supported route for a supervised daemon, whose unit file must not hold a "
      "credential).",
      fmt::join(TokenVariables(), ", "));
}

std::optional<std::string> BorrowedReviewTokenCommand::ReadTokenLine(std::string_view output) {
  std::string_view rest = output;
  while (true) {
    const size_t end = rest.find('\n');
    // On the last line `end` is npos, and substr then takes all that remains.
    const std::string_view line = rest.substr(0, end);
    // The length is measured before trimming and on blank lines too, so 4097 spaces end the search
    // even if a token follows. Exactly 4096 units still pass.
    if (Utf16Length(line) > kMaxLineChars) return std::nullopt;  // overflowing: the rest is dropped
    if (end == std::string_view::npos) {
      const std::string_view token = TrimAscii(line);
      if (token.empty()) return std::nullopt;
      return std::string(token);
    }
    // For the output "\n  abc \nxyz" the empty first line is skipped, the second gives "abc", and
    // "xyz" is never looked at.
    if (!TrimAscii(line).empty()) return std::string(TrimAscii(line));
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::string> BorrowedReviewTokenCommand::Run(std::string_view command) {
  if (TrimAscii(command).empty()) return std::nullopt;
  RunOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
  options.timeout_kill = TimeoutKillScope::kTree;
  // Enough for blank lines and one token line; what lies beyond is dropped unread.
  options.max_captured_bytes = 1 << 20;
  // A command may leave a background child holding its output open after the shell has exited;
  // this bounds the wait for that.
  options.pipes_after_exit = std::chrono::seconds(1);
  ProcessRunResult run = ProcessRunner().Run("/bin/sh", {"-c", std::string(command)}, SystemClock(), options);
  // Whatever a failed or timed-out command printed is discarded, even if it looks like a token.
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  return ReadTokenLine(run->stdout_text);
}

}  // namespace drav
