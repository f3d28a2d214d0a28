/*
 * Exercises a spool on disk that keeps hook posts per session until they can be delivered. Append
 * adds a JSON line to the session's live file and drops the oldest lines to stay under a byte cap.
 * A drain freezes the live file under an ordered name, posts entries oldest first and keeps what
 * it could not pass; settling first clears out what earlier runs left. Markers beside the files
 * remember ended sessions and delivered policy snapshots. The tests write raw files where Append
 * could not produce the state, and read the result back from the directory.
 */
#include "core/recording/hook_spool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "core/async/clock.h"
#include "core/base/sha256_hex.h"
#include "core/fs/path_text.h"
#include "tests/support/captured_log.h"
#include "tests/support/child_run.h"
#include "tests/support/faulty_atomic_write_calls.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::ManualClock;
using testing_support::ModeBits;
using testing_support::ReadText;
using testing_support::RunAwaitable;
using testing_support::TempDir;
using testing_support::WriteText;

constexpr std::string_view kServer = "https://drav.example";

// Posts recorded in order, answered from a table (Delivered by default).
struct HookPosts {
  std::vector<std::string> posted;
  std::map<std::string, DrainOutcome> answers;

  // The coroutine holds `this`, so the recorder must outlive the drain that uses it. An entry is
  // recorded before its answer is looked up, so one that stops the drain still shows in `posted`.
  // Answers are keyed by body alone, whatever the route.
  HookSpool::Post Post() {
    return [this](std::string route, std::string body) -> asio::awaitable<DrainOutcome> {
      posted.push_back(route + " " + body);
      auto answer = answers.find(body);
      co_return answer == answers.end() ? DrainOutcome::kDelivered : answer->second;
    };
  }
};

std::string EntryLine(std::string_view route, std::string_view body) {
  return HookSpool::EncodeEntry(route, body) + "\n";
}

class HookSpoolTest : public ::testing::Test {
 protected:
  std::string Dir() const { return spool_.Partition().directory; }
  // Dereferenced unchecked, so call it just with ids the spool accepts.
  std::string Live(std::string_view id) const { return *spool_.LivePathFor(id); }
  std::vector<std::string> Files() const { return testing_support::ListNames(Dir()); }
  // `terminal` picks the mode: false posts entries up to the first session-end, true posts
  // session-end entries up to the first other one. The answer counts the entries passed, dropped
  // ones included.
  int Drain(std::string_view id, bool terminal, HookPosts& recorder, HookSpool::StopTest stop = {}) {
    return RunAwaitable(spool_.DrainRoutesAsync(std::string(id), terminal, recorder.Post(), std::move(stop), {}));
  }
  // A drain that may meet another process's appender: the manual clock moves
  // on whenever the loop has nothing ready, as time would while it waits.
  int DrainWhileTimePasses(std::string_view id, HookPosts& recorder) {
    boost::asio::io_context io;
    std::optional<int> drained;
    boost::asio::co_spawn(io, spool_.DrainRoutesAsync(std::string(id), false, recorder.Post(), {}, {}),
                          [&](std::exception_ptr failure, int count) {
                            if (failure) std::rethrow_exception(failure);
                            drained = count;
                          });
    while (!drained) {
      // Nothing ready means the drain is waiting on the manual clock, which does not move by
      // itself; without this step the loop would spin forever.
      if (io.poll() == 0) clock_.Advance(std::chrono::milliseconds(5));
    }
    return *drained;
  }
  // Answers true when settling ran to its end and false when it had to stop with entries still
  // kept.
  bool Settle(std::string_view id, HookPosts& recorder, HookSpool::StopTest stop = {}) {
    return RunAwaitable(spool_.SettleEarlierRunsAsync(std::string(id), &HookSpool::NewOrderedTempName, recorder.Post(),
                                                      std::move(stop), {}));
  }
  // The entries' bodies left in the session's files, in drain order.
  std::vector<std::string> Left(std::string_view id) const {
    std::vector<std::string> bodies;
    // Frozen files come before the live one because their entries are older. Lines that do not
    // parse as entries are left out of the result.
    std::vector<std::string> files = spool_.Temps(*HookSpool::KeyFor(id));
    if (std::filesystem::exists(Live(id))) files.push_back(Live(id));
    for (const std::string& file : files) {
      for (const std::string& line : *SpoolFiles::ReadLines(file)) {
        if (auto entry = HookSpool::Entry(line)) bodies.push_back(entry->body);
      }
    }
    return bodies;
  }

