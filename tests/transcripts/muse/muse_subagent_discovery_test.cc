// The subagents of a Muse session read from real folders and parent logs:
// which child logs are listed, the label each child gets from the spawn,
// binding and reminder lines, and the results counted per child.

#include "transcripts/muse/muse_subagent_discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

// One id in its two spellings. The label maps in these tests are keyed by the dashed form, while
// the second member of MuseChildLabel holds the bare 32 digits.
constexpr char kDiscoveryChild[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kDiscoveryChildDigits[] = "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d";

// The arguments go into the JSON text unescaped, so they must already be valid inside a JSON
// string. The role " \\t" used below reaches the file as a space, a backslash and a t, which JSON
// reads as a space and a tab.
std::string MuseSpawn(const std::string& spawn, const std::string& role, const std::string& agent_path) {
  return R"({"payload":{"record":{"kind":"spawn_accepted","subagent_id":")" + spawn + R"(","role":")" + role +
         R"(","agent_path":")" + agent_path + R"("}}})";
}
// Ties a spawn id to a child session. The role stands only in the spawn line, so a label needs
// both lines, joined on subagent_id.
std::string MuseBound(const std::string& spawn, const std::string& child) {
  return R"({"payload":{"record":{"kind":"child_session_bound","subagent_id":")" + spawn + R"(","child_session_id":")" +
         child + R"("}}})";
}
// Sits under "event" rather than "record" and names the child directly, so there is no spawn id to
// join on.
std::string MuseReminder(const std::string& child, const std::string& agent) {
  return R"({"payload":{"event":{"kind":"memory_reminder_child_session_linked","child_session_id":")" + child +
         R"(","reminder_agent_id":")" + agent + R"("}}})";
}
std::string MuseResult(const std::string& spawn) {
  return R"({"payload":{"record":{"kind":"result_ready","subagent_id":")" + spawn + R"("}}})";
}

