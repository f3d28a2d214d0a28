#include "recording/input_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/fs/atomic_write.h"
#include "tests/support/build_paths.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const json::Guid kLogDispatch = *json::Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
const InputAttribution kFromServer{kLogDispatch, "a1", false};
const InputAttribution kFromLocal{std::nullopt, std::nullopt, true};

std::string ReadFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InputLogTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)));  // 2026-01-02T03:04:05Z
    logs_ = std::make_unique<InputLogs>(root_.string(), clock_, Logger("InputLog"));
  }
  // The logs write off the loop: close them (their writes done) before the
  // scratch folder goes.
  void TearDown() override {
    logs_.reset();
    ScratchDirTest::TearDown();
  }
  std::unique_ptr<InputLogs> Reopened() { return std::make_unique<InputLogs>(root_.string(), clock_, Logger("InputLog")); }

  testing_support::ManualClock clock_;
  std::unique_ptr<InputLogs> logs_;
};

TEST_F(InputLogTest, RowsMatchTheTypedTextsInOrderAndAnyDoubtSuspends) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;
    // Person rows in transcript order, at lines 1, 2, ...
    std::vector<std::string> rows;
    int stamped;
    std::optional<std::string> suspended;
  };
  const Case cases[] = {
      {"in order", {"first", "second"}, {"first", "second"}, 2, std::nullopt},
      {"reversed", {"first", "second"}, {"second", "first"}, 0, "a person-authored row is not the next message"},
      {"no pending text", {}, {"typed elsewhere"}, 0, "a person-authored row has no message to match"},
      {"trailing CR LF", {"fix it"}, {"fix it\r\n"}, 1, std::nullopt},
      {"pasted escapes are hashed away", {"a\x1b[201~b"}, {"a[201~b"}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    std::shared_ptr<InputLog> log = logs_->Open(c.name);
    for (const std::string& text : c.typed) log->MarkWritten(log->AppendPending(kFromServer, text));
    int stamped = 0;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      int32_t line = static_cast<int32_t>(i + 1);
      std::optional<std::string_view> person;
      if (log->Compares(line)) person = c.rows[i];
      std::optional<LineStamp> stamp = log->Match(line, "{\"row\":" + std::to_string(line) + "}", person);
      if (stamp) {
        ++stamped;
        EXPECT_EQ(*stamp, (LineStamp{line, kLogDispatch, "a1", false})) << c.name;
      }
    }
    EXPECT_EQ(stamped, c.stamped) << c.name;
    EXPECT_EQ(log->SuspendedReason(), c.suspended) << c.name;
    log->Flush();
    EXPECT_EQ(Reopened()->Open(c.name)->SuspendedReason(), c.suspended) << c.name << ": persisted";
  }
}

TEST_F(InputLogTest, ResentRowsKeepTheirStampsAndAcknowledgedRowsAreLeftAlone) {
  std::shared_ptr<InputLog> log = logs_->Open("session-1");
  log->MarkWritten(log->AppendPending(kFromLocal, "one"));
  log->MarkWritten(log->AppendPending(InputAttribution{std::nullopt, "a2", false}, "two"));
  ASSERT_EQ(log->Match(4, "row4", "one"), (LineStamp{4, std::nullopt, std::nullopt, true}));
  EXPECT_EQ(log->Match(5, "row5", "two"), std::nullopt) << "matched, but neither dispatched nor local";
  EXPECT_TRUE(log->Snapshot().entries->empty());

  EXPECT_EQ(log->Match(4, "row4", std::nullopt), (LineStamp{4, std::nullopt, std::nullopt, true}));
  log->Acknowledge(4);
  EXPECT_FALSE(log->Compares(4));
  EXPECT_TRUE(log->Compares(5));
  EXPECT_EQ(log->Match(4, "row4", std::nullopt), std::nullopt) << "acknowledged: no longer re-stamped";
  EXPECT_EQ(log->SuspendedReason(), std::nullopt);

  EXPECT_EQ(log->Match(5, "row5 edited", std::nullopt), std::nullopt);
  EXPECT_EQ(log->SuspendedReason(), "a line already placed came back changed");
}

