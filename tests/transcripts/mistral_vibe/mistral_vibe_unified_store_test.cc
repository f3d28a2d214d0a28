/*
 * Builds small stores on disk from a map of relative path to file text, reads them back through
 * MistralVibeUnifiedStore::Read and compares the history lines, token usage, subagents and
 * generation_failed flag that come out. The string helpers nest: VibeMessage makes an entry,
 * VibeAppend wraps it in an operation, and VibeDelta wraps operations in a journal line. The
 * fixture puts each store in its own numbered folder under the scratch root, so several stores in
 * one test cannot mix. The last test needs no files and checks the order in which segment names
 * are sorted.
 */
#include "transcripts/mistral_vibe/mistral_vibe_unified_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using VibeFiles = std::map<std::string, std::string>;

// The arguments are pasted in unescaped, so pass text that needs no JSON escaping. Expected lines
// are built with this same helper and compared as strings, so member order and spacing matter.
std::string VibeMessage(const std::string& id, const std::string& text, const std::string& status = "completed") {
  return R"({"id":")" + id + R"(","type":"message","role":"assistant","content":")" + text +
         R"(","generationStatus":")" + status + "\"}";
}

// One journal line applying `ops` (a JSON array's items), with `extra`
// record members.
std::string VibeDelta(const std::string& ops, const std::string& extra = "") {
  // `extra` lands directly after the type value and so has to begin with a comma, as in
  // `,"sequence":40`. The closing newline lets calls be added together into one segment.
  return R"({"type":"projection_delta")" + extra + R"(,"payload":{"delta":[)" + ops + "]}}\n";
}

// Gives a bare array item; to put several operations in one journal line, join them with commas
// inside a single VibeDelta.
std::string VibeAppend(const std::string& entry) { return R"({"op":"append_entry","entry":)" + entry + "}"; }

class MistralVibeUnifiedStoreTest : public testing_support::ScratchDirTest {
 protected:
  std::string Store(const VibeFiles& files) {
    // The counter goes up before use, so the stores of a test are store1, store2 and so on, and a
    // later call never writes into an earlier store.
    const std::filesystem::path dir = root_ / ("store" + std::to_string(++stores_));
    std::filesystem::create_directories(dir);
    for (const auto& [name, text] : files) {
      // Names may hold folders, such as generations/7/manifest.json, and an ofstream does not
      // create missing parents.
      std::filesystem::create_directories((dir / name).parent_path());
      // The stream is a temporary that closes at the end of this statement, so the text is on disk
      // before a caller reads the store.
      std::ofstream(dir / name) << text;
    }
    return dir.string();
  }
  std::vector<std::string> Lines(const VibeFiles& files) {
    // A failed read is reported here and then turned into an empty list. EXPECT is used since a
    // fatal ASSERT cannot sit in a function that returns a value; a case that expects no lines
    // still fails on a read error.
    auto session = MistralVibeUnifiedStore::Read(Store(files));
    EXPECT_TRUE(session) << session.error().message;
    return session ? session->lines : std::vector<std::string>{};
  }
  int stores_ = 0;
};

