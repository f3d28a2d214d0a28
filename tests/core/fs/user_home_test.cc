#include "core/fs/user_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_environment_variable.h"

namespace drav {
namespace {

TEST(UserHomeTest, UsesAnAbsoluteHomeElseThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  const std::string system_home = entry->pw_dir;
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/someone", "/srv/someone"},
      {"relative/home", system_home},
      {"  ", system_home},
      {std::nullopt, system_home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    testing_support::ScopedEnvironmentVariable home("HOME", c.home);
    EXPECT_EQ(UserHome::FromEnvironment().path, c.expected);
  }
}

TEST(UnusableUrlDiagnosticTest, Sanitize) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"", "(empty)"},
      {" \t ", "(empty)"},
      {"\x01\x02\x7f", "(empty)"},
      {"https://user:pass@host.example/path", "host.example/path"},
      {"a@b@host", "host"},
      {"ht\ttps://h\xC2\x85ost", "https://host"},
      {"h\xC3\xA9st", "h\xC3\xA9st"},
      {std::string(81, 'x'), std::string(80, 'x') + "…"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {"user@", "(empty)"},
      {"https://host.example/hub?access_token=abc&x#k=v", "https://host.example/hub?access_token=***&***#k=***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UnusableUrlDiagnostic::Sanitize(c.url), c.expected);
  }
}

}  // namespace
}  // namespace drav
