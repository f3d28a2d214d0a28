/*
 * Tests the files that hold one reading per account, next to the registry. Recording looks up the
 * account in the registry, takes a lock, hands the current reading to an update callback and
 * writes what it returns. The tests follow that path through its refusals, then check which file
 * texts can be parsed and which directory entries are listed. Because recording depends on a
 * registered account, most tests write a registry first.
 */
#include "core/accounts/reading_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/accounts/account_store.h"
#include "core/config/config_file_lock.h"
#include "tests/support/flock_holder.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class ReadingStoreTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_.emplace((root_ / "config" / "accounts").string(), SystemAtomicWriteCalls());
  }
  // Writes the registry text directly so that a test can choose the generation. The id is inserted
  // without JSON escaping, so it must not contain quotes or backslashes.
  void Register(const std::string& id, int64_t generation) const {
    fs::create_directories(store_->Directory());
    std::ofstream(store_->RegistryPath(), std::ios::trunc)
        << R"({"version":1,"revision":1,"accounts":[{"id":")" << id << R"(","vendor":"Codex","directory":")"
        << (root_ / "codex").string() << R"(","label":"w","generation":)" << generation << "}]}";
  }
  std::string ReadingText(const std::string& id) const {
    std::ifstream in(store_->Directory() + "/readings/" + id + ".json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The returned callback outlives this call, so it captures the plan by value.
  static ReadingStore::Update Plan(std::string plan) {
    return [plan](const ReadingFile& current, const VendorAccount&) -> std::optional<ReadingFile> {
      ReadingFile next = current;
      next.reading.plan = plan;
      return next;
    };
  }

  std::optional<AccountStore> store_;
};

TEST_F(ReadingStoreTest, AnEmptyReadingIsWrittenCompactWithEveryNull) {
  Register("work", 2);
  // Returning the current reading unchanged still writes the file, unlike returning nothing. With
  // no file yet, current is an empty reading that takes its generation, 2, from the registry.
  ASSERT_TRUE(store_->Readings().TryRecord("work", [](const ReadingFile& current, const VendorAccount&) {
    return std::optional<ReadingFile>(current);
  }));
  EXPECT_EQ(ReadingText("work"),
            R"({"reading":{"generation":2,"windows":[],"plan":null,"credits":null,"blocked":null,)"
            R"("metadata_at":null},"sessions":[],"refresh_origins":null})");
  struct stat st {};
  ASSERT_EQ(::stat((store_->Directory() + "/readings").c_str(), &st), 0);
  // Masking with 0777 drops the file type bits that st_mode also carries. The directory must be
  // 0700 and the file 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((store_->Directory() + "/readings/work.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReadingStoreTest, UsableFilesAndTheirShapes) {
  // Has no metadata_at and is still accepted, so that member may be absent.
  const std::string reading = R"("reading":{"generation":1,"windows":[],"plan":null,"credits":null,"blocked":null})";
  struct Case {
    const char* name;
    std::string text;
    bool usable;
  };
  // Sessions, windows and a marker's constraints must be present as lists, and null is refused
  // just like absence. Limit ids differ by place: a window needs one, but a constraint may have
  // null, because a signal need not name a limit. Unknown members are ignored at every level tried
  // here.
  const Case cases[] = {
      {"complete without refresh origins", "{" + reading + R"(,"sessions":[]})", true},
      {"no sessions", "{" + reading + "}", false},
      {"null sessions", "{" + reading + R"(,"sessions":null})", false},
      {"a session without an id", "{" + reading + R"(,"sessions":[{"session_id":null}]})", false},
      {"no reading", R"({"sessions":[]})", false},
      {"a window without a limit id",
       R"({"reading":{"generation":1,"windows":[{"limit_id":null,"window_minutes":5,"used_percent":1}]},"sessions":[]})",
       false},
      {"a window whose limit id is absent",
       R"({"reading":{"generation":1,"windows":[{"window_minutes":5,"used_percent":1}]},"sessions":[]})", false},
      {"a session whose id is absent", "{" + reading + R"(,"sessions":[{"api_duration_ms":3}]})", false},
      {"no windows", R"({"reading":{"generation":1},"sessions":[]})", false},
      {"a null window", R"({"reading":{"generation":1,"windows":[null]},"sessions":[]})", false},
      {"null constraints", R"({"reading":{"generation":1,"windows":[],"blocked":{"constraints":null}},"sessions":[]})",
       false},
      {"a marker without constraints", R"({"reading":{"generation":1,"windows":[],"blocked":{}},"sessions":[]})",
       false},
      {"a null constraint", R"({"reading":{"generation":1,"windows":[],"blocked":{"constraints":[null]}},"sessions":[]})",
       false},
      {"a constraint without a limit id",
       R"({"reading":{"generation":1,"windows":[],"blocked":{"constraints":[{"limit_id":null,"signaled_at":)"
       R"("2026-01-01T00:00:00+00:00"}]}},"sessions":[]})",
       true},
      {"unknown members anywhere", R"({"x":1,"reading":{"generation":1,"windows":[],"y":[1]},"sessions":[]})", true},
      {"null", "null", false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadingStore::Parse(c.text).has_value(), c.usable);
  }
  // Every prefix of a full file loads or is refused, never more.
  const std::string full =
      R"({"reading":{"generation":3,"windows":[{"limit_id":"codex","window_minutes":300,"used_percent":25.5,)"
      R"("resets_at":"2026-01-01T05:00:00+02:00","confirmed_at":null}],"plan":"pro","credits":{"has_credits":true,)"
      R"("unlimited":false,"balance":"5"},"blocked":{"blocked_at":"2026-01-01T00:00:00+00:00","cleared_at":null,)"
      R"("constraints":[{"limit_id":null,"window_minutes":null,"resets_at":null,"signaled_at":)"
      R"("2026-01-01T00:00:00+00:00"}]},"metadata_at":null},"sessions":[{"session_id":"s","api_duration_ms":7}],)"
      R"("refresh_origins":["2026-01-01T00:00:00+00:00"]})";
  ASSERT_TRUE(ReadingStore::Parse(full).has_value());
  // The results are discarded on purpose: the loop checks that cut-off text at any byte is handled
  // without a crash or an escaping exception.
  for (size_t n = 0; n < full.size(); ++n) (void)ReadingStore::Parse(full.substr(0, n));
  // The round trip is exact to the byte, so the +02:00 offset, the share 25.5 and the explicit
  // nulls must all survive parsing.
  EXPECT_EQ(ReadingStore::Serialize(*ReadingStore::Parse(full)).value(), full);
}

TEST_F(ReadingStoreTest, RecordingNeedsASafeIdARegisteredAccountAndTheLock) {
  // Taken before any registry exists and used throughout. Accounts registered later are still
  // found, so the registry is read at the time of each recording.
  const ReadingStore readings = store_->Readings();
  // These ids would name the directory itself, leave it, or be cut short as a file name. The
  // explicit length 3 is needed because a string built from the bare literal would end at the NUL
  // and become plain "a".
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(readings.TryRecord(id, Plan("x"))) << id;
    EXPECT_FALSE(readings.PathFor(id).has_value());
  }
  // Refused ids leave no trace: not even the readings directory is created.
  EXPECT_FALSE(fs::exists(readings.Directory()));
  EXPECT_FALSE(readings.TryRecord("work", Plan("x")));  // no registry
  Register("work", 4);
  EXPECT_FALSE(readings.TryRecord("other", Plan("x")));
  // An update that returns nothing makes TryRecord report false, and no file appears.
  EXPECT_FALSE(readings.TryRecord("work", [](const ReadingFile&, const VendorAccount&) {
    return std::optional<ReadingFile>();
  }));
  EXPECT_FALSE(fs::exists(readings.Directory() + "/work.json"));

  // A reading of an earlier login reads as the empty one of the current.
  fs::create_directories(readings.Directory());
  // Generation 3 against the registered 4 marks this reading as out of date.
  std::ofstream(readings.Directory() + "/work.json")
      << R"({"reading":{"generation":3,"windows":[],"plan":"old"},"sessions":[{"session_id":"s"}]})";
  ReadingFile seen;
  ASSERT_TRUE(readings.TryRecord("work", [&](const ReadingFile& current, const VendorAccount&) {
    seen = current;
    return std::optional<ReadingFile>(current);
  }));
  // Both the old plan and the old session are gone, so sessions do not carry over to a new
  // generation either.
  EXPECT_EQ(seen, ReadingFile::Empty(4));

  // Another process holds the readings lock: the recording gives up.
  {
    // The braces end the holder's life and with it the lock, which lets the same call succeed
    // right after the block.
    testing_support::FlockHolder holder(store_->LockDirectory() + "/" +
                                        ConfigFileLock::LockName(readings.LockPath()));
    EXPECT_FALSE(readings.TryRecord("work", Plan("busy")));
  }
  EXPECT_TRUE(readings.TryRecord("work", Plan("free")));
  // The plan is "free" and not "busy", so the attempt that gave up left nothing behind.
  EXPECT_EQ(readings.LoadAll().at("work").reading.plan, "free");
}

