/*
 * Runs the live transcript against a vendor store built in a scratch directory: journal segments,
 * a CURRENT file, generations and chunks. Follow ties a store to a live file and writes a
 * ".source" file beside it; later Refresh calls find the store through that file and append the
 * entries that are new and complete. The live file only grows, so an entry already written stays
 * as it is. The signature map passed to Refresh is the state between calls: it lets an unchanged
 * store be passed over, and must stay empty after an incomplete read. Tests therefore append to
 * the store, refresh, and compare the live file's bytes.
 */
#include "transcripts/mistral_vibe/mistral_vibe_live_transcript.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_run.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

// The text is compared byte for byte with lines of the live file, which holds an entry as the
// journal wrote it, so the spacing and the order of members matter.
std::string VibeLiveEntry(const std::string& id, const std::string& role, const std::string& status = "completed") {
  return R"({"id":")" + id + R"(","type":"message","role":")" + role + R"(","content":"t )" + id +
         R"(","generationStatus":")" + status + "\"}";
}

// One whole journal line with its newline; several operations are passed as one string with commas
// between them.
std::string VibeLiveDelta(const std::string& ops) {
  return R"({"type":"projection_delta","payload":{"delta":[)" + ops + "]}}\n";
}

std::string VibeLiveAppend(const std::string& entry) { return R"({"op":"append_entry","entry":)" + entry + "}"; }

// Token counts are the session's running totals, not those of one message.
std::string VibeLiveUsage(int input, int output) {
  return R"({"op":"set_envelope","state":{"session":{"tokenUsage":{"inputTokens":)" + std::to_string(input) +
         R"(,"outputTokens":)" + std::to_string(output) + R"(,"cachedInputTokens":0}}}})";
}

