#include "core/process/process_spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace drav {
namespace {

// A program that outlives us: /dev/null for its three streams, no pipes to
// us, and a session of its own.
TEST(ProcessSpawnTest, ADetachedChildLeadsItsOwnSessionOnNullStreams) {
  auto child = SpawnChild({.file_name = "sleep", .args = {"30"}, .environment = ChildEnvironment({}), .detached = true});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE(child->stdout_read.valid());
  EXPECT_FALSE(child->stderr_read.valid());
  EXPECT_EQ(::getsid(child->pid), child->pid);
  EXPECT_NE(::getsid(child->pid), ::getsid(0));
  for (int fd : {0, 1, 2}) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(child->pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << fd;
  }
  ::kill(child->pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(child->pid, &status, 0), child->pid);
}

}  // namespace
}  // namespace drav