  TempDir dir_;
  ManualClock clock_;
  // Declared after the directory and the clock because its initializer uses both; members are
  // built in this order and destroyed in reverse. The last argument is the live file's cap in
  // bytes.
  HookSpool spool_{ConfigRoot(dir_.path()), clock_, std::string(kServer), SystemAtomicWriteCalls(), 1'048'576};
};

// Server errors are tried again, 500 and 599 being the edges of that range. Of the 4xx statuses
// here, 401, 408 and 429 are tried again too, while 403 and 404 are final.
TEST(HookSpoolRulesTest, RetryableStatuses) {
  for (int status : {500, 503, 599, 401, 408, 429}) EXPECT_TRUE(HookSpool::IsRetryable(status)) << status;
  for (int status : {200, 400, 403, 404, 409, 410, 422, 499}) EXPECT_FALSE(HookSpool::IsRetryable(status)) << status;
}

TEST(HookSpoolRulesTest, EntriesNotesRunsAndSequences) {
  // Spool lines escape as every file the daemon writes does.
  EXPECT_EQ(HookSpool::EncodeEntry("session-end/claude", R"({"a":1})"),
            R"({"route":"session-end/claude","body":"{\u0022a\u0022:1}"})");
  EXPECT_EQ(HookSpool::Entry(HookSpool::EncodeEntry("r", "b\n\u00e9")), (HookSpoolEntry{"r", "b\n\u00e9"}));
  // An unknown field is ignored, but a missing or non-string body makes the line no entry at all.
  EXPECT_EQ(HookSpool::Entry(R"({"route":"r","body":"b","x":1})"), (HookSpoolEntry{"r", "b"}));
  for (std::string_view line : {"", "  ", "[]", R"({"route":"r"})", R"({"route":"r","body":{}})", "{\"route\":"}) {
    EXPECT_EQ(HookSpool::Entry(line), std::nullopt) << line;
  }
  EXPECT_TRUE(HookSpool::IsTerminalRoute("session-end"));
  EXPECT_TRUE(HookSpool::IsTerminalRoute("session-end/codex"));
  // Shares the prefix without being terminal: after session-end the route must stop or go on with
  // a slash.
  EXPECT_FALSE(HookSpool::IsTerminalRoute("session-ended"));
  std::string id = Sha256Hex("r\nb");
  // Entry ids are the SHA-256 of route, line feed and body in upper-case hex, so the helper's
  // digest is raised to match.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(HookSpool::EntryId("r", "b"), id);
  // The number in the list is skipped and the ids around it are kept, so one bad element does not
  // void the note.
  const HookSpool::Note note = HookSpool::NoteOf(R"({"supersedes":["A",1,"B"],"lifts":true})");
  EXPECT_EQ(note.supersedes, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(note.lifts);
  EXPECT_EQ(SpoolRunIdentity::Of(R"({"agent_host_id":"h","daemon_epoch":"e"})"), (SpoolRunIdentity{"h", "e"}));
  // One field of the wrong type voids the whole identity: the readable host id h is lost as well.
  EXPECT_EQ(SpoolRunIdentity::Of(R"({"agent_host_id":"h","daemon_epoch":7})"), SpoolRunIdentity{});
  EXPECT_TRUE(SpoolRunIdentity::Of(R"({"agent_host_id":"h2"})").IsAnotherThan({"h1", std::nullopt}));
  // A run counts as another one when a known value differs; here the host id is missing on one
  // side, which proves nothing.
  EXPECT_FALSE(SpoolRunIdentity::Of(R"({"daemon_epoch":"e"})").IsAnotherThan({"h1", std::nullopt}));
  // The sequence is the number after the last dash, with a .draining suffix ignored; a name
  // without one counts as 0.
  EXPECT_EQ(HookSpool::TempSequence("k.ordered-12-7"), 7);
  EXPECT_EQ(HookSpool::TempSequence("/d/k.123-4.draining"), 4);
  EXPECT_EQ(HookSpool::TempSequence("k.x.draining"), 0);
}

TEST_F(HookSpoolTest, UnusableIdsTouchNothing) {
  HookPosts recorder;
  // The last three fail for their length (65 letters), a trailing line feed and being empty.
  // Settle still answers true, since nothing stands in the way, and the check at the end shows
  // that not even the spool directory was made.
  for (std::string id : {std::string("a.b"), std::string("a/b"), std::string("../x"), std::string(65, 'a'),
                         std::string("abc\n"), std::string()}) {
    EXPECT_FALSE(spool_.Append(id, "r", "{}")) << id;
    EXPECT_FALSE(spool_.HasBacklog(id));
    EXPECT_EQ(Drain(id, false, recorder), 0);
    EXPECT_TRUE(Settle(id, recorder));
    spool_.Discard(id);
    spool_.Markers().MarkEnded(id, "{}");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "spool"));
}

