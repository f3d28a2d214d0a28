// Claude Code's files as the daemon reads them: its configuration paths,
// the desktop app's copies of the program, and the plug-in and hook
// settings layers. Real files in a scratch directory; a real git worktree
// for the repository-local layer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/harness/claude/claude_paths.h"
#include "core/harness/claude/claude_plugin_settings.h"
#include "core/harness/desktop_cli.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

using testing_support::WriteVendorFile;

using ClaudeFilesTest = testing_support::ScratchDirTest;

// An override moves the projects, the settings and .claude.json, but the skills stay below the
// home.
TEST_F(ClaudeFilesTest, PathsFollowTheOverrideExceptSkills) {
  const ClaudePaths plain("/h", std::nullopt);
  EXPECT_EQ(plain.ConfigDir(), "/h/.claude");
  EXPECT_EQ(plain.ClaudeJson(), "/h/.claude.json");
  // An override of blanks counts as none.
  EXPECT_EQ(ClaudePaths("/h", "   "), plain);
  const ClaudePaths moved("/h", "/d");
  EXPECT_EQ(moved.Projects(), "/d/projects");
  EXPECT_EQ(moved.UserSettings(), "/d/settings.json");
  // By default .claude.json lies beside the .claude directory; with an override it lies inside the
  // directory.
  EXPECT_EQ(moved.ClaudeJson(), "/d/.claude.json");
  EXPECT_EQ(moved.SkillsDir(), "/h/.claude/skills");
  // Slashes and dots both become dashes, so "/Users/ann/my.repo" turns into "-Users-ann-my-repo".
  EXPECT_EQ(moved.ProjectDir("/Users/ann/my.repo"), "/d/projects/-Users-ann-my-repo");

  const ClaudePaths used((root_ / "home").string(), std::nullopt);
  EXPECT_FALSE(used.HasUserData());
  fs::create_directories(root_ / "home/.claude/projects");
  EXPECT_FALSE(used.HasUserData());
  fs::create_directories(root_ / "home/.claude/todos");
  EXPECT_TRUE(used.HasUserData());
}

TEST_F(ClaudeFilesTest, DesktopCopiesAreOrderedByVersionNumberThenBuildTime) {
  const fs::path app = root_ / "Applications/Claude/claude-code";
  // Lays out one build as <version>/<name>, with the marker file and the program each optional. It
  // returns the program's path even when none was written, so a test can add it later.
  auto build = [&](const std::string& version, const std::string& name, bool verified, bool program) {
    const fs::path directory = app / version / name;
    fs::create_directories(directory);
    if (verified) WriteVendorFile(directory / ".verified", "");
    if (program) WriteVendorFile(directory / "claude.app/Contents/MacOS/claude", "#!/bin/sh\n", true);
    return (directory / "claude.app/Contents/MacOS/claude").string();
  };
  const DesktopAppProbe probe({(root_ / "Applications").string()});
  EXPECT_EQ(ClaudeDesktopCli::Find(probe), std::nullopt);
  // 2.0.10 beats 2.0.9 as numbers, though text order would say otherwise. "latest" is no version
  // and 2.0.11 has no marker, so neither is chosen.
  build("2.0.9", "b", true, true);
  const std::string newest = build("2.0.10", "old", true, true);
  build("latest", "b", true, true);
  build("2.0.11", "unverified", false, true);
  EXPECT_EQ(ClaudeDesktopCli::Find(probe), newest);
  // The newest verified build without a program gives way to the next.
  const std::string broken = build("2.0.10", "new", true, false);
  // Both builds belong to 2.0.10, so the time of the marker decides. It is set an hour ahead
  // because files written moments apart might not differ enough.
  fs::last_write_time(app / "2.0.10/new/.verified", fs::last_write_time(app / "2.0.10/old/.verified") + std::chrono::hours(1));
  EXPECT_EQ(ClaudeDesktopCli::Find(probe), newest);
  WriteVendorFile(broken, "#!/bin/sh\n", true);
  EXPECT_EQ(ClaudeDesktopCli::Find(probe), broken);
  // A plain version name before the same version with a suffix.
  const std::string plain = build("3.1", "b", true, true);
  build("3.1-beta", "b", true, true);
  EXPECT_EQ(ClaudeDesktopCli::Find(probe), plain);

  // The suffix is kept as a final -1 after the three numbers. A single number, five numbers or a
  // part that is not a number make no version.
  EXPECT_EQ(ClaudeDesktopCli::ParseVersion("2.0.10+build"), (std::vector<int64_t>{2, 0, 10, -1}));
  EXPECT_EQ(ClaudeDesktopCli::ParseVersion("2"), std::nullopt);
  EXPECT_EQ(ClaudeDesktopCli::ParseVersion("1.2.3.4.5"), std::nullopt);
  EXPECT_EQ(ClaudeDesktopCli::ParseVersion("1.x"), std::nullopt);
  EXPECT_TRUE(ClaudeDesktopCli::SubDirectories((root_ / "missing").string()).empty());
}