// Each row is one store layout with the lines it must fold to, in order. The rows cover
// journal-only stores, generations with chunks or a snapshot, generations that are given up in
// favour of the journal, and the operations that edit history by id.
TEST_F(MistralVibeUnifiedStoreTest, StoreLayoutsFoldToTheirHistory) {
  const std::string a = VibeMessage("a", "A");
  const std::string b = VibeMessage("b", "B");
  const std::string c = VibeMessage("c", "C");
  // Shared by the full-generation row and the missing-chunk row. With first_sequence 40, the
  // record numbered 39 in journal/r.jsonl is dropped and 40 is applied; the record whose sequence
  // is the string "1" is applied too, since a string does not count as a number below 40. The
  // result is a and b from the chunks, then c and d.
  const std::string manifest_chunks =
      R"({"projection_state":{"path":"snap.json","chunks":["c1","c2"]},"recovery_journal_segment":{"path":"journal/r.jsonl","first_sequence":40}})";
  struct Case {
    std::string what;
    VibeFiles files;
    std::vector<std::string> lines;
  };
  // In the row where a replacement takes another id, two entries start with id a. The first
  // replacement turns just one of them into z, so the next one still finds an a and makes it A3.
  // Removing z leaves A3, b is appended, A3 becomes A4 in place, and the last replacement finds no
  // z and adds nothing: A4, b. In the row before it, one remove_entry takes out both copies of c,
  // and replacing the unknown id zz adds nothing.
  const std::vector<Case> cases = {
      {"no CURRENT: segments by number, then names that are none",
       {{"journal/10.jsonl", VibeDelta(VibeAppend(b))},
        {"journal/notes.jsonl", VibeDelta(VibeAppend(c))},
        {"journal/2.jsonl", VibeDelta(VibeAppend(a))},
        {"journal/skip.txt", VibeDelta(VibeAppend(c))}},
       {a, b, c}},
      {"a generation of chunks and its recovery segment from sequence 40",
       {{"CURRENT", R"({"generation":"7"})"},
        {"generations/7/manifest.json", manifest_chunks},
        {"chunks/c1.json", "[" + a + ",5]"},
        {"chunks/c2.json", "[" + b + "]"},
        {"journal/r.jsonl", VibeDelta(VibeAppend(VibeMessage("x", "X")), R"(,"sequence":39)") +
                                VibeDelta(VibeAppend(c), R"(,"sequence":40)") +
                                VibeDelta(VibeAppend(VibeMessage("d", "D")), R"(,"sequence":"1")")},
        {"journal/other.jsonl", VibeDelta(VibeAppend(VibeMessage("y", "Y")))}},
       {a, b, c, VibeMessage("d", "D")}},
      {"a missing chunk abandons the generation for the whole journal",
       {{"CURRENT", R"({"generation":"7"})"},
        {"generations/7/manifest.json", manifest_chunks},
        {"chunks/c1.json", "[" + a + "]"},
        {"journal/r.jsonl", VibeDelta(VibeAppend(c), R"(,"sequence":1)")}},
       {c}},
      {"a chunk named with a path abandons it too",
       {{"CURRENT", R"({"generation":"7"})"},
        {"generations/7/manifest.json", R"({"projection_state":{"path":"s.json","chunks":["../c1"]}})"},
        {"c1.json", "[" + a + "]"},
        {"journal/1.jsonl", VibeDelta(VibeAppend(b))}},
       {b}},
      {"a generation number that is not a string of digits",
       {{"CURRENT", R"({"generation":7})"},
        {"generations/7/manifest.json", R"({"projection_state":{"path":"s.json"}})"},
        {"journal/1.jsonl", VibeDelta(VibeAppend(b))}},
       {b}},
      {"a signed generation",
       {{"CURRENT", R"({"generation":"+7"})"}, {"journal/1.jsonl", VibeDelta(VibeAppend(b))}},
       {b}},
      {"the snapshot's entries when the manifest names no chunks; a recovery path outside journal/ is ignored",
       {{"CURRENT", R"({"generation":"3"})"},
        {"generations/3/manifest.json",
         R"({"projection_state":{"path":"s.json"},"recovery_journal_segment":{"path":"journal/sub/r.jsonl"}})"},
        {"generations/3/s.json", R"({"snapshot":{"history":{"entries":[)" + a + "]}}}"},
        {"journal/sub/r.jsonl", VibeDelta(VibeAppend(b))},
        {"journal/1.jsonl", VibeDelta(VibeAppend(c))}},
       {a}},
      {"a capital J is no journal segment",
       {{"CURRENT", R"({"generation":"3"})"},
        {"generations/3/manifest.json",
         R"({"projection_state":{"path":"s.json"},"recovery_journal_segment":{"path":"Journal/r.jsonl"}})"},
        {"journal/r.jsonl", VibeDelta(VibeAppend(b))}},
       {}},
      {"replace, remove and reset by id",
       {{"journal/1.jsonl",
         VibeDelta(VibeAppend(a) + "," + VibeAppend(VibeMessage("b", "B", "streaming")) + "," + VibeAppend(c) + "," +
                   VibeAppend(c)) +
             VibeDelta(R"({"op":"replace_entry","id":"zz","entry":)" + VibeMessage("zz", "Z") + "}") +
             VibeDelta(R"({"op":"remove_entry","id":"c"})") + "\n  \nnot json\n[1]\n" +
             R"({"type":"other","payload":{"delta":[)" + VibeAppend(c) + "]}}\n" +
             VibeDelta(R"({"op":"replace_entry","id":"b","entry":)" + b + "}")}},
       {a, b}},
      {"a replacement that takes another id, then replacements and removals by either id",
       {{"journal/1.jsonl",
         VibeDelta(VibeAppend(VibeMessage("a", "A1")) + "," + VibeAppend(VibeMessage("a", "A2"))) +
             VibeDelta(R"({"op":"replace_entry","id":"a","entry":)" + VibeMessage("z", "Z") + "}") +
             VibeDelta(R"({"op":"replace_entry","id":"a","entry":)" + VibeMessage("a", "A3") + "}") +
             VibeDelta(R"({"op":"remove_entry","id":"z"})") + VibeDelta(VibeAppend(b)) +
             VibeDelta(R"({"op":"replace_entry","id":"a","entry":)" + VibeMessage("a", "A4") + "}") +
             VibeDelta(R"({"op":"replace_entry","id":"z","entry":)" + VibeMessage("z", "Z2") + "}")}},
       {VibeMessage("a", "A4"), b}},
      {"set_history_entries starts over; notices and unfinished entries are held, not listed",
       {{"journal/1.jsonl", VibeDelta(VibeAppend(a)) + VibeDelta(R"({"op":"set_history_entries","entries":[)" + b +
                                                                 R"(,1,{"id":"n","type":"notice"},)" +
                                                                 VibeMessage("s", "S", "partial") + "]}")}},
       {b}},
      {"an entry written over lines is re-written on one, escaped",
       {{"journal/1.jsonl", ""},
        {"CURRENT", R"({"generation":"1"})"},
        {"generations/1/manifest.json", R"({"projection_state":{"path":"s.json"}})"},
        {"generations/1/s.json",
         "{\"snapshot\":{\"history\":{\"entries\":[{\n  \"id\": \"m\",\n  \"type\": \"message\",\n  \"content\": "
         "\"caf\xC3\xA9 <b>\"\n}]}}}"}},
       {R"({"id":"m","type":"message","content":"caf\u00E9 \u003Cb\u003E"})"}},
      {"an empty store", {}, {}},
  };
  // The loop variable hides the message string c declared above. The row's text is printed on a
  // mismatch, as the line number is the same for all rows.
  for (const Case& c : cases) EXPECT_EQ(Lines(c.files), c.lines) << c.what;
}