// A file that is not there reads as an empty text, just like an empty file.
std::string VibeFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class MistralVibeLiveTranscriptTest : public testing_support::ScratchDirTest {
 protected:
  // The base class's set-up runs first, because the paths below are built on root_.
  void SetUp() override {
    ScratchDirTest::SetUp();
    config_ = ConfigRoot((root_ / "config").string());
    store_ = (root_ / "vibe/logs/session/unified/sess-1").string();
    std::filesystem::create_directories(store_ + "/journal");
    // PathFor gives no value for an id it refuses, so taking the value unchecked relies on
    // "sess-1" being a plain one.
    live_ = *MistralVibeLiveTranscript::PathFor(config_, "sess-1");
  }
  // Another process appends to the store's journal, as the vendor does.
  void VendorAppends(const std::string& segment, const std::string& text) {
    // The text and the path reach the shell as $1 and $2, so it never parses them, and printf '%s'
    // leaves backslashes alone. The second "sh" only fills $0. The append creates a segment that
    // does not exist yet.
    const auto result = testing_support::RunChild(
        {"/bin/sh", "-c", "printf '%s' \"$1\" >> \"$2\"", "sh", text, store_ + "/journal/" + segment});
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  }
  // A last line without a newline is counted as a line too, which the torn-line test relies on.
  std::vector<std::string> LiveLines() {
    std::vector<std::string> lines;
    std::istringstream in(VibeFileText(live_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  ConfigRoot config_{""};
  std::string store_;
  std::string live_;
  // Handed to each Refresh of a test, so that one call can tell whether the store has changed
  // since the one before.
  MistralVibeSignatures signatures_;
};

TEST_F(MistralVibeLiveTranscriptTest, PathsAreOnlyForPlainSessionIds) {
  EXPECT_EQ(MistralVibeLiveTranscript::PathFor(config_, "abc"), config_.Path({"mistral-vibe", "abc.jsonl"}));
  // The last id needs its length spelled out: read as a C string it would end at the null byte and
  // become "a", which is a plain id.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("../x"),
        std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_EQ(MistralVibeLiveTranscript::PathFor(config_, bad), std::nullopt) << bad;
  }
}

TEST_F(MistralVibeLiveTranscriptTest, TheSignatureCountsTheJournalSegmentsAndCurrentAlone) {
  // stat follows links, so a link gives the time of the file it names. Seconds are widened to 64
  // bits before the multiplication, which a narrower type could not hold.
  auto nanos = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  };
  // Neither a journal nor CURRENT yet, then a store that is not there.
  EXPECT_EQ(*MistralVibeLiveTranscript::StoreSignature(store_), MistralVibeStoreSignature{});
  // A store that is missing gives the same empty signature as one that holds nothing, not an
  // error.
  EXPECT_EQ(*MistralVibeLiveTranscript::StoreSignature((root_ / "missing").string()), MistralVibeStoreSignature{});

  // Two segments, a link to a third file, CURRENT; and what is left out: a
  // file of another kind, a directory named like a segment, a dangling link.
  std::ofstream(store_ + "/journal/1.jsonl") << "12345";
  std::ofstream(store_ + "/journal/2.jsonl") << "1234567";
  std::ofstream((root_ / "linked").string()) << "12";
  // Counted with its target's 2 bytes, not with the size of the link.
  std::filesystem::create_symlink(root_ / "linked", store_ + "/journal/3.jsonl");
  std::ofstream(store_ + "/journal/notes.txt") << std::string(100, 'n');
  std::filesystem::create_directories(store_ + "/journal/4.jsonl");
  std::filesystem::create_symlink(root_ / "gone", store_ + "/journal/5.jsonl");
  std::ofstream(store_ + "/CURRENT") << "{}\n";
  // The newest time is taken over just those files whose sizes are counted.
  const int64_t latest = std::max({nanos(store_ + "/journal/1.jsonl"), nanos(store_ + "/journal/2.jsonl"),
                                   nanos((root_ / "linked").string()), nanos(store_ + "/CURRENT")});
  // The bytes are 5 + 7 + 2 for the segments and 3 for CURRENT, 17 in all; the 100 bytes of
  // notes.txt would show at once.
  EXPECT_EQ(*MistralVibeLiveTranscript::StoreSignature(store_), (MistralVibeStoreSignature{5 + 7 + 2 + 3, latest}));
}

TEST_F(MistralVibeLiveTranscriptTest, EachCompletedEntryIsAppendedOnceAndTheNewestAssistantMessageStamped) {
  VendorAppends("1.jsonl", VibeLiveDelta(VibeLiveAppend(VibeLiveEntry("u1", "user")) + "," +
                                         VibeLiveAppend(VibeLiveEntry("a1", "assistant", "streaming"))));
  // Follow also does a first sync, so "u1" is written at once, while "a1" is still streaming and
  // has to wait.
  auto session = MistralVibeLiveTranscript::Follow(store_, live_, "devstral");
  ASSERT_TRUE(session) << session.error().message;
  // The source file holds the store's path on the first line and the model on the second; Refresh
  // has nothing else to go by.
  EXPECT_EQ(VibeFileText(live_ + ".source"), store_ + "\ndevstral\n");
  EXPECT_EQ(MistralVibeLiveTranscript::SourceOf(live_), (MistralVibeSource{store_, "devstral"}));
  EXPECT_EQ(LiveLines(), std::vector<std::string>{VibeLiveEntry("u1", "user")});
  struct stat info {};
  ASSERT_EQ(::stat(live_.c_str(), &info), 0);
  // The transcript holds a person's conversation: only the owner may read the file or enter its
  // directory.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(live_).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The message completes, usage grows, and a second entry repeats an id.
  VendorAppends("1.jsonl",
                VibeLiveDelta(R"({"op":"replace_entry","id":"a1","entry":)" + VibeLiveEntry("a1", "assistant") + "}," +
                              VibeLiveUsage(100, 20) + "," + VibeLiveAppend(VibeLiveEntry("u1", "user"))));
  auto subagents = MistralVibeLiveTranscript::Refresh(live_, signatures_);
  ASSERT_TRUE(subagents) << subagents.error().message;
  // No usage was reported before, so the message's share equals the running total: 100 - 0 input
  // and 20 - 0 output. The repeated "u1" adds no line.
  const std::string stamped =
      R"({"id":"a1","type":"message","role":"assistant","content":"t a1","generationStatus":"completed","dravUsage":{"inputTokens":100,"outputTokens":20,"cachedInputTokens":0,"model":"devstral","cumulative":{"inputTokens":100,"outputTokens":20,"cachedInputTokens":0}}})";
  EXPECT_EQ(LiveLines(), (std::vector<std::string>{VibeLiveEntry("u1", "user"), stamped}));

  // Unchanged store: the file is not touched.
  ASSERT_EQ(::stat(live_.c_str(), &info), 0);
  // Size and time are both compared, as a rewrite with the same bytes would leave the size alone
  // and change only the time.
  const auto size_before = info.st_size;
  const auto mtime_before = info.st_mtim;
  EXPECT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_)->empty());
  ASSERT_EQ(::stat(live_.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, size_before);
  EXPECT_EQ(info.st_mtim.tv_nsec, mtime_before.tv_nsec);
  EXPECT_EQ(info.st_mtim.tv_sec, mtime_before.tv_sec);

  // A rewrite of a written entry changes nothing; the growth waits for the
  // next new assistant message and is not reported twice.
  VendorAppends(
      "1.jsonl",
      VibeLiveDelta(
          R"({"op":"replace_entry","id":"u1","entry":{"id":"u1","type":"message","role":"user","content":"edited"}},)" +
          VibeLiveUsage(150, 30)));
  // The totals are now 150 and 30, but no new assistant message is there to carry them.
  ASSERT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_));
  EXPECT_EQ(LiveLines().size(), 2u);
  // A new segment carries on from the one before it.
  VendorAppends("2.jsonl", VibeLiveDelta(VibeLiveAppend(VibeLiveEntry("a2", "assistant"))));
  ASSERT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_));
  const auto lines = LiveLines();
  ASSERT_EQ(lines.size(), 3u);
  // The message gets only the growth since "a1" was stamped, 150 - 100 = 50 input and 30 - 20 = 10
  // output, while "cumulative" holds the full totals. Adding up the shares of both messages gives
  // 150 and 30 again.
  EXPECT_TRUE(lines[2].ends_with(
      R"(,"dravUsage":{"inputTokens":50,"outputTokens":10,"cachedInputTokens":0,"model":"devstral","cumulative":{"inputTokens":150,"outputTokens":30,"cachedInputTokens":0}}})"))
      << lines[2];
}

