#include "core/config/install_layouts.h"

#include <set>

#include <gtest/gtest.h>

namespace drav {
namespace {

PathExists ExistsIn(std::set<std::string> files) {
  return [files = std::move(files)](const std::string& path) { return files.count(path) > 0; };
}

TEST(ScriptInstallLayoutTest, RecognisesVersionAndCurrentPaths) {
  const auto with_marker = ExistsIn({"/opt/t/install.json", "/opt/t/current/bin/drav"});
  const auto without_marker = ExistsIn({"/opt/t/current/bin/drav"});
  struct Case {
    std::string path;
    bool marker;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {"/opt/t/versions/1.2.3/bin/drav", true, "/opt/t"},
      {"/opt/t/current/bin/drav", true, "/opt/t"},
      {"/opt/t/versions/1.2.3/bin/drav", false, std::nullopt},
      {"/opt/t/versions/bin/drav", true, std::nullopt},
      {"/opt/t/versions/1.2.3/Bin/drav", true, std::nullopt},
      {"drav", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto layout = ScriptInstallLayout::FromBinary(c.path, c.marker ? with_marker : without_marker);
    EXPECT_EQ(layout ? std::optional(layout->root) : std::nullopt, c.root) << c.path;
  }
  const ScriptInstallLayout layout{"/opt/t"};
  EXPECT_EQ(layout.Marker(), "/opt/t/install.json");
  EXPECT_EQ(layout.Versions(), "/opt/t/versions");
  EXPECT_EQ(layout.CurrentBin("drav"), "/opt/t/current/bin/drav");
}

TEST(ScriptInstallLayoutTest, StabilizeGoesThroughCurrentWhenItExists) {
  EXPECT_EQ(ScriptInstallLayout::Stabilize("/opt/t/versions/1.2.3/bin/drav",
                                           ExistsIn({"/opt/t/install.json", "/opt/t/current/bin/drav"})),
            "/opt/t/current/bin/drav");
  EXPECT_EQ(ScriptInstallLayout::Stabilize("/opt/t/versions/1.2.3/bin/drav", ExistsIn({"/opt/t/install.json"})),
            "/opt/t/versions/1.2.3/bin/drav");
  EXPECT_EQ(InstallPaths::Stabilize("/nonexistent/elsewhere/drav"), "/nonexistent/elsewhere/drav");
}

TEST(SnapLayoutTest, RecognisesRevisions) {
  struct Case {
    std::string path;
    std::optional<SnapLayout> layout;
  };
  const Case cases[] = {
      {"/snap/drav/123/bin/drav", SnapLayout{"drav", "123"}},
      {"/snap/drav/x4/bin/drav", SnapLayout{"drav", "x4"}},
      {"/snap/drav/123/", SnapLayout{"drav", "123"}},
      {"/snap/drav/x/bin/drav", std::nullopt},
      {"/snap/drav/12a/bin/drav", std::nullopt},
      {"/snap/drav/123", std::nullopt},
      {"/snap//123/bin", std::nullopt},
      {"/usr/bin/drav", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SnapLayout::FromBinary(c.path), c.layout) << c.path;
  EXPECT_TRUE((SnapLayout{"drav", "x4"}.IsLocal()));
  EXPECT_FALSE((SnapLayout{"drav", "123"}.IsLocal()));
  EXPECT_EQ(SnapLayout::Stabilize("/snap/drav/123/bin/drav", ExistsIn({"/snap/drav/current/bin/drav"})),
            "/snap/drav/current/bin/drav");
  EXPECT_EQ(SnapLayout::Stabilize("/snap/drav/123/bin/drav", ExistsIn({})), "/snap/drav/123/bin/drav");
}

TEST(NpmInstallLayoutTest, FindsLauncherBesideOrAboveThePlatformPackage) {
  const auto flat = ExistsIn({"/A/node_modules/S/drav/bin/drav.js"});
  EXPECT_TRUE(NpmInstallLayout::IsPlatformBinary("/A/node_modules/S/drav-plat/bin/drav", flat));
  EXPECT_TRUE(
      NpmInstallLayout::IsPlatformBinary("/A/node_modules/S/drav/node_modules/S/drav-plat/bin/drav", flat));
  EXPECT_FALSE(NpmInstallLayout::IsPlatformBinary("/B/node_modules/S/drav-plat/bin/drav", flat));
  EXPECT_FALSE(NpmInstallLayout::IsPlatformBinary("drav", flat));
}

}  // namespace
}  // namespace drav