// Four effects go through one journal line, followed by two envelopes. Subagents are gathered from
// effects whether or not the effect itself is listed in the history.
TEST_F(MistralVibeUnifiedStoreTest, UsageAndSubagents) {
  // Carries two names: input.agent ("reviewer") is taken over agentName ("named"). Its running
  // status keeps it out of the lines but not out of the subagents.
  const std::string child_effect =
      R"({"id":"e1","type":"effect","generationStatus":"running","detail":{"childSessionId":"child-AB1","agentName":"named","input":{"agent":"reviewer"}}})";
  // Names the same child session again. The first name stays, so "other" must not show up and no
  // second subagent is added.
  const std::string again =
      R"({"id":"e2","type":"effect","detail":{"childSessionId":"child-AB1","agentName":"other"}})";
  const std::string named =
      R"({"id":"e3","type":"effect","detail":{"childSessionId":"child-cd","agentName":"helper"}})";
  // Has no agent name at all, and an id without the child- prefix, which gives a subagent with
  // neither a name nor an AgentId.
  const std::string bare = R"({"id":"e4","type":"effect","detail":{"childSessionId":"weird name"}})";
  const std::string usage =
      R"({"op":"set_envelope","state":{"session":{"tokenUsage":{"inputTokens":9,"outputTokens":2,"cachedInputTokens":1}}}})";
  // The second set_envelope has a session without tokenUsage. It must leave the counts of the
  // first in place, not reset them to zero.
  auto session = MistralVibeUnifiedStore::Read(
      Store({{"journal/1.jsonl",
              VibeDelta(VibeAppend(child_effect) + "," + VibeAppend(again) + "," + VibeAppend(named) + "," +
                        VibeAppend(bare) + "," + usage + R"(,{"op":"set_envelope","state":{"session":{}}})")}}));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->usage, (MistralVibeTokenUsage{9, 2, 1}));
  // Four effects give three subagents, in the order in which their child sessions first appear.
  const std::vector<MistralVibeSubagent> expected = {
      {"child-AB1", "reviewer"}, {"child-cd", "helper"}, {"weird name", std::nullopt}};
  EXPECT_EQ(session->subagents, expected);
  // The child- prefix is dropped and the rest lower-cased: child-AB1 becomes ab1.
  EXPECT_EQ(session->subagents[0].AgentId(), "ab1");
  EXPECT_EQ(session->subagents[2].AgentId(), std::nullopt);
  EXPECT_EQ(session->lines.size(), 3u);  // the unfinished effect is not listed

  // The generation's snapshot gives the usage the journal may change.
  session = MistralVibeUnifiedStore::Read(
      Store({{"CURRENT", R"({"generation":"1"})"},
             {"generations/1/manifest.json", R"({"projection_state":{"path":"s.json"}})"},
             {"generations/1/s.json", R"({"snapshot":{"session":{"tokenUsage":{"inputTokens":3}}}})"}}));
  ASSERT_TRUE(session);
  // Counts that the snapshot leaves out read as 0. This store also has no journal folder, which is
  // not an error.
  EXPECT_EQ(session->usage, (MistralVibeTokenUsage{3, 0, 0}));
  EXPECT_FALSE(session->generation_failed);
  // CURRENT names a generation not written yet.
  session = MistralVibeUnifiedStore::Read(Store({{"CURRENT", R"({"generation":"2"})"}}));
  // The read itself succeeds with nothing to show; generation_failed is what tells this store
  // apart from one that is really empty.
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->generation_failed);
}