TEST_F(HookSpoolTest, AppendKeepsTheLiveFileUnderTheCapDroppingTheOldest) {
  ASSERT_TRUE(spool_.Append("AbC-1", "session-start", R"({"n":1})"));
  // Each capital becomes a tilde and its small letter, so ids that differ just in case get
  // different files.
  EXPECT_EQ(Live("AbC-1"), Dir() + "/~ab~c-1.jsonl");
  EXPECT_EQ(ModeBits(Live("AbC-1")), 0600u);
  EXPECT_EQ(ModeBits(Dir()), 0700u);
  EXPECT_EQ(ModeBits(dir_ / "spool"), 0700u);
  EXPECT_EQ(ReadText(Live("AbC-1")), EntryLine("session-start", R"({"n":1})"));

  // Shares the fixture's directory and server, and so its partition, which lets Live() find the
  // files written under this smaller cap.
  HookSpool small(ConfigRoot(dir_.path()), clock_, std::string(kServer), SystemAtomicWriteCalls(), 200);
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) {
    const std::string body = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(20, 'x') + "\"}";
    ASSERT_TRUE(small.Append("s", "r", body));
    lines.push_back(EntryLine("r", body));
    EXPECT_LE(std::filesystem::file_size(Live("s")), 200u);
  }
  // The newest lines that fit are kept, in order.
  std::string kept;
  size_t size = 0;
  // Works out the expected rest independently of the spool. Each quote in a body is stored as six
  // bytes, so a line takes 90 bytes: two lines make 180 and fit into 200, a third would make 270.
  for (auto it = lines.rbegin(); it != lines.rend() && size + it->size() <= 200; ++it) {
    kept = *it + kept;
    size += it->size();
  }
  EXPECT_EQ(ReadText(Live("s")), kept);
  // A line longer than the cap is still written, alone.
  const std::string huge = "{\"pad\":\"" + std::string(300, 'y') + "\"}";
  ASSERT_TRUE(small.Append("s", "r", huge));
  EXPECT_EQ(ReadText(Live("s")), EntryLine("r", huge));
}

TEST_F(HookSpoolTest, CapArithmeticAtTheMegabyte) {
  // A line of exactly `bytes` bytes with its line feed.
  const size_t overhead = HookSpool::EncodeEntry("r", "").size() + 1;
  auto line_of = [&](size_t bytes, char fill) { return EntryLine("r", std::string(bytes - overhead, fill)); };
  std::filesystem::create_directories(Dir());
  const std::string oldest = line_of(51, 'a');
  const std::string older = line_of(1'048'500 - 51, 'b');
  WriteText(Live("s"), oldest + older);
  ASSERT_EQ(std::filesystem::file_size(Live("s")), 1'048'500u);
  // 1,048,500 + 101 exceeds the cap; without the oldest line it fits.
  const std::string incoming = line_of(101, 'c');
  // The file would reach 1,048,601 bytes, 25 over the cap. Dropping the 51-byte line leaves
  // 1,048,449, and with the new 101 bytes the file holds 1,048,550.
  ASSERT_TRUE(spool_.Append("s", "r", std::string(101 - overhead, 'c')));
  EXPECT_EQ(ReadText(Live("s")), older + incoming);
  // Exactly at the cap nothing is dropped.
  const size_t room = 1'048'576 - std::filesystem::file_size(Live("s"));
  ASSERT_TRUE(spool_.Append("s", "r", std::string(room - overhead, 'd')));
  EXPECT_EQ(std::filesystem::file_size(Live("s")), 1'048'576u);
  EXPECT_EQ(ReadText(Live("s")).substr(0, older.size()), older);
}

