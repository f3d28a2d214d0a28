// The registry of the twelve vendor harnesses: its order and names, the
// errors of its look-ups, detection, the launch-command chain and the shared
// hooks-file checks, over real files in a scratch home.

#include "core/harness/harness_registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/harness/claude/claude_harness.h"
#include "core/harness/codex/codex_harness.h"
#include "core/harness/hooks_json.h"
#include "core/json/element_access.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

using testing_support::WriteVendorFile;

// Gives each test a registry over an empty scratch tree. Programs, vendor directories and desktop
// copies exist only once a test writes them below root_, so the order of writes and look-ups
// inside a test is part of what it checks.
class HarnessRegistryTest : public testing_support::ScratchDirTest {
 protected:
  // The probe is given the scratch bin directory and the registry the scratch home. A test
  // therefore makes a program findable by writing it to root_/bin, before or after this call.
  std::shared_ptr<const HarnessRegistry> Registry() const {
    return testing_support::TestHarnessRegistry(
        std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()}),
        (root_ / "home").string());
  }
  // A verified desktop-app copy of Claude Code of `version`.
  fs::path DesktopClaude(const std::string& version) const {
    // The version is a directory level of its own, with one build directory below it that holds
    // both the .verified file and the app. Two calls with different versions thus leave two copies
    // side by side.
    const fs::path build = root_ / "home/Applications/Claude/claude-code" / version / "b1";
    WriteVendorFile(build / ".verified", "");
    WriteVendorFile(build / "claude.app/Contents/MacOS/claude", "#!/bin/sh\n", true);
    return build / "claude.app/Contents/MacOS/claude";
  }
};

// The two lists are in id order and must grow together with the count and the enum when a harness
// is added.
TEST_F(HarnessRegistryTest, HoldsTheTwelveInIdOrderWithTheirNames) {
  const auto registry = Registry();
  ASSERT_EQ(registry->Count(), 12u);
  const std::vector<std::string> vendors = {"claude", "codex", "cursor",      "copilot",      "gemini", "kiro",
                                            "pi",     "opencode", "antigravity", "mistral-vibe", "grok",   "muse"};
  const std::vector<std::string> programs = {"claude", "codex",    "cursor-agent", "copilot", "gemini", "kiro-cli",
                                             "pi",     "opencode", "agy",          "vibe",    "grok",   "muse"};
  size_t index = 0;
  for (const auto& member : *registry) {
    // Ids double as positions: the first harness has id 0 and the twelfth 11. A harness inserted
    // in the middle without renumbering breaks here.
    EXPECT_EQ(static_cast<size_t>(member->Id()), index);
    // Addresses are compared, so the indexer must hand out the very object that iteration holds,
    // not an equal one.
    EXPECT_EQ(&(*registry)[member->Id()], member.get());
    EXPECT_EQ(member->VendorId(), vendors[index]);
    EXPECT_EQ(member->CliBinary(), programs[index]);
    ++index;
  }
  // The configuration keeps starting Mistral Vibe's ACP program.
  EXPECT_EQ(HarnessRow(HarnessId::kMistralVibe).default_program, "vibe-acp");
  // Names must match exactly. The underscore spelling, a capital letter and the empty name all
  // give nullopt instead of an error.
  EXPECT_EQ(HarnessNames::From("mistral-vibe"), HarnessId::kMistralVibe);
  EXPECT_EQ(HarnessNames::From("mistral_vibe"), std::nullopt);
  EXPECT_EQ(HarnessNames::From("Claude"), std::nullopt);
  EXPECT_EQ(HarnessNames::From(""), std::nullopt);
  for (HarnessId id : {HarnessId::kClaude, HarnessId::kCodex, HarnessId::kCopilot, HarnessId::kGemini,
                       HarnessId::kMistralVibe, HarnessId::kGrok}) {
    EXPECT_EQ(HarnessOverrides::ModelEnvVar(id), std::nullopt) << static_cast<int>(id);
  }
  EXPECT_EQ(HarnessOverrides::ModelEnvVar(HarnessId::kMuse), "DRAV_MUSE_MODEL");
  // The cast makes the first value past the last id, 12 after 0 to 11, which has no row and must
  // throw.
  EXPECT_THROW(HarnessNames::VendorId(static_cast<HarnessId>(12)), std::out_of_range);
}

