// The hook-recorded vendors' paths: which variable moves which folder and
// how blank values count, Muse's saved roots and session logs, VS Code's
// Copilot shim through real symbolic links, and the transcript shapes of
// Copilot and Antigravity.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/config/binary_probe.h"
#include "core/harness/vendor_tables/vendor_harnesses.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::WriteVendorFile;

// Checks where the vendors' files are looked for, given a home folder and a set of environment
// variables, and how some of those files are recognised. The harnesses take a lookup function in
// place of the real environment, so the tests put variables in a map and the lookup reads it
// through this pointer. The fixture sets the pointer before a test and clears it afterwards. Later
// tests use real files and links to check Muse's session logs, Copilot's program search,
// transcript shapes, and detection of Kiro and Cursor.
std::map<std::string, std::string>* g_vendor_paths_env = nullptr;

// Works only between SetUp and TearDown, while the pointer is set. A missing name gives nullopt,
// but a variable set to an empty string comes back as that string, so the harness has to decide
// itself what blank means.
std::optional<std::string> VendorPathsLookup(std::string_view name) {
  auto it = g_vendor_paths_env->find(std::string(name));
  if (it == g_vendor_paths_env->end()) return std::nullopt;
  return it->second;
}

class VendorPathsTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    // The base class goes first because the home folder is placed under its scratch root.
    ScratchDirTest::SetUp();
    home_ = (root_ / "home").string();
    fs::create_directories(home_);
    g_vendor_paths_env = &env_;
  }
  void TearDown() override {
    // Cleared before the fixture goes away, since the map it points to is a member of the fixture.
    g_vendor_paths_env = nullptr;
    ScratchDirTest::TearDown();
  }
  std::string home_;
  // Empty at the start of a test. The lookup reads the map at the moment of the call, so a change
  // counts for harnesses built after it.
  std::map<std::string, std::string> env_;
};

TEST_F(VendorPathsTest, VariablesMoveTheVendorsFoldersByTheirOwnRules) {
  struct Case {
    std::map<std::string, std::string> env;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they get the
    // home as an argument and use the lookup by name.
    std::string (*path)(const std::string& home);
    std::string expected;  // "~" stands for the home
  };
  // Blank values are where the vendors differ. Three spaces in GROK_HOME fall back to the home's
  // .grok, while the same value in KIRO_HOME is kept as the path itself. KIRO_HOME also leaves the
  // crew folders under the home. For Pi a leading ~ in the variable is expanded: with the value ~
  // alone, models.json lies directly in the home.
  const Case cases[] = {
      {{{"GEMINI_CLI_HOME", "/x"}},
       [](const std::string& h) { return GeminiHarness::FromEnvironment(h, VendorPathsLookup).Paths().SettingsJson(); },
       "/x/.gemini/settings.json"},
      {{{"GEMINI_CLI_HOME", "/x"}},
       [](const std::string& h) {
         auto gemini = std::make_shared<const GeminiHarness>(GeminiHarness::FromEnvironment(h, VendorPathsLookup));
         // Antigravity is built over the Gemini harness and takes its root from there, which is
         // why GEMINI_CLI_HOME moves its hooks file as well.
         return AntigravityHarness::Over(gemini).Paths().GlobalHooksJson();
       },
       "/x/.gemini/config/plugins/drav/hooks.json"},
      {{{"GEMINI_CLI_HOME", "  "}},
       [](const std::string& h) { return GeminiHarness::FromEnvironment(h, VendorPathsLookup).Paths().Home(); },
       "~/.gemini"},
      {{{"GROK_HOME", "/g"}},
       [](const std::string& h) { return GrokHarness::FromEnvironment(h, VendorPathsLookup).Paths().DravHooksJson(); },
       "/g/hooks/drav.json"},
      {{{"GROK_HOME", "   "}},
       [](const std::string& h) { return GrokHarness::FromEnvironment(h, VendorPathsLookup).Paths().Home(); }, "~/.grok"},
      {{{"KIRO_HOME", "   "}},
       [](const std::string& h) { return KiroHarness::FromEnvironment(h, VendorPathsLookup).Paths().Home(); }, "   "},
      {{{"KIRO_HOME", "/k"}},
       [](const std::string& h) { return KiroHarness::FromEnvironment(h, VendorPathsLookup).CrewPaths().Root(); },
       "~/.kiro/crew"},
      {{{"KIRO_HOME", "/k"}},
       [](const std::string& h) { return KiroHarness::FromEnvironment(h, VendorPathsLookup).CrewPaths().HooksDir(); },
       "~/.kiro/hooks"},
      {{{"PI_CODING_AGENT_DIR", "~/agents/pi"}},
       [](const std::string& h) { return PiHarness::FromEnvironment(h, VendorPathsLookup).Paths().AuthJson(); },
       "~/agents/pi/auth.json"},
      {{{"PI_CODING_AGENT_DIR", "~"}},
       [](const std::string& h) { return PiHarness::FromEnvironment(h, VendorPathsLookup).Paths().ModelsJson(); },
       "~/models.json"},
      {{{"PI_CODING_AGENT_DIR", "/p"}},
       [](const std::string& h) { return PiHarness::FromEnvironment(h, VendorPathsLookup).Paths().DravExtension(); },
       "/p/extensions/drav.ts"},
      {{{"PI_CODING_AGENT_DIR", "  "}},
       [](const std::string& h) { return PiHarness::FromEnvironment(h, VendorPathsLookup).Paths().AgentDir(); },
       "~/.pi/agent"},
      {{{"VIBE_HOME", "/v"}},
       [](const std::string& h) { return MistralVibeHarness::FromEnvironment(h, VendorPathsLookup).Paths().SessionLogsDir(); },
       "/v/logs/session"},
      {{{"COPILOT_HOME", ""}},
       [](const std::string& h) { return CopilotHarness::FromEnvironment(h, VendorPathsLookup).Paths().DravHooksJson(); },
       "~/.copilot/hooks/drav.json"},
      {{{"XDG_CONFIG_HOME", "/c"}},
       [](const std::string& h) {
         // The second entry is the Insiders build; at() throws if the list is shorter, instead of
         // reading past its end.
         return CopilotHarness::FromEnvironment(h, VendorPathsLookup).Paths().VsCodeWorkspaceStorageDirs().at(1);
       },
       "/c/Code - Insiders/User/workspaceStorage"},
      {{},
       [](const std::string& h) { return CursorHarness::FromEnvironment(h, VendorPathsLookup).Paths().EditorUserDir(); },
       "~/.config/Cursor/User"},
      {{{"XDG_DATA_HOME", "/d"}},
       [](const std::string& h) { return MuseHarness::FromEnvironment(h, VendorPathsLookup).Paths().SessionsDir(); },
       "/d/muse/sessions"},
  };
  for (const Case& c : cases) {
    // Replaces the whole map, so variables of the previous case do not linger.
    env_ = c.env;
    std::string expected = c.expected;
    // Only a leading ~ is replaced: ~/.grok becomes the home followed by /.grok. The blank Kiro
    // path has no ~ and is compared as it stands.
    if (expected.starts_with("~")) expected = home_ + expected.substr(1);
    EXPECT_EQ(c.path(home_), expected) << c.expected;
  }
}

