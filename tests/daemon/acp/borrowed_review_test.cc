/*
 * Checks the decisions behind reviewing a borrowed checkout: which harness may do it on which
 * platform, how the sandbox arguments are laid out, and where the reviewer's token comes from. The
 * policy table and the broker test pass in the platform, the environment lookup and the command
 * runner, so they can count calls without depending on the host. The token command test runs real
 * shell commands, and the assertions about the current platform hold on Linux.
 */
#include "daemon/acp/borrowed_review.h"

#include <gtest/gtest.h>

#include <map>

#include <string>
#include <vector>

#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "tests/support/environment_lookup.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

TEST(BorrowedReviewPolicyTest, CopilotIsSupportedOnlyContainedOnMacOsWithAToken) {
  int asked = 0;
  // Builds a token probe that counts its calls, so a row can tell a refusal made before the probe
  // from one caused by its answer.
  const auto auth = [&asked](bool answer) {
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  struct Case {
    std::string platform;
    HarnessId harness;
    bool sandbox;
    bool token;
    bool supported;
    // Expected probe calls: 0 where platform, harness or sandbox already refuses, 1 where the
    // token decides.
    int asked;
  };
  // The first row shows that the platform's case doesn't matter. Each later row breaks one
  // condition: token, sandbox, harness, then platform.
  const std::vector<Case> cases = {
      {"osx", HarnessId::kCopilot, true, true, true, 1},
      {"OSX", HarnessId::kCopilot, true, false, false, 1},
      {"OSX", HarnessId::kCopilot, false, true, false, 0},
      {"OSX", HarnessId::kCursor, true, true, false, 0},
      {"LINUX", HarnessId::kCopilot, true, true, false, 0},
  };
  for (const Case& c : cases) {
    // The counter is shared by the rows; without this reset the second row would see 2 calls
    // instead of 1.
    asked = 0;
    const ResolvedBorrowedReviewPolicy policy =
        CopilotBorrowedReviewPolicy::Resolve(c.platform, c.harness, c.sandbox, auth(c.token));
    EXPECT_EQ(policy.supported, c.supported) << c.platform;
    EXPECT_EQ(asked, c.asked) << c.platform;
    if (c.supported) {
      EXPECT_EQ(ToString(policy),
                "ResolvedBorrowedReviewPolicy { Supported = true, Containment = IndependentSnapshot, "
                "ExtraBorrowedToolIds = [glob, grep, view], RequiresProcessSandbox = true }");
    } else {
      // A refusal must equal the plain unsupported policy, with no containment or tool ids left
      // over from the Copilot case.
      EXPECT_EQ(policy, ResolvedBorrowedReviewPolicy::Unsupported());
    }
  }
  // Here there is no sandbox runner: Copilot reviews no borrowed checkout.
  EXPECT_EQ(CopilotBorrowedReviewPolicy::CurrentOs(), "LINUX");
  EXPECT_FALSE(BorrowedReviewSandbox::Available());
  EXPECT_EQ(CopilotBorrowedReviewPolicy::Current(), ResolvedBorrowedReviewPolicy::Unsupported());
  // Cursor's descriptor allows a snapshot review without a process sandbox, although the Copilot
  // resolver above refuses Cursor.
  EXPECT_EQ(ResolvedBorrowedReviewPolicy::FromDescriptor(AcpVendorDescriptors::Cursor()),
            (ResolvedBorrowedReviewPolicy{true, AcpBorrowedReviewContainment::kIndependentSnapshot, {}, false}));
  EXPECT_EQ(ResolvedBorrowedReviewPolicy::FromDescriptor(AcpVendorDescriptors::Gemini()),
            ResolvedBorrowedReviewPolicy::Unsupported());
}

TEST(BorrowedReviewPolicyTest, ALaunchThatNeedsTheSandboxIsRefusedHere) {
  const Result<void> refused = BorrowedReviewSandbox::RequireAvailable();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("borrowed_review_sandbox_unavailable: ")) << refused.error().message;
  // WrapArgv only builds a list, so it works here even without a sandbox. The flag and profile
  // come first, then the program and its arguments in order; the runner's own name is not in the
  // list.
  EXPECT_EQ(BorrowedReviewSandbox::WrapArgv("(version 1)", "/opt/homebrew/bin/copilot", {"--acp", "--stdio"}),
            (std::vector<std::string>{"-p", "(version 1)", "/opt/homebrew/bin/copilot", "--acp", "--stdio"}));
}

