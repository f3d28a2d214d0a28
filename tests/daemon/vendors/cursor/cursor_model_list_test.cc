/*
 * Checks how CursorModelList turns the text printed by Cursor's "models" command into id and label
 * pairs, and where it looks for Cursor's configuration. Parse picks the lines that belong to the
 * list, and Entry, tested on its own, splits a single line. No process is started and no file is
 * read: output and environment are given as literals.
 */
#include "daemon/vendors/cursor/cursor_model_list.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drav {
namespace {

using Models = std::vector<VendorModelOption>;

// The list sees only the variables passed here, so the settings of the machine running the tests
// cannot change a result.
CursorModelList ListWith(std::map<std::string, std::string> environment = {}) {
  return CursorModelList(CursorPaths("/home/ada", std::nullopt), MakeShared<EnvironmentTable>(std::move(environment)));
}

TEST(CursorModelListTest, ParsesTheEntriesBetweenHeadingAndTip) {
  // Covers each kind of line at once: the text before the heading and the blank line are skipped,
  // the markers and the carriage return are removed, and "opus-4" is left out because it comes
  // after the tip.
  const std::string text =
      "Loading models...\n"
      "Available models\n"
      "\n"
      "gpt-5 - GPT-5  (current)\n"
      "sonnet-4 - Claude 4 Sonnet (default)\r\n"
      "Tip: use --model <id> to switch models\n"
      "opus-4 - Claude 4 Opus\n";
  EXPECT_EQ(ListWith().Parse(text), (Models{{"gpt-5", "GPT-5"}, {"sonnet-4", "Claude 4 Sonnet"}}));
}

TEST(CursorModelListTest, ParseOutcomes) {
  struct Case {
    std::string name;
    std::string text;
    // An empty list and nullopt mean different things: the first is Cursor saying that there are
    // no models, the second is output in which no list was found.
    std::optional<Models> models;
  };
  // After the first heading a second one is an ordinary line without a separator, so it becomes an
  // entry whose id and label are both "Available models".
  const Case cases[] = {
      {"no models, said by Cursor", "No models available for this account.\n", Models{}},
      {"no models wins over a heading", "  No models available for this account.  \nAvailable models\nauto - Auto\n",
       Models{}},
      {"no heading", "auto - Auto\ngpt-5 - GPT-5\n", std::nullopt},
      {"heading in another case", "available models\nauto - Auto\n", std::nullopt},
      {"heading without entries", "Available models\n\nTip: log in first\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"heading with white space around it", "\t Available models \nauto", Models{{"auto", "auto"}}},
      // Only a line longer than three characters starting with "Tip:" ends the list.
      {"short and other tip-like lines", "Available models\nTip\nTips - Tips list\nTip:\nafter - tip\n",
       Models{{"Tip", "Tip"}, {"Tips", "Tips list"}}},
      {"the first heading counts", "Available models\na - A\nAvailable models\nb - B\n",
       Models{{"a", "A"}, {"Available models", "Available models"}, {"b", "B"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ListWith().Parse(c.text), c.models) << c.name;
}

TEST(CursorModelListTest, EntryRemovesMarkersAndSplitsAtTheFirstSeparator) {
  struct Case {
    std::string line;
    std::optional<VendorModelOption> entry;
  };
  // The marker goes first, with the white space before it, and then the line is split at the first
  // " - ". So "gpt-5 -  (current)" shrinks to "gpt-5 -", which has no separator left and serves
  // whole as id and label. "gpt-5 - " has no marker, keeps its separator and yields the id with an
  // empty label, which the id then replaces. One marker group is removed at most, and an empty id
  // gives no entry.
  const Case cases[] = {
      {"auto", VendorModelOption{"auto", "auto"}},
      {"gpt-5 - GPT-5", VendorModelOption{"gpt-5", "GPT-5"}},
      {"gpt-5 -   GPT-5   ", VendorModelOption{"gpt-5", "GPT-5"}},
      {"a - b - c", VendorModelOption{"a", "b - c"}},
      {"gpt-5 - GPT-5 (current, default)", VendorModelOption{"gpt-5", "GPT-5"}},
      {"gpt-5 - GPT-5 (default,current)", VendorModelOption{"gpt-5", "GPT-5"}},
      {"gpt-5 - GPT-5\t(default, default)", VendorModelOption{"gpt-5", "GPT-5"}},
      {"model (current)", VendorModelOption{"model", "model"}},
      {"gpt-5 - GPT-5 (current) (default)", VendorModelOption{"gpt-5", "GPT-5 (current)"}},
      // Markers in another case, without white space before them, or not at
      // the end stay part of the label.
      {"gpt-5 - GPT-5 (Current)", VendorModelOption{"gpt-5", "GPT-5 (Current)"}},
      {"gpt-5 - GPT-5(current)", VendorModelOption{"gpt-5", "GPT-5(current)"}},
      {"gpt-5 - GPT-5 (current) fast", VendorModelOption{"gpt-5", "GPT-5 (current) fast"}},
      {"gpt-5 - GPT-5 (current, latest)", VendorModelOption{"gpt-5", "GPT-5 (current, latest)"}},
      {"gpt-5 - ", VendorModelOption{"gpt-5", "gpt-5"}},
      {"gpt-5 -  (current)", VendorModelOption{"gpt-5 -", "gpt-5 -"}},
      {" - GPT-5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CursorModelList::Entry(c.line), c.entry) << c.line;
}

TEST(CursorModelListTest, ConfigDirPrecedence) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string config_dir;
  };
  // CURSOR_CONFIG_DIR wins and is used as written, even when relative. Next comes XDG_CONFIG_HOME
  // with "/cursor" added, then ".cursor" in the home directory. A value that is empty or only
  // white space counts as not set, so the next choice applies.
  const Case cases[] = {
      {{}, "/home/ada/.cursor"},
      {{{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/cursor"},
      {{{"XDG_CONFIG_HOME", " \t"}}, "/home/ada/.cursor"},
      {{{"CURSOR_CONFIG_DIR", "/cursor-config"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/cursor-config"},
      {{{"CURSOR_CONFIG_DIR", "relative/dir"}}, "relative/dir"},
      {{{"CURSOR_CONFIG_DIR", "  "}, {"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/cursor"},
      {{{"CURSOR_CONFIG_DIR", ""}}, "/home/ada/.cursor"},
  };
  for (const Case& c : cases) {
    const CursorModelList list = ListWith(c.environment);
    EXPECT_EQ(list.ConfigDir(), c.config_dir);
    // The fingerprint path follows the chosen directory, so another configuration directory means
    // another file to watch for changes.
    EXPECT_EQ(list.FingerprintPaths(), std::vector<std::string>{c.config_dir + "/cli-config.json"});
  }
}

TEST(CursorModelListTest, RunsModelsWithTheEnvironmentUnchanged) {
  const CursorModelList list = ListWith();
  EXPECT_EQ(list.ArgumentsFor("/usr/bin/cursor-agent"), std::vector<std::string>{"models"});
  // The relative directory would show any rewriting to an absolute path, and comparing the whole
  // map also catches variables that were added or dropped.
  std::map<std::string, std::string> environment{{"NO_COLOR", "1"}, {"CURSOR_CONFIG_DIR", "rel"}};
  const std::map<std::string, std::string> before = environment;
  EXPECT_TRUE(list.PrepareEnvironment(environment, "/state/model-probe/cursor"));
  EXPECT_EQ(environment, before);
}

}  // namespace
}  // namespace drav