TEST_F(HookSpoolTest, RouteDrainStopsAtTheOtherModeAndAtRunStarted) {
  std::filesystem::create_directories(Dir());
  WriteText(Live("s"), EntryLine("a", "A") + "not an entry\n" + EntryLine("session-end", "B") + EntryLine("c", "C"));
  HookPosts recorder;
  // Posts A, passes over the line that is no entry without counting it, and stops at the
  // session-end.
  EXPECT_EQ(Drain("s", false, recorder), 1);
  EXPECT_EQ(recorder.posted, (std::vector<std::string>{"a A"}));
  EXPECT_EQ(Left("s"), (std::vector<std::string>{"B", "C"}));
  // The live file was frozen although B and C are still to come; they now wait in an ordered file.
  EXPECT_FALSE(std::filesystem::exists(Live("s")));
  EXPECT_EQ(Drain("s", true, recorder), 1);
  EXPECT_EQ(recorder.posted.back(), "session-end B");
  EXPECT_EQ(Left("s"), (std::vector<std::string>{"C"}));

  WriteText(Live("n"), EntryLine("run-started", "{}") + EntryLine("a", "A"));
  HookPosts none;
  // The run-started entry stops the drain at once, so A behind it is not posted either.
  EXPECT_EQ(Drain("n", false, none), 0);
  EXPECT_TRUE(none.posted.empty());
}

TEST_F(HookSpoolTest, TransientStopKeepsTheEntryAndEverythingAfterIt) {
  std::filesystem::create_directories(Dir());
  WriteText(Live("s"), EntryLine("a", "1") + EntryLine("a", "2") + EntryLine("a", "3"));
  HookPosts first;
  ASSERT_EQ(Drain("s", false, first, [] { return true; }), 0);  // out of time: the live file is not frozen
  EXPECT_TRUE(std::filesystem::exists(Live("s")));
  first.answers["2"] = DrainOutcome::kTransientStop;
  // Entry 1 is delivered and counted; 2 was tried but not passed, so it stays at the head with 3
  // behind it.
  EXPECT_EQ(Drain("s", false, first), 1);
  ASSERT_TRUE(spool_.Append("s", "a", "4"));  // a new live file behind the frozen one
  EXPECT_EQ(Left("s"), (std::vector<std::string>{"2", "3", "4"}));
  HookPosts again;
  again.answers["2"] = DrainOutcome::kTransientStop;
  EXPECT_EQ(Drain("s", false, again), 0);
  EXPECT_EQ(again.posted, (std::vector<std::string>{"a 2"}));
  EXPECT_TRUE(std::filesystem::exists(Live("s")));  // untouched behind the stop
  HookPosts last;
  last.answers["3"] = DrainOutcome::kDrop;
  // A dropped entry counts as passed: 2 and 4 are delivered, 3 is given up, and the spool is empty
  // afterwards.
  EXPECT_EQ(Drain("s", false, last), 3);
  EXPECT_EQ(last.posted, (std::vector<std::string>{"a 2", "a 3", "a 4"}));
  EXPECT_FALSE(spool_.HasBacklog("s"));
}

TEST_F(HookSpoolTest, APostThatThrowsIsATransientStop) {
  ASSERT_TRUE(spool_.Append("s", "a", "1"));
  HookSpool::Post post = [](std::string, std::string) -> asio::awaitable<DrainOutcome> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine, so the exception surfaces when the post is
    // awaited and not when it is called.
    co_return DrainOutcome::kDelivered;
  };
  EXPECT_EQ(RunAwaitable(spool_.DrainRoutesAsync("s", false, post, {}, {})), 0);
  EXPECT_EQ(Left("s"), (std::vector<std::string>{"1"}));
}