TEST_F(InputLogTest, AnUnwrittenEntrySuspendsAcrossARestartUntilTheNextProcess) {
  std::shared_ptr<InputLog> log = logs_->Open("s");
  log->MarkWritten(log->AppendPending(kFromServer, "done"));
  ASSERT_TRUE(log->Match(1, "r1", "done"));
  log->AppendPending(kFromServer, "in flight");  // the daemon dies before the write is confirmed
  log->Flush();

  std::unique_ptr<InputLogs> restarted = Reopened();
  std::shared_ptr<InputLog> reloaded = restarted->Find("s");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->SuspendedReason(), "a message may or may not have reached the terminal before a restart");
  EXPECT_FALSE(reloaded->Compares(2));

  reloaded->ResetForNewProcess(7);
  EXPECT_EQ(reloaded->SuspendedReason(), std::nullopt);
  InputLogState state = reloaded->Snapshot();
  EXPECT_TRUE(state.entries->empty());
  ASSERT_EQ(state.matches->size(), 1u) << "earlier matches keep their stamps";
  EXPECT_EQ(state.first_line, 7);
  EXPECT_EQ(state.next_position, 2);
  EXPECT_EQ(reloaded->Match(1, "r1", std::nullopt), (LineStamp{1, kLogDispatch, "a1", false}));
  EXPECT_FALSE(reloaded->Compares(6));
  EXPECT_TRUE(reloaded->Compares(7));
}

TEST_F(InputLogTest, FileNamesModesAndTheWrittenForm) {
  struct NameCase {
    std::string key;
    bool plain;
  };
  for (const NameCase& c : {NameCase{"abc-DEF_09", true}, NameCase{std::string(128, 'k'), true},
                            NameCase{std::string(129, 'k'), false}, NameCase{"a/b", false},
                            NameCase{"a.b", false}, NameCase{"", false}, NameCase{"\xc3\xa9", false}}) {
    std::string name = InputLogs::FileNameFor(c.key);
    if (c.plain) {
      EXPECT_EQ(name, c.key + ".journal");
    } else {
      EXPECT_EQ(name, InputLog::Hash(c.key) + ".journal");
      EXPECT_EQ(name.size(), 64u + 8u);
    }
  }

  std::shared_ptr<InputLog> log = logs_->Open("golden");
  log->MarkWritten(log->AppendPending(kFromServer, "hello\r\n"));
  log->AppendPending(kFromLocal, "second");
  ASSERT_TRUE(log->Match(3, "{\"type\":\"user\"}", "hello"));
  log->Flush();
  fs::path path = logs_->PathFor("golden");
  EXPECT_EQ(logs_->LegacyPathFor("golden"), (root_ / "input-logs" / "golden.json").string());
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "input-logs").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileText(path), ReadFileText(fs::path(DRAV_SOURCE_DIR) / "tests/recording/fixtures/input_log.journal"));
}

TEST_F(InputLogTest, EveryTruncationOfAFormerFormFileLoadsAsAnEmptySuspendedLogThatTheNextWriteRepairs) {
  const std::string whole = ReadFileText(fs::path(DRAV_SOURCE_DIR) / "tests/recording/fixtures/input_log.json");
  const std::string path = logs_->LegacyPathFor("t");
  fs::create_directories(logs_->Directory());
  for (size_t length = 0; length < whole.size(); ++length) {
    ASSERT_TRUE(WriteFileAtomic(path, whole.substr(0, length), AtomicWriteOptions{.sync = false}));
    std::unique_ptr<InputLogs> restarted = Reopened();
    std::shared_ptr<InputLog> loaded = restarted->Open("t");
    ASSERT_EQ(loaded->SuspendedReason(), "its file could not be read") << "length " << length;
    ASSERT_TRUE(loaded->Snapshot().matches->empty()) << "length " << length;
  }
  for (const char* broken : {"null", "{\"entries\":[],\"matches\":null}", "{\"entries\":[null],\"matches\":[]}",
                             "{\"entries\":[],\"matches\":[{\"line\":1,\"line_hash\":null}]}", "{\"matches\":[]}"}) {
    ASSERT_TRUE(WriteFileAtomic(path, broken));
    EXPECT_EQ(Reopened()->Open("t")->SuspendedReason(), "its file could not be read") << broken;
  }
  std::shared_ptr<InputLog> repaired = Reopened()->Open("t");
  repaired->ResetForNewProcess(0);
  repaired->Flush();
  EXPECT_EQ(Reopened()->Open("t")->SuspendedReason(), std::nullopt);
  EXPECT_TRUE(fs::exists(path)) << "an unreadable former-form file is left for a person to look at";
}