TEST_F(VendorPathsTest, MuseFallsBackToTheSavedRootsThenTheDefaults) {
  const std::string roots = home_ + "/.config/drav/muse-roots.json";
  struct Case {
    std::string file;
    std::string sessions;
  };
  // A saved root counts only as a non-blank string in a JSON object. Blank text, a number, an
  // array or broken JSON lead to the default under the home, without an error.
  const Case cases[] = {
      {R"({"xdg_data_home":"/saved"})", "/saved/muse/sessions"},
      {R"({"xdg_data_home":"   "})", home_ + "/.local/share/muse/sessions"},
      {R"({"xdg_data_home":5})", home_ + "/.local/share/muse/sessions"},
      {R"(["/saved"])", home_ + "/.local/share/muse/sessions"},
      {"not json", home_ + "/.local/share/muse/sessions"},
  };
  for (const Case& c : cases) {
    WriteVendorFile(roots, c.file);
    // The map is still empty at this point, so the saved file alone decides.
    EXPECT_EQ(MuseHarness::FromEnvironment(home_, VendorPathsLookup).Paths().SessionsDir(), c.sessions) << c.file;
  }
  // The variable wins over the saved root, and DRAV_CONFIG_DIR never moves the file.
  WriteVendorFile(roots, R"({"xdg_data_home":"/saved"})");
  env_ = {{"XDG_DATA_HOME", "/live"}, {"DRAV_CONFIG_DIR", "/elsewhere"}};
  EXPECT_EQ(MuseHarness::FromEnvironment(home_, VendorPathsLookup).Paths().SessionsDir(), "/live/muse/sessions");
}

