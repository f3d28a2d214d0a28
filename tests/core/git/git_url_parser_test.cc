/*
 * Checks text parsing alone: remote URLs are turned into an owner and a repository or into a host
 * and path, and NUL-separated status output into entries. The second URL table feeds each
 * normalized result straight into the path step, so an empty result has to pass through both. No
 * git is run and the tests share no state.
 */
#include "core/git/git_url_parser.h"

#include <gtest/gtest.h>

#include "core/git/git_porcelain.h"

namespace drav {
namespace {

TEST(GitUrlParserTest, ParsesEveryRemoteForm) {
  struct Case {
    const char* url;
    std::optional<RemoteOwnerRepo> expected;
  };
  // The last path segment is the repository and everything before it the owner, so
  // "group/sub/repo.git" gives "group/sub" and "repo". The form without a scheme is accepted only
  // for the user git.
  const Case cases[] = {
      {"git@github.com:acme/widgets.git", RemoteOwnerRepo{"acme", "widgets"}},
      {"git@gitlab.example.com:group/sub/repo", RemoteOwnerRepo{"group/sub", "repo"}},
      {"alice@github.com:acme/widgets.git", std::nullopt},
      {"ssh://git@host.example:2222/acme/widgets.git", RemoteOwnerRepo{"acme", "widgets"}},
      {"ssh://host/acme/widgets", RemoteOwnerRepo{"acme", "widgets"}},
      {"https://github.com/acme/widgets.git", RemoteOwnerRepo{"acme", "widgets"}},
      {"http://host/group/sub/repo.git", RemoteOwnerRepo{"group/sub", "repo"}},
      {"https://user:pw@host/acme/widgets", RemoteOwnerRepo{"acme", "widgets"}},
      {"git+https://host/acme/widgets", RemoteOwnerRepo{"acme", "widgets"}},  // not anchored
      {"https://github.com/acme/widgets/", std::nullopt},
      {"https://github.com/widgets", std::nullopt},
      {"/srv/git/widgets.git", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(GitUrlParser::ParseRemoteUrl(std::string_view(c.url)), c.expected);
  }
  EXPECT_EQ(GitUrlParser::ParseRemoteUrl(std::nullopt), std::nullopt);
}

TEST(GitUrlParserTest, NormalizesToHostAndPath) {
  struct Case {
    const char* url;
    std::optional<std::string> normalized;
    std::optional<std::string> path;
  };
  // Scheme, credentials, port and a final ".git" in either case are dropped, while the host keeps
  // its spelling. A trailing slash stays, and one path segment is enough here, unlike in the table
  // above.
  const Case cases[] = {
      {"git@github.com:acme/widgets.git", "github.com/acme/widgets", "acme/widgets"},
      {"ssh://git@Host.example:2222/acme/widgets.GIT", "Host.example/acme/widgets", "acme/widgets"},
      {"https://user:pw@host:8443/group/sub/repo.git", "host/group/sub/repo", "group/sub/repo"},
      {"https://host/repo/", "host/repo/", "repo/"},
      {"alice@host:acme/widgets", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto normalized = GitUrlParser::NormalizeRemoteUrl(std::string_view(c.url));
    EXPECT_EQ(normalized, c.normalized);
    EXPECT_EQ(GitUrlParser::PathAfterHost(normalized), c.path);
  }
  // Text is needed on both sides of the first slash.
  EXPECT_EQ(GitUrlParser::PathAfterHost(std::string_view("host/")), std::nullopt);
  EXPECT_EQ(GitUrlParser::PathAfterHost(std::string_view("/path")), std::nullopt);
}

TEST(GitPorcelainTest, ParsesRenamesAndSkipsShortParts) {
  using namespace std::string_literals;
  // The rename takes the next part as its old name. The lone "?" is too short and is skipped
  // without disturbing the entry after it, and the unterminated "trailing" yields nothing.
  std::string output = "R  new.txt\0old.txt\0 M src/a.cc\0?\0?? untracked dir/f\0trailing"s;
  std::vector<PorcelainEntry> expected{
      {"R ", "new.txt", "old.txt"},
      {" M", "src/a.cc", std::nullopt},
      {"??", "untracked dir/f", std::nullopt},
  };
  EXPECT_EQ(GitPorcelain::ParseZ(output), expected);
  // A copy whose source part is missing ends the parse.
  EXPECT_EQ(GitPorcelain::ParseZ(" M a\0C  b\0"s), (std::vector<PorcelainEntry>{{" M", "a", std::nullopt}}));
}

}  // namespace
}  // namespace drav