// A session's changes, one journal line each. Cut anywhere, the journal
// reloads as the state after the last change whose line is whole (never
// crashing, never losing an earlier line); the next change cuts the torn
// rest away, so what follows it reloads whole too.
TEST_F(InputLogTest, EveryTruncationOfTheJournalKeepsEveryEarlierWholeChange) {
  std::shared_ptr<InputLog> log = logs_->Open("j");
  const std::string path = logs_->PathFor("j");
  std::vector<std::pair<size_t, InputLogState>> steps;  // journal length after a change, the state then
  auto step = [&] {
    log->Flush();
    steps.emplace_back(fs::file_size(path), log->Snapshot());
  };
  const int64_t first = log->AppendPending(kFromServer, "one");
  step();
  log->MarkWritten(first);
  step();
  const int64_t second = log->AppendPending(kFromLocal, "two");
  step();
  log->MarkWritten(second);
  step();
  ASSERT_TRUE(log->Match(1, "row 1", "one"));
  step();
  const int64_t third = log->AppendPending(kFromServer, "three");
  step();
  log->Update(third, nullptr);
  step();
  log->Acknowledge(1);
  step();
  log->Suspend("in doubt");
  step();
  log->ResetForNewProcess(5);
  step();
  const std::string whole = ReadFileText(path);
  ASSERT_EQ(whole.size(), steps.back().first);
  ASSERT_EQ(static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n')), steps.size())
      << "the first change in the state line that begins the journal, then one line a change";
  log.reset();
  logs_.reset();

  for (size_t length = 0; length <= whole.size(); ++length) {
    ASSERT_TRUE(WriteFileAtomic(path, whole.substr(0, length), AtomicWriteOptions{.sync = false}));
    std::unique_ptr<InputLogs> restarted = Reopened();
    std::shared_ptr<InputLog> loaded = restarted->Open("j");
    auto last = std::find_if(steps.rbegin(), steps.rend(), [&](const auto& s) { return s.first <= length; });
    InputLogState state = loaded->Snapshot();
    if (last == steps.rend()) {
      ASSERT_EQ(loaded->SuspendedReason(), "its file could not be read") << "length " << length;
      ASSERT_TRUE(state.entries->empty() && state.matches->empty()) << "length " << length;
    } else {
      InputLogState expected = last->second;
      const bool unwritten = std::any_of(expected.entries->begin(), expected.entries->end(),
                                         [](const auto& entry) { return !entry->written; });
      if (!expected.suspended && unwritten) {
        expected.suspended = "a message may or may not have reached the terminal before a restart";
        expected.suspended_at = state.suspended_at;
      }
      ASSERT_EQ(state, expected) << "length " << length;
    }
    // The repair, at each line's end and one byte into the next line (each
    // costs a synced write).
    if (last == steps.rend() || (length != last->first && length != last->first + 1)) continue;
    loaded->ResetForNewProcess(9);
    InputLogState changed = loaded->Snapshot();
    loaded->Flush();
    ASSERT_EQ(Reopened()->Open("j")->Snapshot(), changed) << "length " << length;
  }
}

// A damaged journal loads up to its damage and says in one line how many
// records and bytes it left out; a whole one says nothing.
TEST_F(InputLogTest, ADamagedJournalReportsTheRecordsAndBytesItDropped) {
  {
    std::shared_ptr<InputLog> log = logs_->Open("d");
    for (const char* text : {"one", "two", "three"}) log->MarkWritten(log->AppendPending(kFromServer, text));
    log->Flush();
  }
  logs_.reset();
  const std::string path = Reopened()->PathFor("d");
  const std::string whole = ReadFileText(path);
  std::vector<std::string> lines;  // each with its line feed
  for (size_t at = 0; at < whole.size();) {
    const size_t end = whole.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(whole.substr(at, end + 1 - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << "the state with the first text, its written line, then two lines a text";
  const std::string head = lines[0] + lines[1] + lines[2];
  std::string tail;
  for (size_t i = 3; i < lines.size(); ++i) tail += lines[i];
  const size_t tail_records = lines.size() - 3;

  struct Case {
    const char* name;
    std::string journal;
    size_t records;
    size_t bytes;
    const char* reason;
  };
  const std::string torn = R"({"op":"pend)";
  const Case cases[] = {
      {"whole", whole, 0, 0, ""},
      {"a torn last line", whole + torn, 1, torn.size(), "its last line is torn"},
      {"a line that does not read", head + "not json\n" + tail, 1 + tail_records, 9 + tail.size(),
       "a line does not read"},
      {"a second state record", head + lines[0] + tail, 1 + tail_records, lines[0].size() + tail.size(),
       "a state record follows the first"},
      {"a change before its entry", head + lines[5] + tail + torn, 2 + tail_records,
       lines[5].size() + tail.size() + torn.size(), "a record does not fit the state before it"},
      {"no state record first", lines[1] + head, 4, lines[1].size() + head.size(),
       "it does not begin with a state record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(path, c.journal, AtomicWriteOptions{.sync = false}));
    testing_support::CapturedLog captured;
    (void)Reopened()->Open("d");
    std::vector<std::string> reports;
    for (const auto& entry : captured.Entries()) {
      if (entry.text.find("dropped") != std::string::npos) reports.push_back(entry.text);
    }
    if (c.records == 0) {
      EXPECT_TRUE(reports.empty()) << reports.front();
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(path), std::string::npos) << reports[0];
    const std::string counts =
        "dropped " + std::to_string(c.records) + " record(s), " + std::to_string(c.bytes) + " byte(s): " + c.reason;
    EXPECT_NE(reports[0].find(counts), std::string::npos) << reports[0];
    // Of a journal that does not begin with its state nothing is used: its
    // bytes are kept aside before anything is written in its place.
    const bool unusable = std::string_view(c.reason) == "it does not begin with a state record";
    EXPECT_EQ(reports[0].find("; set it aside as " + path + ".corrupt-") != std::string::npos, unusable)
        << reports[0];
    EXPECT_EQ(fs::exists(path), !unusable);
  }
  // A directory in the journal's place cannot be read at all: it is set aside
  // too, and the next change writes a journal where it stood.
  fs::remove(path);
  fs::create_directories(path + "/inside");
  testing_support::CapturedLog captured;
  std::unique_ptr<InputLogs> restarted = Reopened();
  std::shared_ptr<InputLog> log = restarted->Open("d");
  EXPECT_EQ(log->SuspendedReason(), "its file could not be read");
  EXPECT_TRUE(captured.Contains("; set it aside as " + path + ".corrupt-"));
  log->ResetForNewProcess(3);
  log->Flush();
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(InputLogTest, AFormerFormFileMovesIntoAJournalOnce) {
  fs::create_directories(logs_->Directory());
  const std::string legacy = logs_->LegacyPathFor("old");
  ASSERT_TRUE(WriteFileAtomic(legacy, ReadFileText(fs::path(DRAV_SOURCE_DIR) / "tests/recording/fixtures/input_log.json")));
  std::shared_ptr<InputLog> log = logs_->Find("old");
  ASSERT_TRUE(log) << "found by its former-form file";
  InputLogState state = log->Snapshot();
  ASSERT_EQ(state.entries->size(), 1u);
  ASSERT_EQ(state.matches->size(), 1u);
  EXPECT_EQ(state.next_position, 2);
  EXPECT_EQ(log->SuspendedReason(), "a message may or may not have reached the terminal before a restart");
  log->Flush();
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(Reopened()->Open("old")->Snapshot(), state);
}

TEST_F(InputLogTest, TheJournalIsRewrittenWholeOnceItOutgrowsItsBound) {
  std::shared_ptr<InputLog> log = logs_->Open("long");
  size_t largest = 0;
  for (int32_t line = 1; line <= 400; ++line) {
    const std::string text = "message " + std::to_string(line);
    log->MarkWritten(log->AppendPending(kFromServer, text));
    ASSERT_TRUE(log->Match(line, "row " + std::to_string(line), text));
    if (line % 2 == 0) log->Acknowledge(line - 1);
    if (line % 50 == 0) {
      log->Flush();
      largest = std::max(largest, static_cast<size_t>(fs::file_size(logs_->PathFor("long"))));
    }
  }
  log->Flush();
  EXPECT_LT(largest, InputLog::kCompactAfterBytes + 4096);
  EXPECT_EQ(Reopened()->Open("long")->Snapshot(), log->Snapshot());
}

TEST_F(InputLogTest, StoredEntriesAndMatchesNeedTheirHashesAndAnUnwrittenEntrySuspends) {
  const std::string entry_written =
      R"({"position":0,"agent_id":"a1","local":false,"text_hash":"ab","written":true,"at":"2026-01-02T03:04:05+00:00"})";
  const std::string entry_unwritten =
      R"({"position":1,"agent_id":"a1","local":false,"text_hash":"cd","written":false,"at":"2026-01-02T03:04:05+00:00"})";
  const std::string entry_unhashed =
      R"({"position":1,"agent_id":"a1","local":false,"written":true,"at":"2026-01-02T03:04:05+00:00"})";
  const std::string match = R"({"line":3,"line_hash":"ef","agent_id":"a1","local":true})";
  const std::string match_unhashed = R"({"line":3,"agent_id":"a1","local":true})";
  auto state = [](const std::string& entries, const std::string& matches) {
    return R"({"first_line":0,"acknowledged_through":-1,"next_position":2,"entries":[)" + entries +
           R"(],"matches":[)" + matches + "]}";
  };
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> suspended;
  };
  const Case cases[] = {
      {"all written", state(entry_written, match), std::nullopt},
      {"an unwritten entry", state(entry_written + "," + entry_unwritten, match),
       "a message may or may not have reached the terminal before a restart"},
      {"an entry without its hash", state(entry_written + "," + entry_unhashed, match), "its file could not be read"},
      {"a match without its hash", state(entry_written, match_unhashed), "its file could not be read"},
  };
  fs::create_directories(logs_->Directory());
  for (const Case& c : cases) {
    fs::remove(logs_->PathFor("stored"));
    ASSERT_TRUE(WriteFileAtomic(logs_->LegacyPathFor("stored"), c.stored));
    std::shared_ptr<InputLog> log = Reopened()->Open("stored");
    EXPECT_EQ(log->SuspendedReason(), c.suspended) << c.name;
  }
}

TEST_F(InputLogTest, AcknowledgingALineDropsTheMatchesUpToItAndKeepsTheRest) {
  std::shared_ptr<InputLog> log = logs_->Open("ack");
  for (int32_t line = 1; line <= 8; ++line) {
    const std::string text = "message " + std::to_string(line);
    log->MarkWritten(log->AppendPending(kFromServer, text));
    ASSERT_TRUE(log->Match(line, "row " + std::to_string(line), text));
  }
  log->Acknowledge(7);
  log->Flush();
  InputLogState state = Reopened()->Open("ack")->Snapshot();
  ASSERT_EQ(state.matches->size(), 1u);
  EXPECT_EQ((*state.matches)[0]->line, 8);
  EXPECT_EQ(state.acknowledged_through, 7);
  log->Acknowledge(5);  // never moves back
  EXPECT_EQ(log->Snapshot().acknowledged_through, 7);
  EXPECT_EQ(log->Match(8, "row 8", std::nullopt), (LineStamp{8, kLogDispatch, "a1", false}));
}

TEST_F(InputLogTest, AFailedWriteSuspendsAndWarnsOnce) {
  testing_support::CapturedLog captured;
  // A file where the directory should be: every write fails.
  ASSERT_TRUE(WriteFileAtomic((root_ / "input-logs").string(), "not a directory"));
  std::shared_ptr<InputLog> log = logs_->Open("w");
  log->AppendPending(kFromServer, "one");
  log->Flush();
  log->AppendPending(kFromServer, "two");
  log->Flush();
  EXPECT_EQ(log->SuspendedReason(), "its file could not be written");
  int warnings = 0;
  for (const auto& entry : captured.Entries()) warnings += entry.level == LogLevel::kWarning;
  EXPECT_EQ(warnings, 1);
}

TEST_F(InputLogTest, ReapDeletesOnlyStaleFilesOfGoneKeysAndToleratesAMissingDirectory) {
  logs_->Reap({});  // never written: no directory
  EXPECT_FALSE(fs::exists(logs_->Directory()));

  for (const char* key : {"live", "open", "stale", "fresh"}) logs_->Open(key)->ResetForNewProcess(0);
  logs_.reset();  // waits for the writes
  ASSERT_TRUE(WriteFileAtomic(Reopened()->LegacyPathFor("stale"), "{}"));
  std::unique_ptr<InputLogs> restarted = Reopened();
  restarted->Open("open");
  const auto old = std::chrono::system_clock::to_time_t(clock_.UtcNow() - InputLogs::kStaleAfter - 1h);
  for (const char* key : {"live", "open", "stale"}) {
    struct timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, restarted->PathFor(key).c_str(), times, 0), 0);
  }
  struct timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, restarted->LegacyPathFor("stale").c_str(), times, 0), 0);
  restarted->Reap({"live"});
  EXPECT_TRUE(fs::exists(restarted->PathFor("live")));
  EXPECT_TRUE(fs::exists(restarted->PathFor("open")));
  EXPECT_TRUE(fs::exists(restarted->PathFor("fresh")));
  EXPECT_FALSE(fs::exists(restarted->PathFor("stale")));
  EXPECT_FALSE(fs::exists(restarted->LegacyPathFor("stale")));

  std::shared_ptr<InputLog> open = restarted->Open("open");
  restarted->Delete("open");
  EXPECT_FALSE(fs::exists(restarted->PathFor("open")));
  open->AppendPending(kFromServer, "after retirement");
  EXPECT_FALSE(fs::exists(restarted->PathFor("open"))) << "a retired log writes nothing";
  EXPECT_EQ(open->SuspendedReason(), "its session's recording finished");
}

}  // namespace
}  // namespace drav