TEST_F(HarnessRegistryTest, LookUpsRaiseOnlyFromTheIndexerAndOf) {
  const HarnessRegistry codex_only({std::make_shared<const CodexHarness>(CodexPaths("/h", std::nullopt))},
                                   std::make_shared<const BinaryProbe>(std::vector<std::string>{}), DesktopAppProbe({}));
  // Written as try and catch, not EXPECT_THROW, because the message matters too; ADD_FAILURE
  // reports the case where nothing is thrown.
  try {
    (void)codex_only[HarnessId::kGrok];
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("No such harness in this registry.")) << error.what();
  }
  try {
    (void)codex_only.Of<ClaudeHarness>();
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& error) {
    // std::out_of_range derives from std::logic_error, so this handler would also catch the
    // indexer's exception. The exact text is what tells the two apart.
    EXPECT_STREQ(error.what(), "Harness Claude in this registry is not a ClaudeHarness.");
  }
  // For a harness the registry lacks, these three answer with null, an empty detection and the
  // unchanged command, so callers may ask without checking first.
  EXPECT_EQ(codex_only.ById(HarnessId::kClaude), nullptr);
  EXPECT_EQ(codex_only.Detect(HarnessId::kClaude), DetectedAgent{});
  EXPECT_EQ(codex_only.LaunchCommand(HarnessId::kClaude, "claude"), "claude");
  const auto registry = Registry();
  EXPECT_EQ(&registry->Of<CodexHarness>(), &(*registry)[HarnessId::kCodex]);
}

TEST_F(HarnessRegistryTest, LaunchCommandPrefersThePathThenTheDesktopCopy) {
  const auto registry = Registry();
  // Nothing anywhere: unchanged.
  EXPECT_EQ(registry->LaunchCommand(HarnessId::kClaude, "claude"), "claude");
  // The versions are chosen so that text order and number order disagree: as text "2.0.9" sorts
  // after "2.0.10", but 10 is greater than 9, so the copy of 2.0.10 must win.
  const fs::path older = DesktopClaude("2.0.9");
  const fs::path newer = DesktopClaude("2.0.10");
  (void)older;
  struct Case {
    HarnessId id;
    std::string command;
    std::string expected;
  };
  // These run while bin is still empty. Only the plain program name of a harness with a desktop
  // copy is replaced by a full path; a command with a path or another name comes back as given.
  const std::vector<Case> without_path = {
      {HarnessId::kClaude, "claude", newer.string()},
      {HarnessId::kClaude, "/opt/claude/bin/claude", "/opt/claude/bin/claude"},  // override: not probed
      {HarnessId::kClaude, "claude-nightly", "claude-nightly"},
      {HarnessId::kGrok, "grok", "grok"},  // no desktop copy to fall back on
      {HarnessId::kMistralVibe, "vibe-acp", "vibe-acp"},
  };
  for (const Case& c : without_path) {
    EXPECT_EQ(registry->LaunchCommand(c.id, c.command), c.expected) << c.command;
  }
  WriteVendorFile(root_ / "bin/claude", "#!/bin/sh\n", true);
  // Both desktop copies still exist, but a program on the path wins, and the answer is the bare
  // name and not its full path.
  EXPECT_EQ(registry->LaunchCommand(HarnessId::kClaude, "claude"), "claude");
}

// One registry serves the whole test while files appear between calls, so a cached answer from an
// earlier call would fail it.
TEST_F(HarnessRegistryTest, DetectAsksEveryCheckAnew) {
  const auto registry = Registry();
  EXPECT_FALSE(registry->Detect(HarnessId::kClaude).Detected());
  WriteVendorFile(root_ / "bin/claude", "#!/bin/sh\n", true);
  EXPECT_TRUE(registry->Detect(HarnessId::kClaude).binary_found);
  WriteVendorFile(root_ / "home/.codex/version.json", "{}");
  // The whole value is compared, so version.json must count as one sign and must not also report a
  // program or a desktop app.
  EXPECT_EQ(registry->Detect(HarnessId::kCodex), (DetectedAgent{false, true, false, std::nullopt}));
  fs::create_directories(root_ / "home/Applications/Codex.app");
  EXPECT_TRUE(registry->Detect(HarnessId::kCodex).desktop_app_found);
  // Cursor has no program check even with its program on the path.
  WriteVendorFile(root_ / "bin/cursor-agent", "#!/bin/sh\n", true);
  EXPECT_FALSE(registry->Detect(HarnessId::kCursor).binary_found);
  WriteVendorFile(root_ / "bin/vibe", "#!/bin/sh\n", true);
  // The program looked for is vibe, the CLI name, although the default program to start is
  // vibe-acp.
  EXPECT_TRUE(registry->Detect(HarnessId::kMistralVibe).binary_found);
  // Pi: its program, its agent directory, and the tool's extension in it.
  EXPECT_FALSE(registry->Detect(HarnessId::kPi).Detected());
  WriteVendorFile(root_ / "bin/pi", "#!/bin/sh\n", true);
  EXPECT_TRUE(registry->Detect(HarnessId::kPi).binary_found);
  fs::create_directories(root_ / "home/.pi/agent/extensions");
  EXPECT_TRUE(registry->Detect(HarnessId::kPi).install_signal_found);
  // An extensions directory shows that Pi is installed, not that it is wired. That takes drav.ts
  // itself, and an empty one is enough.
  EXPECT_FALSE(registry->Wired(HarnessId::kPi));
  WriteVendorFile(root_ / "home/.pi/agent/extensions/drav.ts", "");
  EXPECT_TRUE(registry->Wired(HarnessId::kPi));
}