// Goes from the settings to the install record to the MCP file, each of which can be missing on
// its own.
TEST_F(ClaudeFilesTest, PluginKeysAndInstalls) {
  const fs::path config = root_ / "claude";
  const std::string settings = (config / "settings.json").string();
  EXPECT_FALSE(ClaudePluginInstaller::IsPluginEnabled(settings));
  // The two keys are told apart: "drav@tolvane" is enabled, while "drav@drav" holds a string and
  // not a boolean. So the plug-in does not count as enabled under its current key, yet the search
  // for an enabled key finds the other one.
  WriteVendorFile(settings, R"({"enabledPlugins":{"drav@tolvane":true,"drav@drav":"true"}})");
  EXPECT_FALSE(ClaudePluginInstaller::IsPluginEnabled(settings));
  EXPECT_EQ(ClaudePluginInstaller::EnabledDravPluginKey(settings), "drav@tolvane");
  EXPECT_FALSE(ClaudePluginInstaller::HasInstallRecord(settings));
  WriteVendorFile(settings, R"({"enabledPlugins":{"drav@drav":true}})");
  EXPECT_TRUE(ClaudePluginInstaller::IsPluginEnabled(settings));

  // A single record counts whatever its scope; in an array only "user" does.
  WriteVendorFile(config / "plugins/installed_plugins.json",
        R"({"plugins":{"drav@drav":{"scope":"project","installPath":")" + (root_ / "plugin").string() + R"("}}})");
  EXPECT_TRUE(ClaudePluginInstaller::HasInstallRecord(settings));
  // The record names a directory without an .mcp.json, which gives no path; the same call succeeds
  // once the file is written.
  EXPECT_EQ(ClaudePluginInstaller::EffectiveMcpJsonPath(settings, "drav@drav"), std::nullopt);
  WriteVendorFile(root_ / "plugin/.mcp.json", "{}");
  EXPECT_EQ(ClaudePluginInstaller::EffectiveMcpJsonPath(settings, "drav@drav"), (root_ / "plugin/.mcp.json").string());
  // The same scope in an array no longer counts, so the enabled plug-in is still waiting for its
  // first install.
  WriteVendorFile(config / "plugins/installed_plugins.json", R"({"plugins":{"drav@drav":[{"scope":"project"}]}})");
  EXPECT_FALSE(ClaudePluginInstaller::HasInstallRecord(settings));
  EXPECT_TRUE(ClaudePluginInstaller::AwaitsFirstInstall(settings, "drav@drav"));
  // A user install without an MCP file, found through a directory
  // marketplace.
  WriteVendorFile(config / "plugins/installed_plugins.json", R"({"plugins":{"drav@drav":[{"scope":"user","installPath":" "}]}})");
  EXPECT_EQ(ClaudePluginInstaller::EffectiveMcpJsonPath(settings, "drav@drav"), std::nullopt);
  WriteVendorFile(config / "plugins/known_marketplaces.json",
        R"({"drav":{"source":{"source":"directory"},"installLocation":")" + (root_ / "plugin").string() + R"("}})");
  // The record's blank installPath is passed over and the marketplace's installLocation is used in
  // its place.
  EXPECT_EQ(ClaudePluginInstaller::EffectiveMcpJsonPath(settings, "drav@drav"), (root_ / "plugin/.mcp.json").string());
}

