/*
 * Runs the hook relay against a shell script that stands in for `drav` and checks what crosses the
 * process boundary. Event builds the input, Relay drives the coroutine to its end, and the files
 * the script wrote into the temporary directory show its arguments, environment and standard
 * input. Failures come back only as log lines, so the tests read them through RelayLines.
 */
#include "daemon/vendors/muse/muse_hook_relay.h"

#include <gtest/gtest.h>

#include <string>

#include "core/async/clock.h"
#include "tests/support/captured_log.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

class MuseHookRelayTest : public ::testing::Test {
 protected:
  // A stand-in `drav` that records its arguments, environment and input,
  // then runs `tail` (shell text).
  std::string StandIn(const std::string& tail) {
    const std::string path = dir_ / "drav";
    testing_support::WriteVendorFile(path,
                                     "#!/bin/sh\n"
                                     "echo \"$@\" > '" +
                                         dir_ / "args" +
                                         "'\n"
                                         "env > '" +
                                         dir_ / "env" + "'\n" + tail,
                                     true);
    return path;
  }

  MuseHookEvent Event(std::string program, std::string payload) {
    return MuseHookEvent{std::move(program), std::move(payload),     "0190f0c2-1234-7abc-8def-0123456789ab",
                         "agent-3",          "https://drav.example", "",
                         std::nullopt};
  }

  void Relay(MuseHookEvent event, CancelToken cancel = {}) {
    testing_support::RunAwaitable(relay_.RelayAsync(std::move(event), cancel));
  }

  std::vector<std::string> RelayLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : log_.Entries()) {
      // Other categories are left out, so a test can demand an exact count of lines even when the
      // process runner logs something itself.
      if (entry.category == "muse-hook-relay-test") lines.push_back(entry.text);
    }
    return lines;
  }

  testing_support::TempDir dir_;
  testing_support::CapturedLog log_;
  ProcessRunner runner_;
  // Declared after runner_ because members are initialised in declaration order and the relay is
  // built from the runner.
  MuseHookRelay relay_{runner_, SystemClock(), Logger("muse-hook-relay-test")};
};

TEST_F(MuseHookRelayTest, TheEventGoesOnStandardInputWithTheSessionInTheEnvironment) {
  const std::string program = StandIn("cat > '" + dir_ / "payload" + "'\n");
  const std::string payload = R"({"hook_event_name":"SessionStart","session_id":"s"})";
  Relay(Event(program, payload));
  EXPECT_EQ(testing_support::ReadText(dir_ / "payload"), payload);
  EXPECT_EQ(testing_support::ReadText(dir_ / "args"), "hook --muse --no-update-check\n");
  const std::string env = testing_support::ReadText(dir_ / "env");
  EXPECT_NE(env.find("MUSE_SESSION_ID=0190f0c2-1234-7abc-8def-0123456789ab\n"), std::string::npos) << env;
  EXPECT_NE(env.find("MUSE_THREAD_ID=0190f0c2-1234-7abc-8def-0123456789ab\n"), std::string::npos) << env;
  EXPECT_NE(env.find("DRAV_AGENT_ID=agent-3\n"), std::string::npos) << env;
  EXPECT_NE(env.find("DRAV_URL=https://drav.example\n"), std::string::npos) << env;
  // A hook that exits with 0 leaves no line at all; the log speaks only of failures.
  EXPECT_TRUE(RelayLines().empty());
}

TEST_F(MuseHookRelayTest, ALoudFailingHookIsReportedWithItsWholeStandardError) {
  // 200 000 bytes of standard error before the input is read.
  const std::string program = StandIn("head -c 200000 /dev/zero | tr '\\0' x >&2\ncat > /dev/null\nexit 2\n");
  // The script writes its 200 000 bytes before it reads its input. That is more than a pipe
  // usually holds, so the script reaches `exit 2` only if its standard error is drained while it
  // still runs.
  Relay(Event(program, R"({"no_event_name":true})"));
  const std::vector<std::string> lines = RelayLines();
  ASSERT_EQ(lines.size(), 1u);
  // The `?` takes the place of the event name, which this payload lacks. The text is compared at
  // full length, so a shortened standard error would fail here.
  EXPECT_EQ(lines[0], "Muse hook relay: ? exited 2 (agentId=agent-3): " + std::string(200000, 'x'));
}

TEST_F(MuseHookRelayTest, AMissingProgramAndACancelledLaunchAreLoggedNotThrown) {
  Relay(Event(dir_ / "absent", R"({"hook_event_name":"SessionEnd"})"));
  CancelSource cancelled;
  cancelled.Cancel();
  // The token is cancelled before the relay begins, so the result does not hang on timing and the
  // 30 second sleep is not waited out.
  Relay(Event(StandIn("sleep 30\n"), R"({"hook_event_name":"SessionStart"})"), cancelled.Token());
  const std::vector<std::string> lines = RelayLines();
  ASSERT_EQ(lines.size(), 2u);
  // The event name in both lines is taken from the payload's `hook_event_name`, here SessionEnd
  // and then SessionStart, in the order of the calls.
  EXPECT_EQ(lines[0], "Muse hook relay: drav did not start for SessionEnd (agentId=agent-3).");
  EXPECT_EQ(lines[1], "Muse hook relay: SessionStart was cancelled with its launch (agentId=agent-3).");
}

}  // namespace
}  // namespace drav
