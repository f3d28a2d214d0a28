#include "core/fs/platform_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace drav {
namespace {

TEST(PlatformPathsTest, ComparesWithoutOneTrailingSeparator) {
  struct Case {
    std::string a;
    std::string b;
    int sign;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a/b/", 0},
      {"/a/b/", "/a/b/", 0},
      {"/", "/", 0},
      {"", "", 0},
      {"/", "", 1},         // a lone root keeps its separator
      {"/a/b//", "/a/b", 1},  // only one separator goes
      {"/a/B", "/a/b", -1},   // case matters, as on the file system
      {"/a", "/a/b", -1},
      {"", "/a", -1},
  };
  for (const Case& c : cases) {
    const int result = TrailingSeparatorComparer::Compare(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    const int reverse = TrailingSeparatorComparer::Compare(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.b << " vs " << c.a;
    if (c.sign == 0) EXPECT_EQ(TrailingSeparatorComparer::Hash(c.a), TrailingSeparatorComparer::Hash(c.b));
  }
}

TEST(PlatformPathsTest, KeysTablesByPath) {
  std::map<std::string, int, PlatformPaths::Less> ordered;
  ordered["/work/repo/"] = 1;
  ordered["/work/repo"] = 2;
  ordered["/work/Repo"] = 3;
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered.find("/work/repo/")->second, 2);

  std::unordered_map<std::string, int, PlatformPaths::Hash, PlatformPaths::Equal> hashed;
  hashed["/work/repo"] = 1;
  hashed["/work/repo/"] = 2;
  EXPECT_EQ(hashed.size(), 1u);
  EXPECT_EQ(hashed.at("/work/repo"), 2);
}

}  // namespace
}  // namespace drav