TEST_F(ClaudeFilesTest, HooksRunByTheNearestLayer) {
  testing_support::GitSandbox sandbox;
  const fs::path main = sandbox.InitRepo("main");
  // A linked worktree needs a commit to check out, so the empty repository gets one.
  sandbox.Git(main, {"commit", "--allow-empty", "-q", "-m", "first"});
  const fs::path worktree = sandbox.root() / "linked";
  sandbox.Git(main, {"worktree", "add", "-q", worktree.string()});
  const fs::path config = root_ / "claude";
  const std::string user = (config / "settings.json").string();

  // Each case lists the settings from the strongest layer to the weakest, followed by the install
  // record. An empty member means that the file is not written.
  struct Case {
    std::string name;
    std::optional<std::string> repository_local;  // the main checkout's settings.local.json
    std::optional<std::string> local;             // the worktree's settings.local.json
    std::optional<std::string> project;
    std::optional<std::string> user;
    std::optional<std::string> installed;
    bool expected;
  };
  const std::string enabled = R"({"enabledPlugins":{"drav@drav":true}})";
  const std::string disabled = R"({"enabledPlugins":{"drav@drav":false}})";
  // The strongest layer that names the plug-in decides, so false in the project hides true in the
  // user's file, and the main checkout's local file beats the worktree's. disableAllHooks follows
  // the same order: false in the project undoes true in the user's file. An enabling user layer
  // also looks at the install record: a user install without an MCP file gives no hooks, while
  // with no install or just a project one the first install is still awaited and hooks count as
  // running.
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, {}, {}, {}, {}, false},
      {"project enables", {}, {}, enabled, {}, {}, true},
      {"user enables, first install awaited", {}, {}, {}, enabled, {}, true},
      {"user enables, only a project-scope install", {}, {}, {}, enabled,
       R"({"plugins":{"drav@drav":[{"scope":"project"}]}})", true},
      {"user enables, user install without MCP file", {}, {}, {}, enabled,
       R"({"plugins":{"drav@drav":[{"scope":"user","installPath":"/nowhere"}]}})", false},
      {"project false skips the user layer", {}, {}, disabled, enabled, {}, false},
      {"string true is no boolean", {}, {}, R"({"enabledPlugins":{"drav@drav":"true"}})", {}, {}, false},
      {"older key enabled", {}, {}, R"({"enabledPlugins":{"brindavel@tolvane":true}})", {}, {}, true},
      {"user disables all, project re-allows", {}, {}, R"({"disableAllHooks":false,"enabledPlugins":{"drav@drav":true}})",
       R"({"disableAllHooks":true})", {}, true},
      {"user disables all", {}, {}, enabled, R"({"disableAllHooks":true})", {}, false},
      {"main checkout outranks the worktree", disabled, enabled, {}, {}, {}, false},
      {"main checkout enables", enabled, disabled, {}, {}, {}, true},
  };
  for (const Case& c : cases) {
    // Files of the last case would act as further layers in this one. The checkouts themselves are
    // kept.
    fs::remove_all(config);
    fs::remove_all(main / ".claude");
    fs::remove_all(worktree / ".claude");
    if (c.repository_local) WriteVendorFile(main / ".claude/settings.local.json", *c.repository_local);
    if (c.local) WriteVendorFile(worktree / ".claude/settings.local.json", *c.local);
    if (c.project) WriteVendorFile(worktree / ".claude/settings.json", *c.project);
    if (c.user) WriteVendorFile(user, *c.user);
    if (c.installed) WriteVendorFile(config / "plugins/installed_plugins.json", *c.installed);
    // The call is given the worktree's path alone, so the main checkout's file has to be found
    // through git.
    EXPECT_EQ(ClaudePluginInstaller::RunsHooks(user, worktree.string()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace drav