TEST_F(HarnessRegistryTest, SharedHooksFileChecks) {
  // The caller decides which hook entries are its own. Here an entry is a bare string, which keeps
  // the cases short.
  const HookEntryTest ours = [](const json::JsonElement& entry) { return json::StringOf(entry) == "ours"; };
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool marker;
    bool expected;
  };
  // The marker settles the answer by itself, even beside a file that does not parse. Without it
  // one own entry under any event is enough, and an event that is not an array, such as B, is
  // passed over. Unreadable input gives false, not an error.
  const std::vector<Case> cases = {
      {"marker alone", std::nullopt, true, true},
      {"marker beside malformed", "{not json", true, true},
      {"ours in any event", R"({"hooks":{"A":["x"],"B":{"y":1},"C":["z","ours"]}})", false, true},
      {"only foreign", R"({"hooks":{"A":["x"]}})", false, false},
      {"hooks not an object", R"({"hooks":["ours"]})", false, false},
      {"malformed", R"({"hooks":)", false, false},
      {"missing", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, since a marker left by an earlier case would turn the
    // later ones true.
    const fs::path directory = root_ / c.name;
    fs::create_directories(directory);
    if (c.file) WriteVendorFile(directory / "hooks.json", *c.file);
    if (c.marker) WriteVendorFile(directory / std::string(kHooksVersionMarker), "1");
    EXPECT_EQ(HooksJson::IsInstalled((directory / "hooks.json").string(), kHooksVersionMarker, ours), c.expected)
        << c.name;
  }
  EXPECT_FALSE(HooksJson::IsInstalled((root_ / "absent/hooks.json").string(), kHooksVersionMarker, ours));

  auto root_of = [](std::string_view text) { return json::ElementOf(json::ParseObject(text).value()).value(); };
  // Unlike IsInstalled, this check wants an own entry under every event named. With no events
  // named it holds as soon as hooks is an object, while an array still fails.
  EXPECT_TRUE(HooksJson::HasBrindavalHooksFor(root_of(R"({"hooks":{}})"), {}, ours));
  EXPECT_FALSE(HooksJson::HasBrindavalHooksFor(root_of(R"({"hooks":{"A":["x"]}})"), {"A"}, ours));
  EXPECT_FALSE(HooksJson::HasBrindavalHooksFor(root_of(R"({"hooks":[]})"), {}, ours));
  // A foreign entry beside ours in B does no harm; in the next check B is missing, and having A
  // alone is not enough.
  EXPECT_TRUE(HooksJson::HasBrindavalHooksFor(root_of(R"({"hooks":{"A":["ours"],"B":["x","ours"]}})"), {"A", "B"}, ours));
  EXPECT_FALSE(HooksJson::HasBrindavalHooksFor(root_of(R"({"hooks":{"A":["ours"]}})"), {"A", "B"}, ours));

  // The marker takes the place of the last path component. A bare file name has no directory part,
  // so there is no marker path.
  EXPECT_EQ(InstallMarker::PathFor("/a/b/hooks.json", kHooksVersionMarker), "/a/b/.drav-hooks-version");
  EXPECT_EQ(InstallMarker::PathFor("hooks.json", kHooksVersionMarker), std::nullopt);
  const fs::path owned = root_ / "ext/drav.js";
  // The extension file drav.js is never written here; the marker in its directory alone turns the
  // answer to true.
  EXPECT_FALSE(OwnedFile::IsInstalled(owned.string(), kExtensionVersionMarker));
  WriteVendorFile(root_ / "ext" / std::string(kExtensionVersionMarker), "1");
  EXPECT_TRUE(OwnedFile::IsInstalled(owned.string(), kExtensionVersionMarker));
}

}  // namespace
}  // namespace drav