TEST(BorrowedReviewAuthBrokerTest, TokensComeFromTheEnvironmentInOrderElseTheCommand) {
  int runs = 0;
  // Replaces the real command: it returns a token made from the command's text, or two spaces for
  // "blank", and counts each run.
  const BorrowedReviewAuthBroker::CommandRunner runner = [&runs](std::string_view command) {
    ++runs;
    return command == "blank" ? std::optional<std::string>("  ") : std::optional<std::string>("from-" + std::string(command));
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool configured;
    std::optional<std::string> token;
    int runs;
  };
  // A blank variable is skipped as if unset, but a chosen one is not trimmed: " gh " keeps its
  // spaces. A command that prints blanks still counts as configured, so configured can be true
  // while the token is empty.
  const std::vector<Case> cases = {
      {"GH_TOKEN when the first is blank", {{"COPILOT_GITHUB_TOKEN", "  "}, {"GH_TOKEN", " gh "}}, true, " gh ", 0},
      {"the first wins", {{"COPILOT_GITHUB_TOKEN", "c"}, {"GITHUB_TOKEN", "g"}}, true, "c", 0},
      {"only the command", {{"DRAV_COPILOT_TOKEN_CMD", "cmd"}}, true, "from-cmd", 1},
      {"a command printing blanks", {{"DRAV_COPILOT_TOKEN_CMD", "blank"}}, true, std::nullopt, 1},
      {"blank command", {{"DRAV_COPILOT_TOKEN_CMD", " "}, {"GITHUB_TOKEN", ""}}, false, std::nullopt, 0},
      {"nothing", {}, false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto lookup = testing_support::EnvironmentOf(c.env);
    runs = 0;
    // Asked before TryResolve, while the count is still 0; afterwards a run made here could not be
    // told from TryResolve's own.
    EXPECT_EQ(BorrowedReviewAuthBroker::IsConfigured(lookup), c.configured) << c.name;
    EXPECT_EQ(runs, 0) << c.name << ": asking whether a source exists never runs the command";
    EXPECT_EQ(BorrowedReviewAuthBroker::TryResolve(lookup, runner), c.token) << c.name;
    EXPECT_EQ(runs, c.runs) << c.name;
  }
  EXPECT_EQ(BorrowedReviewAuthBroker::UnavailableMessage(),
            "borrowed_review_auth_unavailable: a contained borrowed reviewer authenticates from a brokered token "
            "because the sandbox does not grant the keychain. Set one of COPILOT_GITHUB_TOKEN, GH_TOKEN, GITHUB_TOKEN "
            "in the daemon's environment, or DRAV_COPILOT_TOKEN_CMD to a command that prints one (the supported route "
            "for a supervised daemon, whose unit file must not hold a credential).");
}

TEST(BorrowedReviewTokenCommandTest, TheFirstNonBlankLineOfACommandThatSucceeds) {
  // A fresh directory, so the "program" path in the last row names nothing that exists.
  const testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> token;
  };
  // In the first row two blank lines are skipped, "  tok-123 \r" is trimmed to "tok-123" and
  // "second" is not used. A line of 4096 characters is accepted, while one of 5000 gives no token
  // rather than a shortened one. A failing exit discards a token already printed.
  const std::vector<Case> cases = {
      {"blank lines first", R"(printf '\n  \n  tok-123 \r\nsecond\n')", "tok-123"},
      {"a last line without a newline", "printf tok", "tok"},
      {"a token on standard error is not read", "echo tok >&2", std::nullopt},
      {"a non-zero exit", "echo tok; exit 1", std::nullopt},
      {"a line of 5000 characters", "head -c 5000 /dev/zero | tr '\\0' x; echo", std::nullopt},
      {"a line of 4096 characters", "head -c 4096 /dev/zero | tr '\\0' y; echo", std::string(4096, 'y')},
      {"no output", "true", std::nullopt},
      {"blank command", "  ", std::nullopt},
      {"a program that does not exist", dir / "program", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(BorrowedReviewTokenCommand::Run(c.command), c.token) << c.name;
}

}  // namespace
}  // namespace drav