TEST_F(HookSpoolTest, AnUnreadableFrozenFileHoldsBackEverythingAfterIt) {
  std::filesystem::create_directories(Dir());
  // A link where a frozen file belongs is never read through.
  WriteText(dir_ / "elsewhere", EntryLine("a", "old"));
  testing_support::MakeLink(dir_ / "elsewhere", Dir() + "/s.ordered-1-1");
  ASSERT_TRUE(spool_.Append("s", "session-end", "E"));
  HookPosts recorder;
  // The live file holds an entry this mode would post, yet nothing goes out: posting it would
  // overtake whatever the frozen file holds. Settling gives up for the same reason.
  EXPECT_EQ(Drain("s", true, recorder), 0);
  EXPECT_TRUE(recorder.posted.empty());
  EXPECT_FALSE(Settle("s", recorder));
  EXPECT_TRUE(recorder.posted.empty());
}

TEST_F(HookSpoolTest, OrderedFilesGoOldestFirstThenBySequence) {
  std::filesystem::create_directories(Dir());
  WriteText(Dir() + "/s.ordered-9-2", EntryLine("a", "2"));
  // Sequences compare as numbers: 2 comes before 10, though as text "10" would sort first.
  WriteText(Dir() + "/s.ordered-9-10", EntryLine("a", "10"));
  WriteText(Dir() + "/s.old.draining", EntryLine("a", "draining"));
  ASSERT_TRUE(spool_.Append("s", "a", "live"));
  EXPECT_EQ(spool_.Temps("s").size(), 3u);
  HookPosts recorder;
  EXPECT_EQ(Drain("s", false, recorder), 3);
  // The draining-named file is backlog but the route drain never takes it.
  EXPECT_EQ(recorder.posted, (std::vector<std::string>{"a 2", "a 10", "a live"}));
  EXPECT_TRUE(spool_.HasBacklog("s"));
  spool_.Discard("s");
  EXPECT_FALSE(spool_.HasBacklog("s"));
}

TEST_F(HookSpoolTest, SettlingPostsEarlierRunsAndDropsTheirEnds) {
  ASSERT_TRUE(spool_.Append("s", "x", "X"));
  ASSERT_TRUE(spool_.Append("s", "session-end", "E"));
  ASSERT_TRUE(spool_.Append("s", "session-start", "S"));
  ASSERT_TRUE(spool_.Append("s", "y", "Y"));
  HookPosts recorder;
  EXPECT_TRUE(Settle("s", recorder));
  // The session-start marks where the current run begins. X, from before it, is posted, the
  // earlier run's end is dropped unposted, and S and Y stay for a later drain.
  EXPECT_EQ(recorder.posted, (std::vector<std::string>{"x X"}));
  EXPECT_EQ(Left("s"), (std::vector<std::string>{"S", "Y"}));
}

// One spool content with an optional ended marker, and what settling must make of both. `posted`
// holds route and body, `left` bodies alone, each in order.
struct SettleCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
  std::optional<std::string> ended_body;  // marks the session ended first
  std::vector<std::string> posted;
  std::vector<std::string> left;
  bool ended_after;
};

