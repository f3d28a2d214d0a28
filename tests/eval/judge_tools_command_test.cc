/*
 * Checks which executable is picked as the judge's drav command, using stub programs in a scratch
 * directory and probes with explicit search lists. The order of the steps matters: the tool beside
 * the daemon is created only after the PATH cases, because from then on it wins over them.
 */
#include "eval/judge_tools_command.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/binary_probe.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class JudgeToolsCommandTest : public testing_support::ScratchDirTest {
 protected:
  // An executable file at `path`.
  static std::string Program(const fs::path& path) {
    testing_support::WriteVendorFile(path, "#!/bin/sh\n", /*executable=*/true);
    return path.string();
  }
};

// The tool beside the daemon comes first, then "drav" on the PATH; the
// daemon itself never counts, under any name.
TEST_F(JudgeToolsCommandTest, TheToolBesideTheDaemonThenOnThePathButNeverTheDaemon) {
  const std::string daemon = Program(root_ / "install" / "drav-daemon");
  const std::string on_path = Program(root_ / "path" / "drav");
  const BinaryProbe path({(root_ / "path").string()});
  // With an empty search list, a hit can only come from beside the daemon.
  const BinaryProbe nothing(std::vector<std::string>{});
  fs::create_directories(root_ / "linked");
  // The link has the tool's name but leads to the daemon, so comparing file names alone would
  // accept it.
  fs::create_symlink(daemon, root_ / "linked" / "drav");
  const BinaryProbe daemon_on_path({(root_ / "linked").string()});

  EXPECT_EQ(JudgeToolsCommand::ResolveJudgeCommandPath(daemon, path), on_path);
  // Without a daemon path there is no directory to look in first, and the PATH alone decides.
  EXPECT_EQ(JudgeToolsCommand::ResolveJudgeCommandPath(std::nullopt, path), on_path);
  EXPECT_EQ(JudgeToolsCommand::ResolveJudgeCommandPath(daemon, nothing), std::nullopt);
  EXPECT_EQ(JudgeToolsCommand::ResolveJudgeCommandPath(daemon, daemon_on_path), std::nullopt)
      << "a drav that is the daemon";
  const std::string beside = Program(root_ / "install" / "drav");
  EXPECT_EQ(JudgeToolsCommand::ResolveJudgeCommandPath(daemon, path), beside);

  // Nothing is created under "bare", so both places fail, and Resolve turns the empty answer into
  // an error that names the daemon's path.
  const Result<std::string> missing = JudgeToolsCommand((root_ / "bare" / "drav-daemon").string(), nothing).Resolve();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message,
            "the judge's session tools need the drav command-line tool, and there is none "
            "beside " +
                (root_ / "bare" / "drav-daemon").string() + " or on the login shell's PATH");
  EXPECT_EQ(JudgeToolsCommand(daemon, nothing).Resolve().value(), beside);
}

}  // namespace
}  // namespace drav
