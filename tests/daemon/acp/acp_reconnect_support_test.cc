/*
 * Pins the default reconnect settings, the behaviour of the pid recorder before it is wired, and
 * how the system probe tells whether a process is alive.
 */
#include "daemon/acp/acp_reconnect_support.h"
#include "daemon/acp/acp_child_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/process/process_start_token.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

// Only fills the respawn field; the test never calls it.
class RefusingRespawner final : public IAcpRespawner {
 public:
  Result<std::unique_ptr<AcpChildProcess>> Respawn() override { return Error::Make("test", "no respawn here"); }
};

TEST(AcpReconnectSupportTest, DefaultsAndTheUnwiredPidRecorder) {
  const AcpReconnectSupport support{.respawn = MakeShared<RefusingRespawner>(),
                                    .pid_record = MakeShared<UnwiredAcpPidRecord>()};
  EXPECT_EQ(support.backoff, (std::vector<std::chrono::milliseconds>{1s, 3s}));
  EXPECT_EQ(support.max_reconnects, 5);
  EXPECT_EQ(support.terminate_window, 5s);
  EXPECT_EQ(support.settle_window, 10s);
  UnwiredAcpPidRecord unwired;
  // Recording too early must give an error that the caller can see, while Clear below has to be
  // harmless with nothing recorded.
  const Result<void> recorded = unwired.Record(1234);
  ASSERT_TRUE(recorded.has_error());
  EXPECT_EQ(recorded.error().message,
            "ACP reconnect: PID recorder not yet wired (crash raced launch registration).");
  unwired.Clear();
}

TEST(AcpReconnectSupportTest, DefaultProbeReadsLivenessByStartToken) {
  const SystemAcpProcessTree probe;
  EXPECT_TRUE(probe.Descendants(0).empty());
  EXPECT_TRUE(probe.Descendants(-5).empty());
  const pid_t self = getpid();
  const std::string token = ProcessStartToken::ForPid(self).value();
  EXPECT_TRUE(probe.IsAlive(self, token));
  // The pid is running but the token differs, so the answer is no: pids are reused, and the number
  // alone does not identify a process.
  EXPECT_FALSE(probe.IsAlive(self, "linux:1:not-our-boot"));
  // Pid 0 has no descendants above yet reads as alive here, so true does not prove that a process
  // was found.
  EXPECT_TRUE(probe.IsAlive(0, ""));
}

}  // namespace
}  // namespace drav