TEST_F(MistralVibeLiveTranscriptTest, ATornLastLineIsEndedBeforeTheNextEntry) {
  std::filesystem::create_directories(std::filesystem::path(live_).parent_path());
  // One whole line, then the start of another without a newline, as a writer that stopped halfway
  // would leave it.
  std::ofstream(live_) << VibeLiveEntry("u0", "user") << "\n{\"id\":\"torn";
  VendorAppends("1.jsonl", VibeLiveDelta(VibeLiveAppend(VibeLiveEntry("u1", "user"))));
  ASSERT_TRUE(MistralVibeLiveTranscript::Follow(store_, live_, std::nullopt));
  // Without a model the second line is still written, but empty.
  EXPECT_EQ(VibeFileText(live_ + ".source"), store_ + "\n\n");
  // The torn text stays and is closed by a newline. Without that newline "u1" would run on from
  // it, and neither would be a readable line.
  EXPECT_EQ(LiveLines(),
            (std::vector<std::string>{VibeLiveEntry("u0", "user"), "{\"id\":\"torn", VibeLiveEntry("u1", "user")}));
}

TEST_F(MistralVibeLiveTranscriptTest, AHalfWrittenGenerationIsReadAgainAtTheNextRefresh) {
  VendorAppends("1.jsonl", VibeLiveDelta(VibeLiveAppend(VibeLiveEntry("u1", "user"))));
  ASSERT_TRUE(MistralVibeLiveTranscript::Follow(store_, live_, std::nullopt));
  // The vendor flips CURRENT to a generation whose chunk is not there yet:
  // the fold falls back to the journal alone.
  std::filesystem::create_directories(store_ + "/generations/2");
  // The manifest names a chunk and a recovery segment, and neither is there yet.
  std::ofstream(store_ + "/generations/2/manifest.json")
      << R"({"projection_state":{"path":"s.json","chunks":["c1"]},"recovery_journal_segment":{"path":"journal/3.jsonl"}})";
  // The segment name climbs out of journal/, so this writes the store's CURRENT file.
  VendorAppends("../CURRENT", R"({"generation":"2"})");
  ASSERT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_));
  EXPECT_EQ(LiveLines().size(), 1u);
  // The refresh succeeds but stores no signature. With one, the next call would find the journal
  // and CURRENT unchanged and pass over the store, and the chunk would not be seen.
  EXPECT_TRUE(signatures_.empty());
  // The chunk lands without touching the journal or CURRENT: only a store
  // read that was not signed sees it.
  std::filesystem::create_directories(store_ + "/chunks");
  // The chunk repeats "u1", which the live file already has, so only "a9" is added.
  std::ofstream(store_ + "/chunks/c1.json")
      << "[" << VibeLiveEntry("u1", "user") << "," << VibeLiveEntry("a9", "assistant") << "]";
  ASSERT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_));
  EXPECT_EQ(LiveLines(), (std::vector<std::string>{VibeLiveEntry("u1", "user"), VibeLiveEntry("a9", "assistant")}));
  // This read was complete, so now the store is signed.
  EXPECT_EQ(signatures_.size(), 1u);
}

