// Our hooks in each hook-recorded vendor's own file: one table of file texts
// to installed (and, for Muse, wired), with the install marker's part.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/harness/vendor_tables/vendor_hooks.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::WriteVendorFile;

using VendorHooksTest = testing_support::ScratchDirTest;

// Checks how the installers decide, from a vendor's hook file and the marker file beside it,
// whether our hook is there. The tests write a file into a scratch folder and ask the vendor's
// installer, mostly through HookInstalled, which picks the installer by this enum. The first two
// tests vary the file's text with no marker around; the last one varies the marker, and for Muse
// adds the separate question of whether the hook is wired.
enum class HookVendor { kMuse, kVibe, kKiro, kGrok, kGemini, kCursor, kCopilot, kAntigravity };

// The installers are separate classes with static functions, so this switch is what lets one table
// hold cases of different vendors. It has no default, which allows the compiler to warn when an
// enumerator is added but not handled.
bool HookInstalled(HookVendor vendor, const std::string& path) {
  switch (vendor) {
    case HookVendor::kMuse: return MuseHooksInstaller::IsInstalled(path);
    case HookVendor::kVibe: return MistralVibeHooksInstaller::IsInstalled(path);
    case HookVendor::kKiro: return KiroHooksInstaller::IsInstalled(path);
    case HookVendor::kGrok: return GrokHooksInstaller::IsInstalled(path);
    case HookVendor::kGemini: return GeminiHooksInstaller::IsInstalled(path);
    case HookVendor::kCursor: return CursorHooksInstaller::IsInstalled(path);
    case HookVendor::kCopilot: return CopilotHooksInstaller::IsInstalled(path);
    case HookVendor::kAntigravity: return AntigravityHooks::IsInstalled(path);
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function.
  return false;
}

// Builds a file with one event and one entry, without the inner group that some vendors use. The
// command is pasted in unescaped, so a backslash must be passed doubled: C:\\Tools in the raw
// literal is read by the JSON parser as C:\Tools.
std::string HookEntry(std::string_view key, std::string_view command) {
  return R"({"hooks":{"AnyEvent":[{")" + std::string(key) + R"(":")" + std::string(command) + R"("}]}})";
}

TEST_F(VendorHooksTest, EachVendorsFileTellsWhetherOurHookIsInstalled) {
  struct Case {
    HookVendor vendor;
    std::string file;
    bool installed;
  };
  // The vendors differ in strictness, so a rule must not be carried from one to another. The
  // program name brindavel is accepted for Gemini and Antigravity but refused for Muse. A quoted
  // program path is accepted for Copilot but refused for Muse. For Muse a fourth word is accepted
  // when it is --no-update-check and refused when it is --verbose.
  const Case cases[] = {
      // Muse: a strict three- or four-word command, in a group or on its own.
      {HookVendor::kMuse,
       R"({"hooks":{"SessionStart":[{"hooks":[{"command":"drav hook --muse --no-update-check"}]}]}})", true},
      {HookVendor::kMuse, HookEntry("command", "/usr/local/bin/drav hook --muse"), true},
      {HookVendor::kMuse, HookEntry("command", "drav hook --muse --verbose"), false},
      {HookVendor::kMuse, HookEntry("command", "drav  hook  --MUSE"), false},
      {HookVendor::kMuse, HookEntry("command", "brindavel hook --muse"), false},
      {HookVendor::kMuse, HookEntry("command", "'/my tools/drav' hook --muse"), false},
      // Kiro: any of three keys containing the command.
      {HookVendor::kKiro, HookEntry("powershell", "& drav hook --kiro --event x"), true},
      {HookVendor::kKiro, HookEntry("args", "drav hook --kiro"), false},
      // Grok: the command at any depth of an event's value; "hooks" must be an object.
      {HookVendor::kGrok, R"({"hooks":{"Any":{"x":[{"deep":["drav hook --grok"]}]}}})", true},
      {HookVendor::kGrok, R"({"hooks":[{"command":"drav hook --grok"}]})", false},
      {HookVendor::kGrok, R"({"hooks":{"Any":null}})", false},
      // Gemini: the older program name counts; a "hooks" that is no array
      // falls back to the entry's own command.
      {HookVendor::kGemini, HookEntry("command", "brindavel hook --gemini"), true},
      {HookVendor::kGemini, R"({"hooks":{"E":[{"hooks":{"command":"x"},"command":"drav hook --gemini"}]}})", true},
      {HookVendor::kGemini, R"({"hooks":{"E":[{"hooks":[{"command":"x"}],"command":"drav hook --gemini"}]}})", false},
      {HookVendor::kCursor, HookEntry("command", "drav hook --cursor"), true},
      {HookVendor::kCursor, HookEntry("bash", "drav hook --cursor"), false},
      // Copilot: the program before " hook --copilot" must be ours.
      {HookVendor::kCopilot, HookEntry("bash", "drav hook --copilot --event sessionStart"), true},
      {HookVendor::kCopilot, HookEntry("bash", "'/opt/tools/drav' hook --copilot"), true},
      {HookVendor::kCopilot, HookEntry("powershell", R"(& 'C:\\Tools\\drav.exe' hook --copilot)"), true},
      {HookVendor::kCopilot, HookEntry("bash", "./drav hook --copilot"), false},
      {HookVendor::kCopilot, HookEntry("bash", "drav.exe hook --copilot"), false},
      {HookVendor::kCopilot, HookEntry("bash", " hook --copilot"), false},
      // Antigravity: only the root's "drav" block; a plain string element spoils it.
      {HookVendor::kAntigravity, R"({"drav":{"E":[{"hooks":[{"command":"drav hook --antigravity"}]}]}})", true},
      {HookVendor::kAntigravity, R"({"drav":{"E":[{"command":"brindavel hook --antigravity"}]}})", true},
      {HookVendor::kAntigravity, R"({"hooks":{"E":[{"command":"drav hook --antigravity"}]}})", false},
      {HookVendor::kAntigravity, R"({"drav":{"E":["x",{"command":"drav hook --antigravity"}]}})", false},
      // Malformed files are simply not installed.
      {HookVendor::kGemini, "{not json", false},
      {HookVendor::kMuse, "[1,2]", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A numbered folder for each case keeps a file from being seen by the next case, and no marker
    // lies beside it.
    const fs::path file = root_ / std::to_string(index++) / "hooks.json";
    WriteVendorFile(file, c.file);
    EXPECT_EQ(HookInstalled(c.vendor, file.string()), c.installed) << c.file;
  }
}

TEST_F(VendorHooksTest, MistralVibeCountsExactlyThreeWordsInItsHooksTables) {
  struct Case {
    std::string toml;
    bool installed;
  };
  // The program may have a path or end in .exe, but a fourth word is refused even when it is
  // --no-update-check, which Muse accepts. The single-quoted command is a TOML literal string, so
  // its backslashes need no doubling. A command that is a number and a file that does not parse
  // both read as not installed.
  const Case cases[] = {
      {"[[hooks]]\ncommand = \"drav hook --mistral-vibe\"\n", true},
      {"[[hooks]]\ncommand = 'C:\\bin\\drav.exe hook --mistral-vibe'\n", true},
      {"hooks = [{command = \"/usr/bin/drav hook --mistral-vibe\"}]\n", true},
      {"[[hooks]]\ncommand = \"drav hook --mistral-vibe --no-update-check\"\n", false},
      {"[[hooks]]\ncommand = 5\n", false},
      {"not = [toml\n", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    const fs::path file = root_ / std::to_string(index++) / "hooks.toml";
    WriteVendorFile(file, c.toml);
    EXPECT_EQ(MistralVibeHooksInstaller::IsInstalled(file.string()), c.installed) << c.toml;
  }
}

TEST_F(VendorHooksTest, TheInstallMarkerCountsForAllButGrokAndNeverWiresMuse) {
  // Only the marker is written, so the hook file asked about does not exist and the answer can
  // come from the marker alone.
  for (HookVendor vendor : {HookVendor::kVibe, HookVendor::kKiro, HookVendor::kGemini, HookVendor::kCursor,
                            HookVendor::kCopilot, HookVendor::kAntigravity}) {
    const fs::path folder = root_ / ("m" + std::to_string(static_cast<int>(vendor)));
    WriteVendorFile(folder / ".drav-hooks-version", "3");
    EXPECT_TRUE(HookInstalled(vendor, (folder / "hooks.json").string())) << static_cast<int>(vendor);
  }
  WriteVendorFile(root_ / "grok/.drav-hooks-version", "3");
  // The same set-up as in the loop, with the opposite answer: for Grok the hook file itself has to
  // show the hook.
  EXPECT_FALSE(GrokHooksInstaller::IsInstalled((root_ / "grok/drav.json").string()));

  // Muse: the marker counts only when settings.json is missing or unreadable.
  const fs::path muse = root_ / "muse";
  WriteVendorFile(muse / ".drav-hooks-version", "3");
  const std::string settings = (muse / "settings.json").string();
  EXPECT_TRUE(MuseHooksInstaller::IsInstalled(settings));
  // Installed and wired part ways here: the marker can vouch for the first, while wired needs the
  // hook in the settings.
  EXPECT_FALSE(MuseHooksInstaller::IsWired(settings));
  WriteVendorFile(settings, R"({"theme":"dark"})");
  // The marker is still in the folder, but settings that can be read and hold no hook outweigh it.
  EXPECT_FALSE(MuseHooksInstaller::IsInstalled(settings));
  EXPECT_FALSE(MuseHooksInstaller::IsWired(settings));
  WriteVendorFile(settings, R"({"hooks":{"Stop":[{"command":"drav hook --muse"}],"Other":[]}})");
  // The event named Other is left out because its list is empty; an event counts only when our
  // command is found under it.
  EXPECT_EQ(MuseHooksInstaller::ReadInstalledEvents(settings), (std::set<std::string>{"Stop"}));
  // One event with our command is enough to be wired.
  EXPECT_TRUE(MuseHooksInstaller::IsWired(settings));
}

}  // namespace
}  // namespace drav