TEST_F(ReadingStoreTest, LoadAllAndStatListUsableFilesByName) {
  const ReadingStore readings = store_->Readings();
  // A missing directory counts as an empty one for both calls.
  EXPECT_TRUE(readings.LoadAll().empty());
  EXPECT_TRUE(readings.Stat().empty());
  fs::create_directories(readings.Directory());
  const std::string usable = R"({"reading":{"generation":0,"windows":[]},"sessions":[]})";
  std::ofstream(readings.Directory() + "/a.json") << usable;
  // Cut-off JSON separates the two listings: LoadAll skips this file, but Stat still lists it
  // because it does not judge the contents.
  std::ofstream(readings.Directory() + "/b.json") << "{";
  std::ofstream(readings.Directory() + "/c.txt") << usable;
  // Only the last extension is removed, so this file belongs to the account "x.y".
  std::ofstream(readings.Directory() + "/x.y.json") << usable;
  // A dot file named ".json" has no extension; a directory is no file.
  std::ofstream(readings.Directory() + "/.json") << usable;
  fs::create_directories(readings.Directory() + "/d.json");
  const auto all = readings.LoadAll();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.contains("a") && all.contains("x.y"));
  const std::vector<ReadingStat> before = readings.Stat();
  // Files a, b and x.y are listed, sorted by id. The .txt file, the dot file and the directory are
  // not.
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0].account_id, "a");
  EXPECT_EQ(before[1].account_id, "b");
  EXPECT_EQ(before[2].account_id, "x.y");
  // A same-length replacement is still seen.
  Register("a", 0);
  ASSERT_TRUE(readings.WriteFile("a", *ReadingStore::Parse(usable)));
  EXPECT_NE(readings.Stat()[0], before[0]);
}

}  // namespace
}  // namespace drav
