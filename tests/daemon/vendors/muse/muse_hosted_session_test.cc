/*
 * Checks how an agent's Muse session log is found, and the exact JSON of the two hook payloads
 * built from a session. The locator tries the descriptor of the running session first and then the
 * markers under the home directory. The fixture writes markers and logs separately, so a test can
 * have one without the other.
 */
#include "daemon/vendors/muse/muse_hosted_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/harness/muse/muse_paths.h"
#include "tests/support/runtime_test_files.h"
#include "transcripts/muse/muse_hosted_session_marker.h"

namespace drav {
namespace {

// The day is part of the log path, so Log and the lookups must use the same one. A fixed value
// keeps the test independent of the date it runs on.
constexpr std::chrono::year_month_day kMuseLocatorDay{std::chrono::year(2026), std::chrono::month(12),
                                                      std::chrono::day(31)};

class MuseHostedSessionLocatorTest : public ::testing::Test {
 protected:
  MuseHostedSessionLocatorTest() : paths_(dir_ / "config", dir_ / "data") {}

  std::string Home() const { return dir_ / "home"; }

  void Mark(const std::string& session_id, const std::string& agent_id) {
    MuseHostedSessionMarker marker;
    marker.session_id = session_id;
    marker.agent_id = agent_id;
    // A failed ASSERT returns from this helper only, and the calling test goes on.
    ASSERT_TRUE(MuseHostedSessionMarker::Write(Home(), marker));
  }

  std::string Log(const std::string& session_id) {
    const std::string path = *paths_.SessionLogPath(session_id, kMuseLocatorDay);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing_support::WriteText(path, "{}\n");
    return path;
  }

  testing_support::TempDir dir_;
  MusePaths paths_;
};

TEST_F(MuseHostedSessionLocatorTest, TheRuntimesSessionComesFirstThenTheAgentsMarkers) {
  const std::string first = "0190f0c2-1234-7abc-8def-0123456789ab";
  const std::string other_agent = "0190f0c2-1234-7abc-8def-0123456789ac";
  const std::string no_log = "0190f0c2-1234-7abc-8def-0123456789ad";
  EXPECT_EQ(MuseHostedSessionLocator::TryLocate(Home(), paths_, "agent-1", kMuseLocatorDay, std::nullopt),
            std::nullopt);
  // Agent-2 has both marker and log, while agent-1 has only a marker. Neither is enough for
  // agent-1: the marker must carry its id and the log must exist.
  Mark(other_agent, "agent-2");
  Log(other_agent);
  Mark(no_log, "agent-1");
  EXPECT_EQ(MuseHostedSessionLocator::TryLocate(Home(), paths_, "agent-1", kMuseLocatorDay, std::nullopt),
            std::nullopt);
  Mark(first, "agent-1");
  const std::string log = Log(first);
  // The id comes back without its dashes, and the older marker that has no log does not get in the
  // way.
  EXPECT_EQ(MuseHostedSessionLocator::TryLocate(Home(), paths_, "agent-1", kMuseLocatorDay, std::nullopt),
            (MuseSessionLocation{"0190f0c212347abc8def0123456789ab", log}));

  const std::string own_log = dir_ / "own.jsonl";
  testing_support::WriteText(own_log, "");
  const MuseSessionDescriptor own{"0190F0C2-1234-7ABC-8DEF-0123456789AF", own_log, std::nullopt, "/w"};
  // The descriptor wins although agent-1 has a usable marker. Its id is lowered and stripped of
  // dashes, so `0190F0C2-1234-...` becomes `0190f0c21234...`, and an empty log file is enough.
  EXPECT_EQ(MuseHostedSessionLocator::TryLocate(Home(), paths_, "agent-1", kMuseLocatorDay, own),
            (MuseSessionLocation{"0190f0c212347abc8def0123456789af", own_log}));
  const MuseSessionDescriptor gone{own.session_id, dir_ / "gone.jsonl", std::nullopt, "/w"};
  // `gone.jsonl` was never written, so the lookup falls back to the marker's log.
  EXPECT_EQ(MuseHostedSessionLocator::TryLocate(Home(), paths_, "agent-1", kMuseLocatorDay, gone)->log_path, log);
}

TEST(MuseHookPayloadsTest, PayloadsCarryTheSessionInTheirOrder) {
  const MuseSessionDescriptor session{"s-1", "/logs/s.jsonl", "m-2", "/w"};
  // Whole strings are compared, so the order of members counts too. `cwd` is the path passed in,
  // not the session's own `/w`.
  EXPECT_EQ(MuseHookPayloads::SessionStart(session, "/work/tree"),
            R"({"hook_event_name":"SessionStart","source":"startup","session_id":"s-1","cwd":"/work/tree",)"
            R"("transcript_path":"/logs/s.jsonl","model":"m-2","permission_mode":"default","model_provider":"meta"})");
  EXPECT_EQ(MuseHookPayloads::SessionEnd(session, "/work/tree"),
            R"({"hook_event_name":"SessionEnd","reason":"other","session_id":"s-1","cwd":"/work/tree",)"
            R"("transcript_path":"/logs/s.jsonl"})");
}

}  // namespace
}  // namespace drav