TEST_F(MistralVibeLiveTranscriptTest, ASettledStoreKeepsItsLookupsAndEachChangeIsStillSeen) {
  VendorAppends("1.jsonl", VibeLiveDelta(VibeLiveAppend(VibeLiveEntry("u1", "user"))));
  ASSERT_TRUE(MistralVibeLiveTranscript::Follow(store_, live_, std::nullopt));
  // Written long enough ago that their facts tell every later change.
  const auto settle = [](const std::string& path) {
    // A file changed only a moment ago could change again within one step of the file system's
    // clock and still show the same time. An hour's distance rules that out.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  };
  // The segments themselves are left alone. A directory's time changes when a file is added to it,
  // not when a file in it grows.
  const auto settle_all = [&] {
    settle(store_ + "/journal");
    settle(live_ + ".source");
  };
  settle_all();
  ASSERT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_));
  // Both lookups are kept only because the source file and the journal directory were settled
  // before this refresh.
  ASSERT_TRUE(signatures_.at(live_).source_facts);
  ASSERT_TRUE(signatures_.at(live_).journal_facts);

  // A segment grows, a segment is added, the source names another store.
  VendorAppends("1.jsonl", VibeLiveDelta(VibeLiveAppend(VibeLiveEntry("u2", "user"))));
  // The growth leaves the journal directory's time as it was, so it has to be noticed from the
  // segment itself, with the lookups still in use.
  ASSERT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_));
  EXPECT_EQ(LiveLines().size(), 2u);
  VendorAppends("2.jsonl", VibeLiveDelta(VibeLiveAppend(VibeLiveEntry("u3", "user"))));
  // This time the directory has changed, and the kept list of segments must give way to a new one.
  ASSERT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_));
  EXPECT_EQ(LiveLines().size(), 3u);
  // Settled again, so that the change of source below is tried against kept lookups and not fresh
  // ones.
  settle_all();
  ASSERT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_));
  const std::string other = (root_ / "vibe/logs/session/unified/sess-2").string();
  std::filesystem::create_directories(other + "/journal");
  std::ofstream(other + "/journal/1.jsonl") << VibeLiveDelta(VibeLiveAppend(VibeLiveEntry("o1", "user")));
  // Only the store is named here; the model line may be missing.
  std::ofstream(live_ + ".source", std::ios::trunc) << other << "\n";
  ASSERT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_));
  // The live file is not begun again for the new store: the first store's entries stay and "o1"
  // comes after them.
  EXPECT_EQ(LiveLines(), (std::vector<std::string>{VibeLiveEntry("u1", "user"), VibeLiveEntry("u2", "user"),
                                                   VibeLiveEntry("u3", "user"), VibeLiveEntry("o1", "user")}));
}

TEST_F(MistralVibeLiveTranscriptTest, SourcesAndLinksThatNameNothingRefreshNothing) {
  // There is no source file yet, and that counts as nothing to do, not as an error.
  EXPECT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_)->empty());
  std::filesystem::create_directories(std::filesystem::path(live_).parent_path());
  std::ofstream(live_ + ".source") << "\nmodel\n";
  // An empty first line names no store, even with a model on the second.
  EXPECT_EQ(MistralVibeLiveTranscript::SourceOf(live_), std::nullopt);
  std::ofstream(live_ + ".source", std::ios::trunc) << (root_ / "missing").string() << "\n";
  EXPECT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_)->empty());
  // A store path that names a plain file: its "journal" is no directory to
  // list, and nothing is synced or signed.
  const std::string plain = (root_ / "plain").string();
  std::ofstream(plain) << "{}";
  std::ofstream(live_ + ".source", std::ios::trunc) << plain << "\n";
  EXPECT_TRUE(MistralVibeLiveTranscript::Refresh(live_, signatures_)->empty());
  EXPECT_TRUE(signatures_.empty());
  // A refresh that finds nothing does not create the live file; the link planted below also needs
  // the path to be free.
  EXPECT_FALSE(std::filesystem::exists(live_));

  // A link planted at the live path is neither read nor written through.
  const std::string elsewhere = (root_ / "elsewhere.jsonl").string();
  // Writes nothing, but opening the stream creates the file the link will point to.
  std::ofstream(elsewhere) << "";
  std::filesystem::create_symlink(elsewhere, live_);
  // The store now has an entry to write, so Sync cannot fail merely for want of work.
  VendorAppends("1.jsonl", VibeLiveDelta(VibeLiveAppend(VibeLiveEntry("u1", "user"))));
  EXPECT_FALSE(MistralVibeLiveTranscript::Sync(store_, live_, std::nullopt));
  // An empty target shows that the entry was not written through the link before Sync failed.
  EXPECT_EQ(VibeFileText(elsewhere), "");
}

}  // namespace
}  // namespace drav