TEST_F(HookSpoolTest, SettlingCases) {
  const std::string x = "X";
  // Names the same entry id twice. Each mention takes out one entry, so two of the three X go and
  // the one written after the note stays.
  const std::string supersede_x_twice =
      R"({"supersedes":[")" + HookSpool::EntryId("x", x) + R"(",")" + HookSpool::EntryId("x", x) + R"("]})";
  // Left open on purpose: each use appends a number and the closing brace, giving different bodies
  // from the same host.
  const std::string h1 = R"({"agent_host_id":"h1","n":)";
  // The marker cases turn on the host id. Entries from h1 match the ended run, so they go and the
  // marker stays; an entry from h2 shows a new run, so the marker goes and even C, which names no
  // host, is kept. In the last case nothing follows the session-end, so it is left for a terminal
  // drain and not dropped.
  const SettleCase cases[] = {
      {"no boundary and no notes: unchanged", {{"a", "A"}, {"b", "B"}}, std::nullopt, {}, {"A", "B"}, false},
      {"a note naming X twice removes the first two X and itself",
       {{"x", x}, {"x", x}, {"run-started", supersede_x_twice}, {"x", x}, {"a", "A"}},
       std::nullopt,
       {},
       {"X", "A"},
       false},
      {"stragglers of the ended run are dropped unposted",
       {{"a", h1 + "1}"}, {"b", h1 + "2}"}},
       R"({"agent_host_id":"h1"})",
       {},
       {},
       true},
      {"a new run after the ended one clears the marker",
       {{"a", h1 + "1}"}, {"b", R"({"agent_host_id":"h2"})"}, {"c", "C"}},
       R"({"agent_host_id":"h1"})",
       {},
       {R"({"agent_host_id":"h2"})", "C"},
       false},
      {"a lifting note clears the marker",
       {{"run-started", R"({"lifts":true})"}, {"a", "A"}},
       R"({"agent_host_id":"h1"})",
       {},
       {"A"},
       false},
      {"the last terminal entry is the boundary",
       {{"a", "A"}, {"session-end", "E"}},
       std::nullopt,
       {"a A"},
       {"E"},
       false},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own session, s0 to s5, so that files and markers do not mix. The pointer
    // difference works because `c` is a reference into the array; a copy would break it.
    const std::string id = "s" + std::to_string(&c - cases);
    for (const auto& [route, body] : c.entries) ASSERT_TRUE(spool_.Append(id, route, body));
    if (c.ended_body) spool_.Markers().MarkEnded(id, *c.ended_body);
    HookPosts recorder;
    EXPECT_TRUE(Settle(id, recorder));
    EXPECT_EQ(recorder.posted, c.posted);
    EXPECT_EQ(Left(id), c.left);
    EXPECT_EQ(spool_.Markers().IsMarkedEnded(id), c.ended_after);
  }
}

TEST_F(HookSpoolTest, SettlingStopsWithTheEntryKept) {
  for (std::string_view body : {"1", "2", "3"}) ASSERT_TRUE(spool_.Append("s", "a", body));
  ASSERT_TRUE(spool_.Append("s", "session-start", "S"));
  HookPosts recorder;
  recorder.answers["2"] = DrainOutcome::kTransientStop;
  EXPECT_FALSE(Settle("s", recorder));
  // 1 was delivered and is gone; 2 stopped the settling and stays with everything behind it,
  // including the new run's start.
  EXPECT_EQ(Left("s"), (std::vector<std::string>{"2", "3", "S"}));
  HookPosts out_of_time;
  // A stop test that says yes from the start ends the settling before its first post.
  EXPECT_FALSE(Settle("s", out_of_time, [] { return true; }));
  EXPECT_TRUE(out_of_time.posted.empty());
}

TEST_F(HookSpoolTest, EndedMarkerCarriesTheRunIdentity) {
  spool_.Markers().MarkEnded("s", R"({"agent_host_id":"h","daemon_epoch":"e","x":1})");
  // Of the body, just the two identity fields are written; x is left out.
  EXPECT_EQ(ReadText(*spool_.Markers().EndedMarkerPath("s")), R"({"agent_host_id":"h","daemon_epoch":"e"})");
  EXPECT_EQ(ModeBits(*spool_.Markers().EndedMarkerPath("s")), 0600u);
  EXPECT_EQ(spool_.Markers().EndedRun("s"), (SpoolRunIdentity{"h", "e"}));
  spool_.Markers().MarkEnded("s", std::nullopt);
  // Marking again replaces the earlier marker. A run without a known identity is written as nulls
  // and reads back as an empty identity, which differs from the nullopt of an unreadable marker.
  EXPECT_EQ(ReadText(*spool_.Markers().EndedMarkerPath("s")), R"({"agent_host_id":null,"daemon_epoch":null})");
  EXPECT_EQ(spool_.Markers().EndedRun("s"), SpoolRunIdentity{});
  const std::string whole = R"({"agent_host_id":"h","daemon_epoch":"e"})";
  // Cuts the marker at each length short of the whole, down to an empty file. The run can no
  // longer be told, but the file's presence alone still marks the session as ended.
  for (size_t length = 0; length < whole.size(); ++length) {
    WriteText(*spool_.Markers().EndedMarkerPath("s"), whole.substr(0, length));
    EXPECT_EQ(spool_.Markers().EndedRun("s"), std::nullopt) << length;
    EXPECT_TRUE(spool_.Markers().IsMarkedEnded("s"));
  }
  spool_.Markers().ClearEnded("s");
  EXPECT_FALSE(spool_.Markers().IsMarkedEnded("s"));
}

