#include "core/config/config_root.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(ConfigRootTest, PathJoinsPartsWithOneSeparator) {
  struct Case {
    std::string root;
    std::initializer_list<std::string_view> parts;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/u/.config/drav", {"config.json"}, "/home/u/.config/drav/config.json"},
      {"/root/", {"a", "b.json"}, "/root/a/b.json"},
      {"/root", {"/abs.json"}, "/root/abs.json"},  // appended, not substituted
      {"rel", {"x"}, "rel/x"},
      {"/root", {"dir/", "f"}, "/root/dir/f"},
      {"", {"x"}, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigRoot(c.root).Path(c.parts), c.expected) << c.root;
  }
}

TEST(ConfigRootTest, UnderHome) {
  EXPECT_EQ(ConfigRoot::UnderHome("/home/u").Directory(), "/home/u/.config/drav");
  EXPECT_EQ(ConfigRoot::UnderHome("/home/u/").Directory(), "/home/u/.config/drav");
}

// Evaluates FromEnvironment in a child process, so that the test process's
// environment is never changed.
std::string RootInChild(const char* config_dir, const char* home) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (config_dir == nullptr) {
      ::unsetenv("DRAV_CONFIG_DIR");
    } else {
      ::setenv("DRAV_CONFIG_DIR", config_dir, 1);
    }
    ::setenv("HOME", home, 1);
    const std::string dir = ConfigRoot::FromEnvironment().Directory();
    (void)!::write(fds[1], dir.data(), dir.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(ConfigRootTest, FromEnvironment) {
  EXPECT_EQ(RootInChild(nullptr, "/h"), "/h/.config/drav");
  EXPECT_EQ(RootInChild("", "/h"), "/h/.config/drav");
  EXPECT_EQ(RootInChild("rel/dir", "/h"), "rel/dir");
  EXPECT_EQ(RootInChild(" /x ", "/h"), " /x ");
}

}  // namespace
}  // namespace drav
