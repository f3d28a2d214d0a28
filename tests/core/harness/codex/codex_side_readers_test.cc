// Codex's session-index titles and the skills list of its app-server.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/harness/codex/codex_session_index_title.h"
#include "core/harness/codex/codex_skills.h"
#include "core/json/json.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

constexpr char kSideSession[] = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Arguments go into the JSON unescaped, which lets a case pass a backslash and a t that the JSON
// parser then turns into a tab. The line feed is included, so lines can be joined by plain
// concatenation.
std::string IndexLine(const std::string& id, const std::string& name, const std::string& updated_at) {
  return R"({"id":")" + id + R"(","thread_name":")" + name + R"(","updated_at":")" + updated_at + "\"}\n";
}

// Write replaces the index and Append extends it. In both the temporary stream closes at the end
// of the statement, so the bytes are there for the next Read.
class CodexSessionIndexTitleTest : public testing_support::ScratchDirTest {
 protected:
  void Write(const std::string& text) {
    std::ofstream(root_ / "session_index.jsonl", std::ios::binary | std::ios::trunc) << text;
  }
  void Append(const std::string& text) { std::ofstream(root_ / "session_index.jsonl", std::ios::app) << text; }
};

TEST_F(CodexSessionIndexTitleTest, TheNewestNameOfThisSessionWins) {
  const std::string at = "2026-12-19T10:00:00+01:00";
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> title;
  };
  // The lines of one case share a timestamp, so the position in the file settles which name is
  // newest. Ids must match in full, though not in letter case: the shared digits 0199a1b2 are not
  // enough. A blank name is passed over and leaves the earlier one standing, and so does a line
  // that does not parse or whose id is a number.
  const std::vector<Case> cases = {
      {"the later of two names", IndexLine(kSideSession, "A", at) + IndexLine(kSideSession, "B", at), "B"},
      {"a blank name clears nothing", IndexLine(kSideSession, "B", at) + IndexLine(kSideSession, "  ", at), "B"},
      {"another session sharing the first eight digits",
       IndexLine(kSideSession, "mine", at) + IndexLine("0199a1b2-0000-0000-0000-000000000000", "theirs", at), "mine"},
      {"the id in upper case", IndexLine("0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", "Upper", at), "Upper"},
      {"the name is trimmed", IndexLine(kSideSession, "  Padded \\t", at), "Padded"},
      {"broken lines are skipped", IndexLine(kSideSession, "ok", at) + "{\"id\":\"" + kSideSession + "\", broken\n" +
                                       R"({"id":5,"thread_name":"0199a1b2"})" "\n",
       "ok"},
      {"no line of this session", IndexLine("11111111-2222-3333-4444-555555555555", "other", at), std::nullopt},
  };
  for (const Case& c : cases) {
    Write(c.file);
    // A new store for each case, because a store keeps its title while the file's length and write
    // time stay the same.
    const CodexSessionIndexTitle store(root_.string(), kSideSession);
    const std::optional<StoreTitle> title = store.Read();
    EXPECT_EQ(title ? std::optional<std::string>(title->title) : std::nullopt, c.title) << c.name;
    if (title) EXPECT_EQ(title->kind, HarnessTitleKind::kRename) << c.name;
  }
  EXPECT_TRUE(CodexSessionIndexTitle(root_.string(), kSideSession).RecordsChangeTime());
}

TEST_F(CodexSessionIndexTitleTest, ChangeTimeWhenItParses) {
  Write(IndexLine(kSideSession, "Named", "2026-12-19T10:00:00.5+01:00"));
  std::optional<StoreTitle> title = CodexSessionIndexTitle(root_.string(), kSideSession).Read();
  ASSERT_TRUE(title);
  // 10:00:00.5 at +01:00 is 09:00:00.5 in UTC. Comparing ticks shows that both the offset and the
  // half second survive the conversion to system time.
  const auto expected = json::DateTimeOffset::Parse("2026-12-19T09:00:00.5Z");
  ASSERT_TRUE(expected);
  ASSERT_TRUE(title->recorded_change_at);
  EXPECT_EQ(json::DateTimeOffset::FromSystemTime(*title->recorded_change_at).utc_ticks, expected->utc_ticks);

  // A time that cannot be parsed costs only the change time; the name on the same line is still
  // used.
  Write(IndexLine(kSideSession, "Named", "yesterday"));
  title = CodexSessionIndexTitle(root_.string(), kSideSession).Read();
  ASSERT_TRUE(title);
  EXPECT_EQ(title->title, "Named");
  EXPECT_FALSE(title->recorded_change_at);
}