TEST_F(HookSpoolTest, DeliveredPolicySnapshotsLeaveAMarker) {
  const std::string snapshot(40, 'f');
  ASSERT_TRUE(spool_.Append("s", "policy-snapshot", R"({"session_id":"abc","snapshot_id":")" + snapshot + "\"}"));
  ASSERT_TRUE(spool_.Append("s", "policy-snapshot", R"({"session_id":"dropped","snapshot_id":"1"})"));
  ASSERT_TRUE(spool_.Append("s", "policy-snapshot", R"({"session_id":"abc","snapshot_id":"../../x"})"));
  HookPosts recorder;
  recorder.answers[R"({"session_id":"dropped","snapshot_id":"1"})"] = DrainOutcome::kDrop;
  EXPECT_EQ(Drain("s", false, recorder), 3);
  // All three entries were passed, yet one marker is left. Its name takes the session id from the
  // body, not the spool's s, and the first 16 characters of the snapshot id. The dropped snapshot
  // leaves none, nor does the one whose id holds slashes, which could lead out of the directory.
  EXPECT_EQ(Files(), (std::vector<std::string>{".policy-snapshot-abc-" + snapshot.substr(0, 16)}));
  EXPECT_EQ(spool_.Markers().PolicySnapshotMarkerPath("abc", "a/b"), std::nullopt);
}

// A snapshot delivered whose marker cannot be written is still passed (the
// marker only remembers the delivery), and the failure is said.
TEST_F(HookSpoolTest, ASnapshotMarkerThatCannotBeWrittenIsLoggedAndNotLeft) {
  // Makes each rename done through these calls fail. The count of one below shows that neither
  // Append nor the freezing of the live file used them, just the marker's write.
  testing_support::FaultyAtomicWriteCalls writes = testing_support::FaultyAtomicWriteCalls::FailingEvery("rename");
  const HookSpool spool(ConfigRoot(dir_.path()), clock_, std::string(kServer), writes);
  ASSERT_TRUE(spool.Append("s", "policy-snapshot", R"({"session_id":"abc","snapshot_id":"1"})"));
  testing_support::CapturedLog log;
  HookPosts recorder;
  EXPECT_EQ(RunAwaitable(spool.DrainRoutesAsync("s", false, recorder.Post(), {}, {})), 1);
  EXPECT_EQ(writes.Count("rename"), 1u);
  // The entry is gone although its marker failed, and no temporary file of that write is left
  // behind.
  EXPECT_EQ(Files(), std::vector<std::string>{});
  EXPECT_TRUE(log.Contains("The delivery of a policy snapshot could not be marked at " +
                           *spool.Markers().PolicySnapshotMarkerPath("abc", "1")))
      << ::testing::PrintToString(log.Texts());
}

TEST_F(HookSpoolTest, SessionsWithBacklogAndLegacyAdoption) {
  std::filesystem::create_directories(Dir());
  WriteText(Dir() + "/~ab.jsonl", EntryLine("a", "1"));
  WriteText(Dir() + "/~ab.ordered-1-1", EntryLine("a", "0"));
  WriteText(Dir() + "/.ended-zz", "{}");
  WriteText(Dir() + "/cd.ordered-1-2", EntryLine("a", "2"));
  std::vector<std::string> ids = spool_.SessionIdsWithBacklog();
  std::sort(ids.begin(), ids.end());
  // The tilde name is turned back into Ab, listed once though it has two files. The ended marker
  // is no backlog, so zz is missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"Ab", "cd"}));

  WriteText(dir_ / "spool/abc.jsonl", EntryLine("a", "legacy"));
  WriteText(dir_ / "spool/other", "x");
  // The same session has a file in the old place and in the partition, so adoption must not
  // overwrite the current one.
  WriteText(Dir() + "/abc.jsonl", EntryLine("a", "current"));
  WriteText(Dir() + "/other", "y");
  EXPECT_TRUE(spool_.HasBacklog("abc"));
  spool_.AdoptLegacyFiles();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "spool/other"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "spool/abc.jsonl"));
  // The old file became a frozen one, which puts its entries ahead of those in the live file.
  EXPECT_EQ(spool_.Temps("abc").size(), 1u);
}

