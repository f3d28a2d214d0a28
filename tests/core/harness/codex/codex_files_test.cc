// Codex's files as the daemon reads them: its home and rollout tree, the
// program inside the desktop app's bundle, and the recognition of our hook
// in hooks.json. Real files and links in a scratch directory.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/harness/codex/codex_hooks.h"
#include "core/harness/codex/codex_paths.h"
#include "core/harness/desktop_cli.h"
#include "core/json/element_access.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

using testing_support::WriteVendorFile;

constexpr std::string_view kRolloutGuid = "0199A2B3-C4D5-7E6F-8091-A2B3C4D5E6F7";
constexpr std::string_view kRolloutCompact = "0199a2b3c4d57e6f8091a2b3c4d5e6f7";

using CodexFilesTest = testing_support::ScratchDirTest;

TEST_F(CodexFilesTest, HomeAndUserData) {
  EXPECT_EQ(CodexPaths("/h", std::nullopt).Root(), "/h/.codex");
  EXPECT_EQ(CodexPaths("/h", "   ").Root(), "/h/.codex");
  EXPECT_EQ(CodexPaths("/h", "rel/codex").Root(), "rel/codex");
  EXPECT_EQ(CodexPaths("/h", "/c").UserHooksJson(), "/c/hooks.json");
  EXPECT_EQ(CodexPaths("/h", "/c").ConfigToml(), "/c/config.toml");
  const CodexPaths paths((root_ / "home").string(), std::nullopt);
  EXPECT_FALSE(paths.HasUserData());
  fs::create_directories(root_ / "home/.codex/archived_sessions");
  EXPECT_TRUE(paths.HasUserData());
}

TEST_F(CodexFilesTest, SessionIdsComeCompactFromRolloutNames) {
  EXPECT_EQ(CodexPaths::ExtractSessionIdFromFileName("/s/rollout-2025-01-02T03-04-05-" + std::string(kRolloutGuid) + ".jsonl"),
            std::string(kRolloutCompact));
  EXPECT_EQ(CodexPaths::ExtractSessionIdFromFileName("rollout-2025-01-02T03-04-05-not-a-guid-at-all.jsonl"),
            std::nullopt);
  EXPECT_EQ(CodexPaths::ExtractSessionIdFromFileName("a-b-c.jsonl"), std::nullopt);
  EXPECT_EQ(CodexPaths::ExtractSessionIdFromFileName(std::string(kRolloutGuid) + ".jsonl"), std::string(kRolloutCompact));
}

TEST_F(CodexFilesTest, DiscoverWalksTheDatedTreeFromItsLowerBound) {
  const fs::path sessions = root_ / "sessions";
  EXPECT_TRUE(CodexPaths::Discover(sessions.string(), std::nullopt)->empty());
  auto rollout = [&](const std::string& day, char digit) {
    std::string guid(kRolloutGuid);
    guid.back() = digit;
    WriteVendorFile(sessions / day / ("rollout-2025-01-01T00-00-00-" + guid + ".jsonl"), "");
    return std::string(kRolloutCompact.substr(0, 31)) + digit;
  };
  const std::string before_year = rollout("2024/12/31", '0');
  const std::string before_month = rollout("2025/02/28", '1');
  const std::string before_day = rollout("2025/03/14", '2');
  const std::string on_day = rollout("2025/03/15", '3');
  const std::string short_day = rollout("2025/04/7", '4');
  const std::string next_year = rollout("2026/01/01", '5');
  WriteVendorFile(sessions / "notes/01/01/rollout-x.jsonl", "");
  WriteVendorFile(sessions / ("2025/04/7/nested/rollout-2025-01-01T00-00-00-" + std::string(kRolloutGuid) + ".jsonl"), "");
  WriteVendorFile(sessions / "2025/04/7/other.jsonl", "");

  auto ids = [](const Result<std::vector<CodexRollout>>& found) {
    std::set<std::string> set;
    for (const CodexRollout& r : found.value()) set.insert(r.session_id);
    return set;
  };
  EXPECT_EQ(ids(CodexPaths::Discover(sessions.string(), std::nullopt)),
            (std::set<std::string>{before_year, before_month, before_day, on_day, short_day, next_year}));
  EXPECT_EQ(ids(CodexPaths::Discover(sessions.string(), std::chrono::year_month_day{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{15}})),
            (std::set<std::string>{on_day, short_day, next_year}));
  // A listing error reaches the caller.
  fs::permissions(sessions / "2025", fs::perms::none);
  const bool readable_anyway = ::access((sessions / "2025").c_str(), R_OK) == 0;  // running as root
  if (!readable_anyway) EXPECT_FALSE(CodexPaths::Discover(sessions.string(), std::nullopt).has_value());
  fs::permissions(sessions / "2025", fs::perms::owner_all);
}