TEST_F(VendorPathsTest, MuseSessionLogsAreFoundNearTheDayThenByAWalk) {
  using namespace std::chrono;
  const MusePaths paths(home_ + "/.config", home_ + "/.local/share");
  // The type is spelled out in full because the variable being declared is also called day and
  // hides it within its own initializer.
  const year_month_day day{year{2025}, March, std::chrono::day{7}};
  // Month and day are padded to two digits, and the path is built without looking for the file.
  EXPECT_EQ(paths.SessionLogPath("abc", day), paths.SessionsDir() + "/2025/03/07/abc/session.jsonl");
  // The id becomes a folder name, so one with a slash, a backslash or two dots in a row could lead
  // to another folder. Blank and empty ids are turned down too, in both functions.
  for (std::string_view unsafe : {"a/b", "a\\b", "..", "x..y", " ", ""}) {
    EXPECT_EQ(paths.SessionLogPath(unsafe, day), std::nullopt) << unsafe;
    EXPECT_EQ(paths.ResolveSessionLog(unsafe, day), std::nullopt) << unsafe;
  }
  // No log has been written yet; unlike SessionLogPath, this call answers only with a file that
  // exists.
  EXPECT_EQ(paths.ResolveSessionLog("abc", day), std::nullopt);
  const std::string day_after = paths.SessionsDir() + "/2025/03/08/abc/session.jsonl";
  const std::string far = paths.SessionsDir() + "/2024/12/31/abc/session.jsonl";
  WriteVendorFile(far, "{}");
  // The log lies more than two months before the day asked for, so it can only come from the wider
  // search.
  EXPECT_EQ(paths.ResolveSessionLog("abc", day), far);
  WriteVendorFile(day_after, "{}");
  // The distant log is still there, so this shows that a log from a neighbouring day is preferred.
  // Writing the two files in the other order would leave the wider search untested.
  EXPECT_EQ(paths.ResolveSessionLog("abc", day), day_after);
}

TEST_F(VendorPathsTest, VsCodesCopilotShimIsPassedOverThroughLinks) {
  const fs::path shim = root_ / "vscode/copilot-shim/copilot";
  WriteVendorFile(shim, "#!/bin/sh\n", true);
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "links");
  fs::create_symlink(shim, root_ / "links/copilot");
  // A relative link to a link into the shim folder.
  fs::create_symlink("../links/copilot", root_ / "bin/copilot");
  // The chain is bin/copilot to links/copilot to the shim, and the first step is relative to bin,
  // the folder of the link. Reading the link text alone, or following one step only, would miss
  // the shim folder.
  const BinaryProbe only_shim({(root_ / "bin").string()});
  EXPECT_TRUE(CopilotHarness::IsVsCodeShim((root_ / "bin/copilot").string()));
  EXPECT_EQ(CopilotHarness::ResolveCli(only_shim, "copilot"), std::nullopt);
  // The probe itself does find the program, so the empty answer above comes from the shim check.
  EXPECT_TRUE(only_shim.Resolve("copilot").has_value());
  // Giving the full path instead of the name does not get round the check.
  EXPECT_EQ(CopilotHarness::ResolveCli(only_shim, (root_ / "bin/copilot").string()), std::nullopt);

  const fs::path real = root_ / "real/copilot";
  WriteVendorFile(real, "#!/bin/sh\n", true);
  const BinaryProbe both({(root_ / "bin").string(), (root_ / "real").string()});
  // The shim's folder comes first in the search list, so the search has to go on past it to reach
  // the real program.
  EXPECT_EQ(CopilotHarness::ResolveCli(both, "copilot"), real.string());

  // Here letter case is ignored, but the whole folder name must match: copilot-shim2 is a
  // different folder.
  EXPECT_TRUE(CopilotHarness::InShimFolder("/a/Copilot-Shim/copilot"));
  EXPECT_FALSE(CopilotHarness::InShimFolder("/a/copilot-shim2/copilot"));
  // A regular file has no link target, which is how following a chain comes to an end.
  EXPECT_EQ(CopilotHarness::LinkTarget(real.string()), std::nullopt);
}

TEST_F(VendorPathsTest, HostAppIsVsCodeOnlyWhenNoRealCopilotIsInstalled) {
  const fs::path shim = root_ / "vscode/copilot-shim/copilot";
  WriteVendorFile(shim, "#!/bin/sh\n", true);
  fs::create_directories(root_ / "bin");
  fs::create_symlink(shim, root_ / "bin/copilot");
  const CopilotHarness copilot = CopilotHarness::FromEnvironment(home_, VendorPathsLookup);
  // With no desktop apps to find, the answers below depend only on the programs and on the home
  // folder.
  const DesktopAppProbe no_apps({});
  EXPECT_EQ(copilot.HostApp(BinaryProbe({(root_ / "bin").string()}), no_apps), "VS Code");
  // The shim still counts as a program on the path, even though ResolveCli passes over it.
  EXPECT_TRUE(copilot.BinaryOnPath(BinaryProbe({(root_ / "bin").string()})));
  WriteVendorFile(root_ / "real/copilot", "#!/bin/sh\n", true);
  EXPECT_EQ(copilot.HostApp(BinaryProbe({(root_ / "real").string()}), no_apps), std::nullopt);
  // Asked before the ide folder is created below; neither a program nor a trace of the editor
  // gives no host.
  EXPECT_EQ(copilot.HostApp(BinaryProbe({}), no_apps), std::nullopt);
  fs::create_directories(home_ + "/.copilot/ide");
  // The ide folder under .copilot is enough to name VS Code when no program is found at all.
  EXPECT_EQ(copilot.HostApp(BinaryProbe({}), no_apps), "VS Code");
}