// Separates two failures: one bad segment costs its own entries, while a journal folder that
// cannot be listed fails the whole read.
TEST_F(MistralVibeUnifiedStoreTest, AnUnreadableSegmentIsSkippedAndAnUnlistableJournalFails) {
  // A recovery segment that cannot be read (here a folder) adds nothing;
  // the generation still holds.
  const std::string a = VibeMessage("a", "A");
  // Writing journal/d.jsonl/inner makes d.jsonl a folder, so the path in the manifest exists but
  // cannot be read as a file. Entry b inside it must not appear.
  const std::string generation =
      Store({{"CURRENT", R"({"generation":"1"})"},
             {"generations/1/manifest.json",
              R"({"projection_state":{"path":"s.json"},"recovery_journal_segment":{"path":"journal/d.jsonl"}})"},
             {"generations/1/s.json", R"({"snapshot":{"history":{"entries":[)" + a + "]}}}"},
             {"journal/d.jsonl/inner", VibeDelta(VibeAppend(VibeMessage("b", "B")))}});
  auto session = MistralVibeUnifiedStore::Read(generation);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->lines, std::vector<std::string>{a});
  EXPECT_FALSE(session->generation_failed);

  // Skipping leaves the test at this point, so the checks above have already run for root as well.
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind root";
  const std::string dir = Store({{"journal/1.jsonl", VibeDelta(VibeAppend(VibeMessage("a", "A")))},
                                 {"journal/2.jsonl", VibeDelta(VibeAppend(VibeMessage("b", "B")))}});
  ::chmod((dir + "/journal/1.jsonl").c_str(), 0);
  session = MistralVibeUnifiedStore::Read(dir);
  ASSERT_TRUE(session);
  // Segment 1 has mode 0 and is passed over, and segment 2 is still applied after it.
  EXPECT_EQ(session->lines, std::vector<std::string>{VibeMessage("b", "B")});
  ::chmod((dir + "/journal").c_str(), 0);
  // With mode 0 on the folder its names cannot be listed, and an error is returned in place of an
  // empty history. The mode is put back afterwards because the folder's contents could not be
  // deleted without it.
  EXPECT_FALSE(MistralVibeUnifiedStore::Read(dir));
  ::chmod((dir + "/journal").c_str(), 0700);
}

// Simulates reading a segment while it is still being written: whatever the length on disk, the
// read must succeed.
TEST_F(MistralVibeUnifiedStoreTest, EveryCutOfAJournalSegmentReadsCleanly) {
  const std::string segment =
      VibeDelta(VibeAppend(VibeMessage("a", "A"))) +
      VibeDelta(R"({"op":"set_envelope","state":{"session":{"tokenUsage":{"inputTokens":4}}}})") +
      VibeDelta(R"({"op":"replace_entry","id":"a","entry":)" + VibeMessage("a", "A2") + "}");
  const std::string dir = Store({{"journal/1.jsonl", ""}});
  // The bound is inclusive, so the runs go from an empty file to the whole segment.
  for (size_t cut = 0; cut <= segment.size(); ++cut) {
    std::ofstream(dir + "/journal/1.jsonl", std::ios::trunc) << segment.substr(0, cut);
    auto session = MistralVibeUnifiedStore::Read(dir);
    ASSERT_TRUE(session) << cut;
    // The segment appends one entry and later replaces it, so a cut can give no line or one, but
    // never two. A second line would mean the replacement was added as a new entry.
    EXPECT_LE(session->lines.size(), 1u) << cut;
  }
}

TEST(MistralVibeJournalOrderTest, NumbersFirstThenTheRestInNameOrder) {
  // Names that are whole numbers come first by value: -1, then +2 and 02 (both 2), 3 with its
  // spaces ignored, and 10. The number 2.5 is not whole and the twenty nines do not fit in 64
  // bits, so both are sorted as plain names, ahead of a and notes.
  EXPECT_EQ(MistralVibeUnifiedStore::OrderSegments({"notes.jsonl", "10.jsonl", " 3 .jsonl", "-1.jsonl", "+2.jsonl",
                                                    "2.5.jsonl", "99999999999999999999.jsonl", "a.jsonl", "02.jsonl"}),
            (std::vector<std::string>{"-1.jsonl", "+2.jsonl", "02.jsonl", " 3 .jsonl", "10.jsonl", "2.5.jsonl",
                                      "99999999999999999999.jsonl", "a.jsonl", "notes.jsonl"}));
}

}  // namespace
}  // namespace drav
