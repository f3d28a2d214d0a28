#include "core/config/login_shell_probe.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/core/config/config_test_dir.h"

namespace drav {
namespace {

namespace asio = boost::asio;

using PathResult = Result<std::optional<std::string>>;

class LoginShellProbeTest : public testing_support::ConfigTestDir {
 protected:
  // A fake login shell: records its arguments, then runs `body`.
  std::string FakeShell(const std::string& body) {
    const std::string path = Write("shell.sh", "#!/bin/sh\necho \"$@\" >> " + dir_ + "/calls\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  LoginShellProbe Probe(std::optional<std::string> shell, std::optional<std::string> path = "/usr/bin:/bin") {
    std::map<std::string, std::string> variables;
    if (shell) variables["SHELL"] = *shell;
    if (path) variables["PATH"] = *path;
    return LoginShellProbe(MakeShared<ProcessRunner>(), MakeShared<EnvironmentTable>(std::move(variables)),
                           {{"PATH", "/usr/bin:/bin"}});
  }
  PathResult Run(LoginShellProbe& probe) {
    asio::io_context context;
    std::optional<PathResult> out;
    asio::co_spawn(context, probe.TerminalPathAsync(), [&out](std::exception_ptr error, PathResult result) {
      if (error) std::rethrow_exception(error);
      out = std::move(result);
    });
    context.run();
    return out.value();
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ + "/calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST(LoginShellProbeParseTest, TextBetweenTheFirstTwoMarkers) {
  struct Case {
    std::string output;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"Welcome!\n<<DRAV-PATH>>/usr/bin:/bin<<DRAV-PATH>>bye", "/usr/bin:/bin"},
      {"<<DRAV-PATH>>/usr/bin", std::nullopt},
      {"<<DRAV-PATH>><<DRAV-PATH>>", ""},
      {"nothing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginShellProbe::Parse(c.output), c.path) << c.output;
}

TEST_F(LoginShellProbeTest, InteractiveAttemptThenFallback) {
  auto probe = Probe(FakeShell(R"(if [ "$1" = "-lic" ]; then exit 1; fi
echo banner; printf '<<DRAV-PATH>>/opt/x:/usr/bin<<DRAV-PATH>>')"));
  const PathResult result = Run(probe);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "/opt/x:/usr/bin");
  const std::string script(LoginShellProbe::kScript);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"-lic " + script, "-lc " + script}));
}

TEST_F(LoginShellProbeTest, ShellRunsDirectlyWithoutSetsid) {
  auto probe = Probe(FakeShell("printf '<<DRAV-PATH>>/a<<DRAV-PATH>>'"), dir_ + "/empty");
  const PathResult result = Run(probe);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "/a");
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(LoginShellProbeTest, TwoFailedAttemptsSettleOnNone) {
  auto probe = Probe(FakeShell("exit 1"));
  EXPECT_EQ(Run(probe).value(), std::nullopt);
  EXPECT_EQ(Run(probe).value(), std::nullopt);
  EXPECT_EQ(Calls().size(), 2u);  // the settled capture is not run again
}

TEST_F(LoginShellProbeTest, ShellThatCannotStartIsRetriedLater) {
  const std::string missing = dir_ + "/shell.sh";
  auto probe = Probe(missing, dir_ + "/empty");
  EXPECT_EQ(Run(probe).value(), std::nullopt);
  FakeShell("printf '<<DRAV-PATH>>/late<<DRAV-PATH>>'");
  EXPECT_EQ(Run(probe).value(), "/late");
}

TEST_F(LoginShellProbeTest, DefaultShellWhenShellIsUnset) {
  // The default shell may be missing (no zsh on this system); either way
  // the probe answers without failing.
  auto probe = Probe(std::nullopt);
  EXPECT_TRUE(Run(probe));
}

}  // namespace
}  // namespace drav
