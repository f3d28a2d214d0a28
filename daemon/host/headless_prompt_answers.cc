#include "daemon/host/headless_prompt_answers.h"

#include <utility>

#include "core/async/clock.h"
#include "daemon/headless/claude/claude_headless_harness.h"
#include "daemon/headless/codex/codex_headless_harness.h"
#include "daemon/headless/opencode/opencode_headless_harness.h"
#include "daemon/headless/pi/pi_headless_harness.h"

namespace drav {

namespace asio = boost::asio;

namespace {

std::vector<Shared<IHeadlessHarness>> Harnesses(const ClaudeCliRunner& claude, const CodexCliRunner& codex,
                                                const PiCliRunner& pi, const OpenCodeCliRunner& opencode,
                                                const HarnessRegistry& harnesses, const DaemonConfig& config,
                                                const HeadlessRunRoot& runs) {
  const BinaryProbe& binaries = **config.paths.binaries;
  const ProfileContext& profiles = *config.start.profiles;
  return {
      MakeShared<ClaudeHeadlessHarness>(claude, harnesses, config.programs.claude_path, binaries, profiles,
                                        LoggerFactory::Instance().CreateLogger("drav.Headless.ClaudeHeadlessHarness")),
      MakeShared<CodexHeadlessHarness>(codex, harnesses, config.programs.codex_path, binaries, profiles,
                                       LoggerFactory::Instance().CreateLogger("drav.Headless.CodexHeadlessHarness")),
      MakeShared<PiHeadlessHarness>(pi, harnesses, config.programs.pi_path, binaries, runs, SystemClock(),
                                    LoggerFactory::Instance().CreateLogger("drav.Headless.PiHeadlessHarness")),
      MakeShared<OpenCodeHeadlessHarness>(
          opencode, harnesses, config.programs.open_code_path, binaries, runs, SystemClock(),
          LoggerFactory::Instance().CreateLogger("drav.Headless.OpenCodeHeadlessHarness"))};
}

}  // namespace

HeadlessPromptAnswers::HeadlessPromptAnswers(IProcessRunner& processes, const HarnessRegistry& harnesses,
                                             const DaemonConfig& config, const HeadlessRunRoot& runs,
                                             CancelToken stopping)
    : claude_runs_(processes, harnesses, runs, SystemClock()),
      codex_runs_(processes, harnesses, runs, SystemClock()),
      headless_process_(processes),
      pi_runs_(headless_process_),
      opencode_runs_(headless_process_, std::string(OpenCodeHeadlessConfig::kManagedConfigDir)),
      runner_(Harnesses(claude_runs_, codex_runs_, pi_runs_, opencode_runs_, harnesses, config, runs), SystemClock(),
              std::move(stopping), LoggerFactory::Instance().CreateLogger("drav.Headless.HeadlessPromptRunner")) {}

asio::awaitable<HeadlessPromptResponse> HeadlessPromptAnswers::RunAsync(RunHeadlessPromptArgs args) {
  co_return co_await runner_.RunAsync(std::move(args));
}

asio::awaitable<void> HeadlessPromptAnswers::CancelAsync(CancelHeadlessPromptArgs args) {
  runner_.Cancel(args.request_id);
  co_return;
}

std::vector<std::string> HeadlessPromptAnswers::HeadlessVendors() const { return runner_.AdvertisedHarnesses(); }

}  // namespace drav
