/*
 * Checks how repositories are turned into text keys and how those keys are held against configured
 * lists. The first tests work on plain strings and need no git; the fixture tests then build real
 * repositories and worktrees and follow a checkout directory to its remote key, its local key or
 * both. A local key joins an id, which depends on the machine, to the folder name, so expected
 * local keys are put together from the identity computed just before.
 */
#include "core/repo/repo_keys.h"

#include <gtest/gtest.h>

#include "core/config/machine_id.h"
#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::GitSandbox;

// Letter case is folded before the hash, so differently cased names agree; the result is 16 lower
// case hex digits.
TEST(RepoHashTest, LowerCasesBeforeHashing) {
  std::string hash = RepoHashHelper::ComputeRepoHash("Org", "Tool");
  EXPECT_EQ(hash, RepoHashHelper::ComputeRepoHash("org", "tool"));
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(hash, RepoHashHelper::ComputeRepoHash("org", "tools"));
}

TEST(LocalRepositoryTest, MatchesAndLabels) {
  struct Case {
    const char* entry;
    const char* key;
    bool matches;
  };
  // The entry is a pattern and the key a real repository. An entry with nothing between ~ and /
  // matches a local key of the same name whatever its id, ignoring letter case. Names are compared
  // whole, so x does not match x/.
  const Case cases[] = {
      {"Acme/Widgets", "acme/widgets", true},
      {"local~/widgets", "local~0123456789abcdef0123/Widgets", true},
      {"LOCAL~/widgets", "Local~0123456789abcdef0123/widgets", true},
      {"local~/widgets", "local~/widgets", true},  // equal texts
      {"local~/widgets", "local~/other", false},
      {"local~/widgets", "acme/widgets", false},
      {"local~/", "local~abc/", true},
      {"local~/x", "local~/x/", false},
      {"local~", "local~abc/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " vs " + c.key);
    EXPECT_EQ(LocalRepository::Matches(c.entry, c.key), c.matches);
  }
  // A label needs an id after the tilde, so local~ alone gives none, just as an owner without the
  // prefix does.
  EXPECT_EQ(LocalRepository::Label("Local~abc", "widgets"), "widgets (local)");
  EXPECT_EQ(LocalRepository::Label("local~", "widgets"), std::nullopt);
  EXPECT_EQ(LocalRepository::Label("acme", "widgets"), std::nullopt);
}

TEST(LocalRepositoryTest, NameOfCommonDirectory) {
  // A last part of .git, in either letter case and with or without a closing slash, stands for its
  // parent folder. Otherwise a .git ending is cut off, and for a name without one the checkout
  // folder is used.
  EXPECT_EQ(LocalRepository::NameOf("/src/widgets/.git", "/src/widgets"), "widgets");
  EXPECT_EQ(LocalRepository::NameOf("/src/widgets/.GIT/", "/x"), "widgets");
  EXPECT_EQ(LocalRepository::NameOf("/srv/tool.git", "/srv/tool.git"), "tool");
  EXPECT_EQ(LocalRepository::NameOf("/srv/gitdir", "/work/checkout/"), "checkout");
}

TEST(LocalRepositorySupportTest, AcceptsFromOneFiveZero) {
  // Parts are compared as numbers, so 1.10.0 is above 1.5.0. A pre-release such as 1.5.0-rc.1
  // comes before 1.5.0 and is refused, build data after + does no harm, and three numbers are
  // required.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"1.5.0", true},  {"1.5.1", true},      {"2.0.0+build", true}, {"1.10.0", true},
      {"1.4.9", false}, {"1.5.0-rc.1", false}, {"1.5", false},       {"unknown", false},
      {"", false},      {std::nullopt, false}, {"1.5.0-", false},    {"x.5.0", false},
  };
  for (const auto& [version, accepted] : cases) {
    SCOPED_TRACE(version.value_or("<none>"));
    EXPECT_EQ(LocalRepositorySupport::Accepts(version), accepted);
  }
}