TEST_F(CodexSessionIndexTitleTest, AnUnchangedFileIsNotReadAgain) {
  const CodexSessionIndexTitle store(root_.string(), kSideSession);
  EXPECT_FALSE(store.Read());  // no file yet
  Write(IndexLine(kSideSession, "First", "x"));
  ASSERT_TRUE(store.Read());
  EXPECT_EQ(store.Read()->title, "First");

  // The same length and write time: the cached title, even though the bytes
  // changed (an unreadable file would fail a new read).
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "session_index.jsonl").c_str(), &before), 0);
  // "Other" has as many letters as "First", so the file keeps its length and only the write time
  // gives the change away until it is put back below.
  Write(IndexLine(kSideSession, "Other", "x"));
  // utimensat takes the access time first and the modification time second, both to the
  // nanosecond.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "session_index.jsonl").c_str(), times, 0), 0);
  EXPECT_EQ(store.Read()->title, "First");

  // The appended line changes the length, which is enough to make the same store read again.
  Append(IndexLine(kSideSession, "Later", "x"));
  EXPECT_EQ(store.Read()->title, "Later");

  EXPECT_FALSE(CodexSessionIndexTitle(root_.string(), "not-a-guid").Read());
  // The file has to go first, since a directory cannot be created under a name that a file holds.
  // Reading a directory as the index then yields no title.
  fs::remove(root_ / "session_index.jsonl");
  fs::create_directory(root_ / "session_index.jsonl");
  EXPECT_FALSE(CodexSessionIndexTitle(root_.string(), kSideSession).Read());
}

// Flattens each command to its name, or to name=description when it has one, so a whole list
// compares as strings. A failed parse is reported with EXPECT, as ASSERT cannot be used in a
// function that returns a value, and an empty element stands in.
std::vector<std::string> SkillNames(std::string_view result_json) {
  Result<json::JsonElement> result = json::ParseElement(result_json);
  EXPECT_TRUE(result) << result_json;
  std::vector<std::string> names;
  for (const HostedAgentCommand& command : CodexSkills::Extract(result ? *result : json::JsonElement())) {
    names.push_back(command.name.value_or("?") + (command.description ? "=" + *command.description : ""));
  }
  return names;
}

TEST(CodexSkillsTest, EachShapeOfTheList) {
  struct Case {
    std::string result;
    std::vector<std::string> names;
  };
  // A filled data list wins over skills, and an empty one gives way to it. Entries that themselves
  // hold skills are flattened in order. Only the boolean false hides a skill, so "enabled":"no"
  // keeps it. A missing, blank or non-text name drops the entry, a blank description counts as
  // none, and duplicates stay. A bare array, or data that is an object, yields nothing.
  const std::vector<Case> cases = {
      {R"({"data":[{"cwd":"/a","skills":[{"name":"one","description":"d1"},{"name":"two"}]},
                  {"skills":[{"name":"three"}]}]})",
       {"one=d1", "two", "three"}},
      {R"({"data":[],"skills":[{"name":"only"}]})", {"only"}},
      {R"({"data":[{"name":"first"}],"skills":[{"name":"second"}]})", {"first"}},
      {R"({"skills":[{"skills":[{"name":"grouped"}]}]})", {"grouped"}},
      {R"({"data":[{"name":"off","enabled":false},{"name":"odd","enabled":"no"},{"name":"on","enabled":true}]})",
       {"odd", "on"}},
      {R"({"data":[{"name":"  "},{"name":5},{"description":"x"},"text",{"name":"blank","description":"  "},
                  {"name":"dup"},{"name":"dup"}]})",
       {"blank", "dup", "dup"}},
      {R"([{"name":"array"}])", {}},
      {R"({"data":{"name":"object"}})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SkillNames(c.result), c.names) << c.result;
}

}  // namespace
}  // namespace drav