TEST_F(VendorPathsTest, TranscriptShapesNameTheirCompanionFiles) {
  const std::string ws = (root_ / "ws").string();
  // The workspace folder has to exist: the same transcript shape under the missing folder gone
  // gives no answer. The chat session log itself is not created and is still named.
  fs::create_directories(ws);
  EXPECT_EQ(CopilotPaths::ChatSessionLogFor(ws + "/GitHub.copilot-chat/transcripts/s1.jsonl"),
            ws + "/chatSessions/s1.jsonl");
  EXPECT_EQ(CopilotPaths::ChatSessionLogFor(ws + "/other/transcripts/s1.jsonl"), std::nullopt);
  EXPECT_EQ(CopilotPaths::ChatSessionLogFor((root_ / "gone/GitHub.copilot-chat/transcripts/s1.jsonl").string()),
            std::nullopt);
  // The name events.jsonl is set apart whatever its letter case; another .jsonl name counts as a
  // local transcript.
  EXPECT_FALSE(CopilotPaths::IsVsCodeLocalTranscript("/s/EVENTS.JSONL"));
  EXPECT_TRUE(CopilotPaths::IsVsCodeLocalTranscript("/s/chat.jsonl"));

  const std::string r = (root_ / "r").string();
  fs::create_directories(r + "/brain/c1/.system_generated/logs");
  // The conversation id is the folder below brain, so c1 leads to conversations/c1.db under the
  // same root. The database does not have to exist.
  EXPECT_EQ(AntigravityPaths::ConversationDbFromTranscript(r + "/brain/c1/.system_generated/logs/transcript_full.jsonl"),
            r + "/conversations/c1.db");
  // In this path letter case matters, for the logs folder here and for the file name below, unlike
  // the events.jsonl check above.
  EXPECT_EQ(AntigravityPaths::ConversationDbFromTranscript(r + "/brain/c1/.system_generated/Logs/transcript_full.jsonl"),
            std::nullopt);
  EXPECT_EQ(AntigravityPaths::ConversationDbFromTranscript(r + "/brain/c1/.system_generated/logs/Transcript_full.jsonl"),
            std::nullopt);
}

TEST_F(VendorPathsTest, OnlyKiroReportsAWiringGapAndOnlyWhileItsAgentFileIsMissing) {
  const KiroHarness kiro = KiroHarness::FromEnvironment(home_, VendorPathsLookup);
  EXPECT_TRUE(kiro.WiringGap());
  WriteVendorFile(kiro.Paths().DravAgentJson(), "{}");
  // An empty JSON object is enough to close the gap, so the file's presence is what counts.
  EXPECT_FALSE(kiro.WiringGap());
  // No gap does not mean wired; the two answers are independent and must not be swapped for each
  // other.
  EXPECT_FALSE(kiro.Wired());
  EXPECT_FALSE(CursorHarness::FromEnvironment(home_, VendorPathsLookup).WiringGap());
}

TEST_F(VendorPathsTest, CursorIsDetectedByItsFoldersNeverByAProgram) {
  const CursorHarness cursor = CursorHarness::FromEnvironment(home_, VendorPathsLookup);
  for (const char* program : {"cursor-agent", "cursor", "Cursor"}) {
    WriteVendorFile(root_ / "bin" / program, "#!/bin/sh\n", true);
  }
  // Programs under all three names lie in the searched folder, so the answer does not come from an
  // empty search.
  EXPECT_FALSE(cursor.BinaryOnPath(BinaryProbe({(root_ / "bin").string()})));
  EXPECT_FALSE(cursor.Paths().HasUserData());
  fs::create_directories(home_ + "/.cursor");
  // The bare .cursor folder is enough; nothing has to be in it.
  EXPECT_TRUE(cursor.Paths().HasUserData());
}

}  // namespace
}  // namespace drav
