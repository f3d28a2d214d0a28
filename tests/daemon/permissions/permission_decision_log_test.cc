// permission-decisions.jsonl: one compact line per decision, owner-only.

#include "daemon/permissions/permission_decision_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/captured_log.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

// Both tests point a PermissionDecisionLog at a path under the scratch root and call Record, then
// check what it left on disk or, when the append cannot work, in the captured log.
class PermissionDecisionLogTest : public testing_support::ScratchDirTest {};

TEST_F(PermissionDecisionLogTest, EachDecisionIsOneOwnerOnlyLine) {
  const std::filesystem::path state = root_ / "daemons" / "box";
  PermissionDecisionLog log(state.string(), Logger("test"));
  EXPECT_EQ(log.Path(), (state / "permission-decisions.jsonl").string());
  log.Record({.decided_at = "2026-12-17T05:30:00.1234567+00:00",
              .agent_id = "a1",
              .session_id = "s1",
              .vendor = "cursor",
              .tool_name = "Edit \"a.txt\"",
              .outcome = "allow",
              .source = "app"});
  // A second record shows that lines are appended in call order, and that an empty tool name keeps
  // its key.
  log.Record({.decided_at = "2026-12-17T05:31:00.0000000+00:00",
              .agent_id = "a1",
              .session_id = "s1",
              .vendor = "cursor",
              .tool_name = "",
              .outcome = "withdrawn",
              .source = "agent_gone"});
  // The log object is still alive here, so Record must have written its line out by the time it
  // returns.
  std::ifstream in(log.Path());
  std::stringstream text;
  text << in.rdbuf();
  // Written with the contract's conservative escaping, as every decision
  // log line.
  EXPECT_EQ(text.str(),
            R"({"decided_at":"2026-12-17T05:30:00.1234567\u002B00:00","agent_id":"a1","session_id":"s1","vendor":"cursor",)"
            R"("tool_name":"Edit \u0022a.txt\u0022","outcome":"allow","source":"app"})"
            "\n"
            R"({"decided_at":"2026-12-17T05:31:00.0000000\u002B00:00","agent_id":"a1","session_id":"s1","vendor":"cursor",)"
            R"("tool_name":"","outcome":"withdrawn","source":"agent_gone"})"
            "\n");
  struct stat facts {};
  ASSERT_EQ(::stat(state.c_str(), &facts), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(facts.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log.Path().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
}

TEST_F(PermissionDecisionLogTest, AFailedLineIsLoggedWithTheAgentAndLost) {
  testing_support::CapturedLog captured;
  // The temporary stream closes at the end of this statement. With a regular file at that path, no
  // file can be opened beneath it, whatever the user's rights.
  std::ofstream(root_ / "state") << "a file where the directory should be";
  PermissionDecisionLog log((root_ / "state").string(), Logger("test"));
  log.Record({.agent_id = "agent-7", .outcome = "deny", .source = "server"});
  EXPECT_TRUE(captured.Contains("Failed to append audit record for agent-7"));
}

}  // namespace
}  // namespace drav