class MuseSubagentDiscoveryTest : public testing_support::ScratchDirTest {
 protected:
  fs::path Parent() const { return root_ / "sessions" / "2025" / "03" / "07" / "p" / "session.jsonl"; }
  // Truncates the log, so every call starts from its own lines alone. The tail gets no newline,
  // which lets it play a last line that was cut off while being written.
  void WriteParent(const std::vector<std::string>& lines, const std::string& tail = "") {
    fs::create_directories(Parent().parent_path());
    std::ofstream out(Parent(), std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
    out << tail;
  }
  fs::path ChildLog(const std::string& name) const {
    return Parent().parent_path() / "subagent" / name / "session.jsonl";
  }
  // The temporary stream closes at the end of its statement, so the log is complete on disk before
  // anything lists it.
  void WriteChild(const std::string& name) {
    fs::create_directories(ChildLog(name).parent_path());
    std::ofstream(ChildLog(name)) << "{}\n";
  }
};

TEST_F(MuseSubagentDiscoveryTest, ChildLogsAreTheSessionFilesOfUuidFoldersSortedByPath) {
  WriteParent({});
  // There is no "subagent" folder yet, which gives an empty list and not an error.
  EXPECT_TRUE(MuseSubagentDiscovery::EnumerateChildLogs(Parent().string()).empty());
  WriteChild("ffffffff-0000-4000-8000-000000000001");
  // An undashed, upper-case name counts as a UUID too. It is written second but expected first,
  // and its path keeps the spelling found on disk.
  WriteChild("0000000000004000800000000000000F");
  WriteChild("not-a-uuid");
  // A UUID folder without a session.jsonl, and a file lying directly in "subagent", are both left
  // out of the list.
  fs::create_directories(Parent().parent_path() / "subagent" / "11111111-0000-4000-8000-000000000002");
  std::ofstream(Parent().parent_path() / "subagent" / "stray.jsonl") << "{}\n";
  EXPECT_EQ(MuseSubagentDiscovery::EnumerateChildLogs(Parent().string()),
            (std::vector<std::string>{ChildLog("0000000000004000800000000000000F").string(),
                                      ChildLog("ffffffff-0000-4000-8000-000000000001").string()}));
  // A bare file name has an empty parent path.
  EXPECT_TRUE(MuseSubagentDiscovery::EnumerateChildLogs("session.jsonl").empty());
}

TEST_F(MuseSubagentDiscoveryTest, EachChildIsLabelledByItsBoundSpawnElseItsReminder) {
  // The same id as kDiscoveryChild. Its case expects the lower-case key, so ids are normalized
  // before they go into the map.
  const std::string upper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string tail;
    std::string type;  // empty: no label
  };
  // A label can only be settled once the whole log is read. With the lines spawn "first", binding,
  // spawn "second", the late spawn still changes the label to "second".
  const std::vector<Case> cases = {
      {"the spawn's role", {MuseSpawn("s1", "reviewer", "agents/x"), MuseBound("s1", kDiscoveryChild)}, "", "reviewer"},
      {"a blank role gives the agent path",
       {MuseSpawn("s1", " \\t", "agents/x"), MuseBound("s1", kDiscoveryChild)},
       "",
       "agents/x"},
      {"neither gives worker", {MuseSpawn("s1", "", " "), MuseBound("s1", kDiscoveryChild)}, "", "worker"},
      {"a binding without its spawn gives worker", {MuseBound("s1", kDiscoveryChild)}, "", "worker"},
      {"the spawn may come after its binding",
       {MuseBound("s1", kDiscoveryChild), MuseSpawn("s1", "planner", "")},
       "",
       "planner"},
      {"the last spawn of an id wins",
       {MuseSpawn("s1", "first", ""), MuseBound("s1", kDiscoveryChild), MuseSpawn("s1", "second", "")},
       "",
       "second"},
      {"a reminder alone", {MuseReminder(kDiscoveryChild, "memory-keeper")}, "", "memory-keeper"},
      {"a bound spawn wins over a reminder",
       {MuseSpawn("s1", "reviewer", ""), MuseBound("s1", kDiscoveryChild), MuseReminder(kDiscoveryChild, "memory")},
       "",
       "reviewer"},
      {"an upper-case child id", {MuseSpawn("s1", "reviewer", ""), MuseBound("s1", upper)}, "", "reviewer"},
      {"a kind named only inside a text value",
       {R"({"payload":{"record":{"kind":"note","text":"spawn_accepted child_session_bound","subagent_id":"s1"}}})"},
       "",
       ""},
      {"a truncated last line is skipped",
       {MuseSpawn("s1", "reviewer", ""), MuseBound("s1", kDiscoveryChild)},
       R"({"payload":{"record":{"kind":"spawn_accepted","subagent_id":"s1","role":"la)",
       "reviewer"},
      {"a reminder without an agent is no label", {MuseReminder(kDiscoveryChild, "")}, "", ""},
  };
  for (const Case& c : cases) {
    WriteParent(c.lines, c.tail);
    const std::map<std::string, MuseChildLabel> labels = MuseSubagentDiscovery::ResolveChildLabels(Parent().string());
    // A child without a usable label must be missing from the map, not present with an empty type.
    if (c.type.empty()) {
      EXPECT_TRUE(labels.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(labels, (std::map<std::string, MuseChildLabel>{
                          {kDiscoveryChild, MuseChildLabel{kDiscoveryChild, kDiscoveryChildDigits, c.type}}}))
        << c.name;
  }
  // A parent log that does not exist gives no labels and no failure.
  fs::remove(Parent());
  EXPECT_TRUE(MuseSubagentDiscovery::ResolveChildLabels(Parent().string()).empty());
}

TEST_F(MuseSubagentDiscoveryTest, ResultsAreCountedPerBoundChild) {
  const std::string other = "11111111-2222-4333-8444-555555555555";
  // Only s1 has both a binding and results, so its child gets 2. The result of s2 has no child to
  // go to, s3 is bound but has no result and so is absent rather than 0, and the note merely
  // mentions the kind in its text.
  WriteParent({MuseBound("s1", kDiscoveryChild), MuseResult("s1"), MuseResult("s2"), MuseResult("s1"),
               MuseBound("s3", other), R"({"payload":{"record":{"kind":"note","text":"result_ready"}}})"});
  EXPECT_EQ(MuseSubagentDiscovery::ResolveResultReadyCounts(Parent().string()),
            (std::map<std::string, int>{{kDiscoveryChild, 2}}));
}

TEST_F(MuseSubagentDiscoveryTest, AFolderNameIsLabelledByWhatTheParentSaysElseAsADefaultSubagent) {
  const std::map<std::string, MuseChildLabel> labels = {
      {kDiscoveryChild, MuseChildLabel{kDiscoveryChild, kDiscoveryChildDigits, "reviewer"}}};
  // Braces and upper case are normalized away before the lookup.
  EXPECT_EQ(MuseSubagentDiscovery::LabelFor("{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}", labels).agent_type, "reviewer");
  // A UUID the map does not know gets its dashes put in at 8-4-4-4-12 and the default type.
  EXPECT_EQ(MuseSubagentDiscovery::LabelFor("ffffffff00004000800000000000000f", labels),
            (MuseChildLabel{"ffffffff-0000-4000-8000-00000000000f", "ffffffff00004000800000000000000f", "subagent"}));
  // A name that is no UUID keeps only its letters and digits, and the result serves as both forms
  // of the id.
  EXPECT_EQ(MuseSubagentDiscovery::LabelFor("odd name_7!", labels),
            (MuseChildLabel{"oddname7", "oddname7", "subagent"}));
  // Surrounding spaces and parentheses are accepted, but 12 digits instead of 32 give no id at
  // all.
  EXPECT_EQ(MuseSubagentDiscovery::Canonical(" (0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D) "), kDiscoveryChild);
  EXPECT_EQ(MuseSubagentDiscovery::Canonical("0a1b2c3d-4e5f"), std::nullopt);
}

}  // namespace
}  // namespace drav