TEST_F(CodexFilesTest, DesktopBundleEntryPoints) {
  struct Case {
    std::string name;
    std::optional<std::string> manifest;
    std::string program;  // relative to the bundle; empty: none written
    bool link_bin;
    bool found;
  };
  const std::vector<Case> cases = {
      {"default", std::nullopt, "bin/codex", false, true},
      {"manifest", R"({"entrypoint":"libexec/codex-run"})", "libexec/codex-run", false, true},
      {"absolute", R"({"entrypoint":"/usr/bin/true"})", "bin/codex", false, false},
      {"climbs out", R"({"entrypoint":"../../outside/codex"})", "bin/codex", false, false},
      {"number falls back", R"({"entrypoint":7})", "bin/codex", false, true},
      {"array falls back", R"(["x"])", "bin/codex", false, true},
      {"linked bin", std::nullopt, "", true, false},
      {"not executable", std::nullopt, "", false, false},
  };
  WriteVendorFile(root_ / "outside/codex", "#!/bin/sh\n", true);
  for (const Case& c : cases) {
    const fs::path bundle = root_ / c.name / "codex-cli";
    fs::create_directories(bundle);
    if (c.manifest) WriteVendorFile(bundle / "codex-package.json", *c.manifest);
    if (!c.program.empty()) WriteVendorFile(bundle / c.program, "#!/bin/sh\n", true);
    if (c.link_bin) {
      WriteVendorFile(root_ / "elsewhere/codex", "#!/bin/sh\n", true);
      fs::create_directory_symlink(root_ / "elsewhere", bundle / "bin");
    }
    if (c.name == "not executable") WriteVendorFile(bundle / "bin/codex", "plain");
    const std::optional<std::string> found = CodexDesktopCli::Entrypoint(bundle.string());
    EXPECT_EQ(found.has_value(), c.found) << c.name << " " << found.value_or("-");
    if (c.found && found) EXPECT_EQ(*found, (bundle / c.program).string()) << c.name;
  }
  // The first application directory with a bundle wins.
  WriteVendorFile(root_ / "home-apps/ChatGPT.app/Contents/Resources/codex-cli/bin/codex", "#!/bin/sh\n", true);
  fs::create_directories(root_ / "system-apps");
  const DesktopAppProbe probe({(root_ / "system-apps").string(), (root_ / "home-apps").string()});
  EXPECT_EQ(CodexDesktopCli::Find(probe),
            (root_ / "home-apps/ChatGPT.app/Contents/Resources/codex-cli/bin/codex").string());
}

TEST_F(CodexFilesTest, HookCommandsAreRecognisedByNameOrTrustedExactly) {
  WriteVendorFile(root_ / "bin/drav", "#!/bin/sh\n", true);
  fs::create_directory_symlink(root_ / "bin", root_ / "link");
  const std::string own = (root_ / "link/drav").string();  // resolved before comparing
  const std::string real = fs::canonical(own).string();
  struct Case {
    std::string command;
    bool ours_by_name;
    bool own;
  };
  const std::vector<Case> cases = {
      {"drav hook --codex", true, true},
      {"drav  hook\t--codex", true, false},
      {real + " hook --codex", true, true},
      {own + " hook --codex", true, false},
      {"/usr/local/bin/drav hook --codex", true, false},
      {"C:\\tools\\drav.exe hook --codex", true, false},
      {"drav.EXE hook --codex", false, false},
      {"drav hook --codex --verbose", false, false},
      {"drav hook", false, false},
      {"sh -c 'drav hook --codex'", false, false},
      {"brindavel hook --codex", false, false},
      {"brindavel codex-hook", true, false},
      {"/opt/drav codex-hook", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexHooksParser::IsBrindavalCodexHookCommand(c.command), c.ours_by_name) << c.command;
    EXPECT_EQ(CodexHooksParser::IsOwnHookCommand(c.command, own), c.own) << c.command;
  }
  EXPECT_FALSE(CodexHooksParser::IsBrindavalCodexHookCommand(std::nullopt));
  EXPECT_FALSE(CodexHooksParser::IsOwnHookCommand(real + " hook --codex", std::nullopt));
}

TEST_F(CodexFilesTest, HooksFilesReferenceOurHook) {
  const fs::path hooks = root_ / "hooks.json";
  struct Case {
    std::string name;
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"empty object", "{}", false},
      {"object event skipped",
       R"({"hooks":{"A":{"hooks":[]},"SessionStart":[{"hooks":[{"command":"/usr/local/bin/drav hook --codex"}]}]}})",
       true},
      {"group without hooks", R"({"hooks":{"A":[{}]}})", false},
      {"numeric command", R"({"hooks":{"A":[{"hooks":[{"command":5}]}]}})", false},
      {"foreign", R"({"hooks":{"A":[{"hooks":[{"command":"other"}]}]}})", false},
  };
  for (const Case& c : cases) {
    WriteVendorFile(hooks, c.text);
    EXPECT_EQ(CodexHooksInstaller::ReferencesDravHook(hooks.string()), c.expected) << c.name;
  }
  EXPECT_FALSE(CodexHooksInstaller::ReferencesDravHook((root_ / "absent.json").string()));
  const json::JsonElement root = json::ElementOf(json::ParseObject(
      R"({"hooks":{"SessionStart":[{"hooks":[{"command":"drav hook --codex"}]}],"Stop":[]}})").value()).value();
  EXPECT_TRUE(CodexHooksParser::HasBrindavalHooksFor(root, {"SessionStart"}));
  EXPECT_FALSE(CodexHooksParser::HasBrindavalHooksFor(root, {"SessionStart", "Stop"}));

  WriteVendorFile(hooks, "\xEF\xBB\xBF");
  EXPECT_TRUE(CodexHooksInstaller::StartsWithByteOrderMark(hooks.string()));
  WriteVendorFile(hooks, "\xEF\xBB");
  EXPECT_FALSE(CodexHooksInstaller::StartsWithByteOrderMark(hooks.string()));
  EXPECT_FALSE(CodexHooksInstaller::StartsWithByteOrderMark((root_ / "absent.json").string()));
}

}  // namespace
}  // namespace drav