TEST_F(HookSpoolTest, PartitionsAreKeptApartPerServer) {
  HookSpool other(ConfigRoot(dir_.path()), clock_, std::string("https://other.example"), SystemAtomicWriteCalls(),
                  1'048'576);
  // A slash at the end of the server's address does not make it another server; both spools share
  // one partition.
  HookSpool same(ConfigRoot(dir_.path()), clock_, std::string(kServer) + "/", SystemAtomicWriteCalls(), 1'048'576);
  HookSpool none(ConfigRoot(dir_.path()), clock_, std::nullopt, SystemAtomicWriteCalls(), 1'048'576);
  EXPECT_NE(other.Partition().directory, Dir());
  EXPECT_EQ(same.Partition().directory, Dir());
  EXPECT_EQ(none.Partition().directory, dir_ / "spool/none");
}

TEST_F(HookSpoolTest, ExpirySweepSparesTheLeaseAndRecentFiles) {
  std::filesystem::create_directories(Dir() + "/.unanswered");
  for (std::string name : {"/old.jsonl", "/.ended-old", "/.drain-lease", "/young.jsonl", "/.unanswered/old.x"}) {
    WriteText(Dir() + name, "x");
  }
  // touch dates the files by the system's clock, so the manual clock must be set to the same time
  // before their ages mean anything.
  const auto now = SystemClock().UtcNow();
  for (std::string name : {"/old.jsonl", "/.ended-old", "/.drain-lease", "/.unanswered/old.x"}) {
    ASSERT_EQ(testing_support::RunChild({"/usr/bin/touch", "-d", "31 days ago", Dir() + name}).exit_code, 0);
  }
  ASSERT_EQ(testing_support::RunChild({"/usr/bin/touch", "-d", "29 days ago", Dir() + "/young.jsonl"}).exit_code, 0);
  clock_.SetUtcNow(now);
  spool_.DeleteExpired();
  // The limit lies between 29 and 31 days. The lease is as old as the deleted files and still
  // stays, and .unanswered is emptied but not removed.
  EXPECT_EQ(Files(), (std::vector<std::string>{".drain-lease", ".unanswered", "young.jsonl"}));
  EXPECT_TRUE(testing_support::ListNames(Dir() + "/.unanswered").empty());
}

// A second process appends while a drain freezes the live file: every entry
// is either drained or still spooled, none is lost.
TEST_F(HookSpoolTest, AnAppendingProcessLosesNoEntryToAFreezingDrain) {
  constexpr int kEntries = 400;
  ASSERT_TRUE(spool_.Append("s", "a", "first"));
  pid_t child = ::fork();
  if (child == 0) {
    HookSpool appender(ConfigRoot(dir_.path()), clock_, std::string(kServer), SystemAtomicWriteCalls(), 1'048'576);
    for (int i = 0; i < kEntries; ++i) {
      // Leaves by _exit so that the child runs no destructors or exit handlers of the test; the
      // fixture's would remove the directory the parent still uses.
      if (!appender.Append("s", "a", std::to_string(i))) ::_exit(1);
    }
    ::_exit(0);
  }
  HookPosts recorder;
  int drained = 0;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) drained += DrainWhileTimePasses("s", recorder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Picks up what the child appended after the last drain in the loop; it has exited, so nothing
  // more can arrive.
  drained += DrainWhileTimePasses("s", recorder);
  EXPECT_EQ(drained, kEntries + 1);
  std::vector<std::string> expected{"a first"};
  for (int i = 0; i < kEntries; ++i) expected.push_back("a " + std::to_string(i));
  // Compares the whole sequence, so an entry posted twice or out of order fails as well as a lost
  // one.
  EXPECT_EQ(recorder.posted, expected);
}

}  // namespace
}  // namespace drav
