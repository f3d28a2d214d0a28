/*
 * Checks how CliModelListFor picks a model list for a vendor name and what the chosen list then
 * reports. Each test builds a harness registry, asks for a list by name, and inspects the result:
 * no value, a concrete list type, a configuration directory, program arguments or an exception.
 * The registry supplies the home directory that the lists resolve their paths against, so the
 * fixture roots it in the scratch directory.
 */
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/harness/harness_registry.h"
#include "daemon/host/cli_model_lists.h"
#include "daemon/vendors/cursor/cursor_model_list.h"
#include "daemon/vendors/opencode/opencode_model_list.h"
#include "tests/daemon/vendors/probing/fake_program.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::WriteFakeProgram;

class CliModelListsTest : public testing_support::ScratchDirTest {
 protected:
  // The lookup answers nothing for every name and the probe gets an empty list, so the registry
  // takes no settings from the machine running the test.
  HarnessRegistry Registry() const {
    return HarnessRegistry::FromLookup(UserHome{(root_ / "home").string()},
                                       std::make_shared<BinaryProbe>(std::vector<std::string>{}),
                                       [](std::string_view) { return std::optional<std::string>(); });
  }
};

// A variable that is present but empty counts as not set.
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

TEST_F(CliModelListsTest, OnlyCursorAndOpenCodeHaveAList) {
  const HarnessRegistry registry = Registry();
  // The last three names pin exact matching: a capital letter, an added hyphen or an empty name
  // finds no list.
  for (const std::string vendor : {"claude", "codex", "copilot", "gemini", "kiro", "pi", "antigravity", "mistral-vibe",
                                   "grok", "muse", "Cursor", "open-code", ""}) {
    EXPECT_EQ(CliModelListFor(vendor, registry, CancelToken()), std::nullopt) << vendor;
  }
  // The pointer cast yields null for another list type, so this checks which class was chosen, not
  // just that a list exists.
  EXPECT_NE(dynamic_cast<const CursorModelList*>(&CliModelListFor("cursor", registry, CancelToken()).value().get()),
            nullptr);
  EXPECT_NE(dynamic_cast<const OpenCodeModelList*>(&CliModelListFor("opencode", registry, CancelToken()).value().get()),
            nullptr);
}

TEST_F(CliModelListsTest, ListsLiveUnderTheRegistryHome) {
  // The paths expected below are the defaults under the home, which hold only while none of these
  // variables redirects them.
  if (Set("CURSOR_CONFIG_DIR") || Set("XDG_CONFIG_HOME") || Set("OPENCODE_CONFIG_DIR")) {
    GTEST_SKIP() << "the test environment moves the vendors' configuration";
  }
  const HarnessRegistry registry = Registry();
  const std::string home = (root_ / "home").string();
  EXPECT_EQ(CliModelListFor("cursor", registry, CancelToken()).value()->ConfigDir(), home + "/.cursor");
  EXPECT_EQ(CliModelListFor("opencode", registry, CancelToken()).value()->ConfigDir(), home + "/.config/opencode");
}

TEST_F(CliModelListsTest, OpenCodeAsksTheProgramForItsVersion) {
  const HarnessRegistry registry = Registry();
  const Shared<const ICliModelList> list = CliModelListFor("opencode", registry, CancelToken()).value();
  const std::string old_program = WriteFakeProgram(root_ / "old" / "opencode", "echo 'opencode 1.4.2'");
  const std::string new_program = WriteFakeProgram(root_ / "new" / "opencode", "echo '2.0.1'");
  EXPECT_EQ(list->ArgumentsFor(old_program), std::vector<std::string>{"models"});
  EXPECT_EQ(list->ArgumentsFor(new_program), (std::vector<std::string>{"models", "--standalone"}));
  // A program that cannot be run reports no version and gets the same arguments as 2.0.1, not
  // those of 1.4.2.
  EXPECT_EQ(list->ArgumentsFor((root_ / "missing").string()), (std::vector<std::string>{"models", "--standalone"}));
}

TEST_F(CliModelListsTest, AMissingHarnessFails) {
  const HarnessRegistry empty({}, std::make_shared<BinaryProbe>(std::vector<std::string>{}), DesktopAppProbe({}));
  EXPECT_THROW(CliModelListFor("cursor", empty, CancelToken()), std::logic_error);
  EXPECT_THROW(CliModelListFor("opencode", empty, CancelToken()), std::logic_error);
  // A vendor without a list yields no value even here, so the missing harness matters only for the
  // two vendors that have one.
  EXPECT_EQ(CliModelListFor("claude", empty, CancelToken()), std::nullopt);
}

}  // namespace
}  // namespace drav