TEST(RepoScopeTest, DecidesFromAllowedThenExcluded) {
  using Keys = std::vector<std::string>;
  struct Case {
    const char* name;
    Keys scope, exclusion, allowed, excluded;
    bool out;
  };
  const Keys local{"local~0123456789abcdef0123/widgets"};
  // Allowed entries are held against the scope keys and excluded ones against the exclusion keys.
  // An empty allowed list restricts nothing, while a filled one puts a checkout with no keys out
  // of scope.
  const Case cases[] = {
      {"nothing configured", {"acme/a"}, {"acme/a"}, {}, {}, false},
      {"allowed matches", {"acme/a"}, {"acme/a"}, {"ACME/A"}, {}, false},
      {"allowed misses", {"acme/a"}, {"acme/a"}, {"acme/b"}, {}, true},
      {"remote-less not allowed", local, local, {"acme/b"}, {}, true},
      {"excluded local folder", {}, local, {}, {"local~/widgets"}, true},
      {"excluded other", {"acme/a"}, {"acme/a"}, {}, {"acme/b"}, false},
      {"no keys with allowed list", {}, {}, {"acme/a"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RepoScope::IsOutOfScope(c.scope, c.exclusion, c.allowed, c.excluded), c.out);
  }
}

class GitRepoKeyTest : public ::testing::Test {
 protected:
  GitSandbox sandbox_;
  ConfigRoot config_{(sandbox_.root() / "config").string()};
};

TEST_F(GitRepoKeyTest, RemoteCheckoutHasOnlyItsRemoteKey) {
  fs::path repo = sandbox_.InitRepo("widgets");
  sandbox_.Git(repo, {"remote", "add", "origin", "git@github.com:acme/widgets.git"});
  fs::path worktree = sandbox_.root() / "wt";
  sandbox_.Git(repo, {"worktree", "add", "-q", "--detach", worktree.string()});

  EXPECT_EQ(GitRepoKey::ConfigPathFor(repo.string()), (repo / ".git" / "config").string());
  // A linked worktree has a .git file instead of a directory, so its config is found in the main
  // repository. The sub folder below is not created by this test, yet the key is still found.
  EXPECT_EQ(GitRepoKey::ConfigPathFor(worktree.string()), (repo / ".git" / "config").string());
  EXPECT_EQ(GitRepoKey::ForCheckout((worktree / "sub").string()), "acme/widgets");
  const std::vector<std::string> expected{"acme/widgets"};
  EXPECT_EQ(GitRepoKey::ScopeKeys(repo.string(), config_, "1.5.0"), expected);
  EXPECT_EQ(GitRepoKey::ExclusionKeys(worktree.string(), config_), expected);
}

TEST_F(GitRepoKeyTest, RemotelessCheckoutGetsLocalKey) {
  fs::path repo = sandbox_.InitRepo("widgets");
  auto identity = LocalRepository::Of(config_, repo.string());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->name, "widgets");
  EXPECT_EQ(identity->id.size(), 26u);
  EXPECT_TRUE(identity->id.starts_with("local~"));

  const std::vector<std::string> local{identity->id + "/widgets"};
  EXPECT_EQ(GitRepoKey::ScopeKeys(repo.string(), config_, "1.5.0"), local);
  // Below 1.5.0, or with no version, the scope list is empty. ExclusionKeys takes no version and
  // keeps the local key, so an exclusion still applies.
  EXPECT_EQ(GitRepoKey::ScopeKeys(repo.string(), config_, "1.4.2"), std::vector<std::string>{});
  EXPECT_EQ(GitRepoKey::ScopeKeys(repo.string(), config_, std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(GitRepoKey::ExclusionKeys(repo.string(), config_), local);
  EXPECT_TRUE(RepoScope::IsOutOfScope({}, local, {}, {"local~/widgets"}));

  // Same clone, other machine: another id.
  auto elsewhere = LocalRepository::Of("another-machine", repo.string());
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_NE(elsewhere->id, identity->id);
  EXPECT_EQ(LocalRepository::Of("another-machine", repo.string()), elsewhere);
}

TEST_F(GitRepoKeyTest, UnparsableRemoteKeepsBothKeys) {
  fs::path repo = sandbox_.InitRepo("widgets");
  sandbox_.Git(repo, {"remote", "add", "origin", "https://host/widgets"});
  auto identity = LocalRepository::Of(config_, repo.string());
  ASSERT_TRUE(identity.has_value());
  // The address has one path part and thus no owner. The local key is kept beside that bare name,
  // and comes first.
  const std::vector<std::string> expected{identity->id + "/widgets", "widgets"};
  EXPECT_EQ(GitRepoKey::ExclusionKeys(repo.string(), config_), expected);
  EXPECT_EQ(GitRepoKey::Keys((sandbox_.root() / "nowhere").string(), nullptr), std::vector<std::string>{});
}

}  // namespace
}  // namespace drav
