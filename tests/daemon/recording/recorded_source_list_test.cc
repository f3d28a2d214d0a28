#include "daemon/recording/recorded_source_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

RecordedSource Hosted(std::string session, std::string path = "/t/a.jsonl") {
  return RecordedSource{.agent_id = "agent-1",
                        .session_id = std::move(session),
                        .subagent_id = std::nullopt,
                        .transcript_path = std::move(path),
                        .vendor = "claude",
                        .cwd = std::nullopt,
                        .process = std::nullopt,
                        .skip_title = false,
                        .drained = false};
}

RecordedSource Terminal(std::string session) {
  RecordedSource source = Hosted(std::move(session));
  source.agent_id.clear();
  source.subagent_id = "sub-2";
  source.cwd = "/work";
  source.process = ProcessIncarnation{12, "abc"};
  source.skip_title = true;
  source.drained = true;
  return source;
}

using testing_support::ReadText;

class RecordedSourceListTest : public testing_support::ScratchDirTest {
 protected:
  RecordedSourceList Make() {
    return RecordedSourceList((root_ / "state").string(), clock_, LoggerFactory::Instance().CreateLogger("test"));
  }
  fs::path File() const { return root_ / "state" / "recording-sources.json"; }
  void WriteFile(const std::string& text) {
    fs::create_directories(root_ / "state");
    std::ofstream(File()) << text;
  }

  testing_support::ManualClock clock_;
};

TEST_F(RecordedSourceListTest, EntriesAreWrittenWithEveryMemberOwnerOnlyAndReadBack) {
  {
    RecordedSourceList list = Make();
    ASSERT_TRUE(list.TryAdd(Hosted("s1")));
    ASSERT_TRUE(list.TryAdd(Terminal("s2")));
  }
  const std::string text = ReadText(File());
  EXPECT_NE(text.find(R"({"agent_id":"agent-1","session_id":"s1","subagent_id":null,"transcript_path":"/t/a.jsonl",)"
                      R"("vendor":"claude","cwd":null,"skip_title":false,"drained":false,"process":null})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"agent_id":null,"session_id":"s2","subagent_id":"sub-2","transcript_path":"/t/a.jsonl",)"
                      R"("vendor":"claude","cwd":"/work","skip_title":true,"drained":true,)"
                      R"("process":{"pid":12,"start_token":"abc"}})"),
            std::string::npos)
      << text;
  struct stat info {};
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  RecordedSourceList again = Make();
  EXPECT_EQ(again.Load(), (std::vector<RecordedSource>{Hosted("s1"), Terminal("s2")}));
  again.Remove("s1");
  again.Remove("s2-sub-2");
  EXPECT_EQ(ReadText(File()), "[]");
}

TEST_F(RecordedSourceListTest, OnlyWholeEntriesAreReadAndALaterDuplicateWins) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keys;  // each key followed by the entry's cwd
  };
  const std::string hosted = R"({"agent_id":"a","session_id":"s","transcript_path":"/p","vendor":"claude")";
  const std::vector<Case> cases = {
      {"null list", "null", {}},
      {"empty list", "[]", {}},
      {"later duplicate", "[" + hosted + R"(,"cwd":"/one"},)" + hosted + R"(,"cwd":"/two"}])", {"s/two"}},
      {"terminal without writer", R"([{"agent_id":null,"session_id":"t","transcript_path":"/p","vendor":"v",)"
                                  R"("process":null}])",
       {}},
      {"terminal without token", R"([{"session_id":"t","transcript_path":"/p","vendor":"v","process":{"pid":12}}])",
       {}},
      {"terminal", R"([{"agent_id":null,"session_id":"t","transcript_path":"/p","vendor":"v",)"
                   R"("process":{"pid":12,"start_token":"abc"}}])",
       {"t"}},
      {"no vendor", R"([{"agent_id":"a","session_id":"s","transcript_path":"/p"}])", {}},
      {"unknown members", "[" + hosted + R"(,"extra":{"x":[1,2]},"more":3}])", {"s"}},
      {"subagent key", "[" + hosted + R"(,"subagent_id":"k"}])", {"s-k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.text);
    std::vector<std::string> keys;
    for (const RecordedSource& source : Make().Load()) keys.push_back(source.Key() + (source.cwd ? *source.cwd : ""));
    EXPECT_EQ(keys, c.keys);
  }
}

// Each prefix of a file either reads or fails cleanly.
TEST_F(RecordedSourceListTest, EveryTruncationReadsOrFailsCleanly) {
  const std::string text = RecordedSourceList::Serialize({Hosted("s1"), Terminal("s2")});
  for (size_t length = 0; length <= text.size(); ++length) {
    (void)RecordedSourceList::Parse(std::string_view(text).substr(0, length));
  }
  EXPECT_EQ(RecordedSourceList::Parse(text)->size(), 2u);
}

TEST_F(RecordedSourceListTest, AFailedWriteRollsBackAndALaterRemovalRepairsTheFile) {
  RecordedSourceList list = Make();
  ASSERT_TRUE(list.TryAdd(Hosted("s1", "/old.jsonl")));
  // A directory in the file's place: the next replacement fails.
  fs::remove(File());
  fs::create_directory(File());
  EXPECT_FALSE(list.TryAdd(Hosted("s1", "/new.jsonl")));
  EXPECT_FALSE(list.TryAdd(Hosted("s3")));
  EXPECT_EQ(list.Load(), (std::vector<RecordedSource>{Hosted("s1", "/old.jsonl")}));

  fs::remove(File());
  list.Remove("absent");
  EXPECT_EQ(RecordedSourceList::Parse(ReadText(File()))->size(), 1u) << "the removal of an absent key wrote again";
}

// The unreadable file of a hard-killed daemon is kept beside the new one;
// the failed reading is not tried again.
TEST_F(RecordedSourceListTest, AnUnreadableFileIsSetAsideBeforeItIsReplaced) {
  WriteFile(R"([{"agent_id":"a","session_id":"s",)");
  testing_support::CapturedLog log;
  RecordedSourceList list = Make();
  EXPECT_TRUE(list.Load().empty());
  EXPECT_TRUE(log.Contains("could not be read; a hard-killed daemon's sources stay unfinished"));
  WriteFile(R"([{"agent_id":"a","session_id":"s","transcript_path":"/p","vendor":"v"}])");
  EXPECT_TRUE(list.Load().empty()) << "read once";
  WriteFile(R"([{"agent_id":"a","session_id":"s",)");

  ASSERT_TRUE(list.TryAdd(Hosted("s1")));
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(root_ / "state")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("recording-sources.json.corrupt-")) aside.push_back(ReadText(entry.path()));
  }
  EXPECT_EQ(aside, (std::vector<std::string>{R"([{"agent_id":"a","session_id":"s",)"}));
  EXPECT_EQ(Make().Load(), (std::vector<RecordedSource>{Hosted("s1")}));
}

}  // namespace
}  // namespace drav
