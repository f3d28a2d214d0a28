// OpenCode sessions recorded through the built daemon: a transcript that our
// OpenCode plug-in writes under OpenCode's data directory is handed over
// from a terminal, its messages go up as canonical events (the server takes
// canonical batches; a refused batch is projected again with the same ids),
// its session title as a sighting, and each subagent transcript beside it is
// announced once as a subagent-start hook, again after a drain when the
// server refused it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"
#include "transcripts/transcript_ids.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::TerminalRecordingSession;
using testing_support::TerminalTranscript;

// Serves as the session id, as the transcript's file name and, for subagents, as the name of the
// directory beside it.
constexpr char kOpenCodeSession[] = "7d2c4b1a9e8f4a3b8c6d5e4f3a2b1c0d";

// One event of a canonical batch as the hub received it.
struct OpenCodeSentEvent {
  std::string type;
  std::string event_id;
  // Transcript lines are numbered from 0, so -1 cannot be mistaken for one.
  int64_t line = -1;
  std::string timestamp;
  // Tells only whether the event has a "usage" key; the counts in it are not read.
  bool has_usage = false;
};

// One title sighting of a canonical batch, with the number of the transcript line it was read
// from.
struct OpenCodeSentTitle {
  std::string kind;
  std::string title;
  int64_t line = -1;
};

// Holds the server and the hub that the tests share, and reads back what the daemon sent. The
// readers work from the server's record of messages, not from the lines the hub accepted, so a
// refused batch is seen as well.
class OpenCodeRecordingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // The base class goes first because the tests build their paths on its scratch directory. If the
  // server does not start, the assertion leaves SetUp and GoogleTest skips the test body, so hub_
  // is not used while null.
  void SetUp() override {
    testing_support::ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    hub_ = std::make_unique<test_server::TestRecordingHub>(server_);
  }

  // Spells out the default data directory under the home directory, as Record gives the daemon no
  // value for XDG_DATA_HOME. The file must be named after the session, or the hand-over is
  // refused.
  fs::path TranscriptPath() const {
    return root_ / "home" / ".local" / "share" / "opencode" / "drav" / (std::string(kOpenCodeSession) + ".jsonl");
  }

  // Starts the daemon, hands it the session and waits for `lines` lines.
  std::unique_ptr<DaemonProcess> Record(TerminalRecordingSession& session, size_t lines) {
    // The checks in this method are EXPECT ones because ASSERT returns without a value and does
    // not compile in a function that returns one. After a failure the caller therefore still gets
    // a daemon, whose output it can print.
    auto daemon = std::make_unique<DaemonProcess>(testing_support::RecordingDaemonOptions(
        root_, server_.base_url(), "oc", {{"XDG_DATA_HOME", std::nullopt}, {"OPENCODE_CONFIG_DIR", std::nullopt}}));
    EXPECT_TRUE(daemon->WaitForLine("Connected and registered as 'oc'", testing_support::kDaemonConnectLimit))
        << daemon->Text();
    const RecordTerminalSourceDto request = session.Request(server_.base_url());
    std::string answer;
    // The daemon may answer "not_yet" at first, so the request is repeated until it decides. The
    // last answer outlives the lambda and is checked below.
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      answer = TerminalRecordingSession::Ask((root_ / "daemons" / "oc.sock").string(), request);
      return answer != "not_yet";
    })) << daemon->Text();
    EXPECT_EQ(answer, "recording") << daemon->Text();
    // Waits for at least this many lines, not for an exact count, so callers that care about more
    // check it themselves.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return hub_->Lines(kOpenCodeSession).size() >= lines; },
                                           testing_support::kDaemonEventLimit))
        << daemon->Text();
    return daemon;
  }

  // Parses the first argument of each SendCanonicalBatch message, in the order received. Messages
  // with another target, without arguments or with text that is not a JSON object are passed over,
  // so a malformed batch shows up as missing events.
  std::vector<boost::json::object> CanonicalBatches() const {
    std::vector<boost::json::object> batches;
    for (const test_server::ReceivedMessage& received : server_.Records().messages) {
      if (received.message.target != "SendCanonicalBatch" || received.message.arguments.empty()) continue;
      boost::json::error_code ec;
      boost::json::value batch = boost::json::parse(received.message.arguments[0], ec);
      if (!ec && batch.is_object()) batches.push_back(std::move(batch.get_object()));
    }
    return batches;
  }

  // Joins the events of the batches into one list in sending order. A batch sent twice adds its
  // events twice, which lets an exact count catch a repeat. An event that lacks one of the keys
  // read with at() throws and fails the test.
  std::vector<OpenCodeSentEvent> SentEvents() const {
    std::vector<OpenCodeSentEvent> events;
    for (const boost::json::object& batch : CanonicalBatches()) {
      const boost::json::value* list = batch.if_contains("events");
      if (list == nullptr || !list->is_array()) continue;
      for (const boost::json::value& value : list->get_array()) {
        const boost::json::object& event = value.get_object();
        events.push_back({std::string(event.at("type").as_string()), std::string(event.at("event_id").as_string()),
                          event.at("line").as_int64(), std::string(event.at("timestamp").as_string()),
                          event.contains("usage")});
      }
    }
    return events;
  }

  // Works as SentEvents does, on the "titles" list. A batch without that list adds nothing.
  std::vector<OpenCodeSentTitle> SentTitles() const {
    std::vector<OpenCodeSentTitle> titles;
    for (const boost::json::object& batch : CanonicalBatches()) {
      const boost::json::value* list = batch.if_contains("titles");
      if (list == nullptr || !list->is_array()) continue;
      for (const boost::json::value& value : list->get_array()) {
        const boost::json::object& title = value.get_object();
        titles.push_back({std::string(title.at("kind").as_string()), std::string(title.at("title").as_string()),
                          title.at("line").as_int64()});
      }
    }
    return titles;
  }

  // Gives the posts received so far, including those answered with an error, so a refused
  // announcement counts too.
  std::vector<test_server::ScriptedPostRequest> SubagentStarts() { return server_.subagent_start().Requests(); }

  // Declared before hub_, which is built on it, so the hub is destroyed first. A test's own daemon
  // is a local variable and goes before both.
  test_server::TestHubServer server_;
  std::unique_ptr<test_server::TestRecordingHub> hub_;
};

TEST_F(OpenCodeRecordingDaemonTest, MessagesGoUpAsCanonicalEventsWithTheSessionTitle) {
  TerminalRecordingSession session(
      root_, kOpenCodeSession,
      TerminalTranscript(
          "opencode", TranscriptPath(),
          {R"({"info":{"id":"msg_u","role":"user","time":{"created":1767348000000}},)"
           R"("parts":[{"type":"text","id":"prt_u","text":"list the files"}]})",
           R"({"info":{"id":"msg_a","role":"assistant","time":{"created":1767348001000},"modelID":"gpt-5",)"
           R"("tokens":{"input":120,"output":7,"reasoning":3,"cache":{"read":4,"write":0}}},"parts":[)"
           R"({"type":"step-start","id":"prt_s"},{"type":"reasoning","id":"prt_r","text":"I will list them."},)"
           R"({"type":"text","id":"prt_t","text":"Running ls."},)"
           R"({"type":"tool","id":"prt_b","callID":"call_1","tool":"bash","state":{"status":"completed",)"
           R"("input":{"command":"ls"},"output":"a.txt","title":"ls"}}]})",
           R"({"type":"session_title","title":"Listing   the files","time":1767348002000})",
           R"({"type":"session_title","title":"New session - 2026-01-02 10:00","time":1767348003000})"}));
  auto daemon = Record(session, 4);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return SentEvents().size() >= 5; }, testing_support::kDaemonEventLimit))
      << daemon->Text();

  struct Expected {
    std::string type;
    json::Guid id;
    int64_t line;
    // Only the start of the timestamp is compared, which leaves the digits and the zone that
    // follow it open.
    std::string timestamp_prefix;
    bool usage;
  };
  // The creation time 1767348001000 is 10:00:01 UTC on 2 January 2026. Events from the same
  // message are kept in order by adding 100 ns for each one before: the text ends in .0000001, the
  // call in .0000002, the result in .0000003. The usage goes on the first event alone, so the
  // tokens are not counted four times. The call and its result come from one part, "prt_b", and
  // need two different ids.
  const std::vector<Expected> expected = {
      {"UserMessageReceived", TranscriptIds::OpenCode("msg_u"), 0, "2026-01-02T10:00:00", false},
      {"AssistantThinkingGenerated", TranscriptIds::OpenCode("prt_r"), 1, "2026-01-02T10:00:01", true},
      {"AssistantTextGenerated", TranscriptIds::OpenCode("prt_t"), 1, "2026-01-02T10:00:01.0000001", false},
      {"AssistantToolCallsGenerated", TranscriptIds::OpenCodeToolCall("prt_b"), 1, "2026-01-02T10:00:01.0000002",
       false},
      {"ToolResultReceived", TranscriptIds::OpenCodeToolResult("prt_b"), 1, "2026-01-02T10:00:01.0000003", false},
  };
  const std::vector<OpenCodeSentEvent> events = SentEvents();
  // Must stop the test on a mismatch, because the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(events.size(), expected.size()) << daemon->Text();
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(events[k].type, expected[k].type) << k;
    EXPECT_EQ(events[k].event_id, expected[k].id.ToString()) << k;
    EXPECT_EQ(events[k].line, expected[k].line) << k;
    EXPECT_TRUE(events[k].timestamp.starts_with(expected[k].timestamp_prefix)) << k << ": " << events[k].timestamp;
    EXPECT_EQ(events[k].has_usage, expected[k].usage) << k;
  }
  const std::vector<OpenCodeSentTitle> titles = SentTitles();
  // Two title lines give one sighting: "New session - 2026-01-02 10:00" is not sent. In the other
  // title the run of three spaces becomes a single one.
  ASSERT_EQ(titles.size(), 1u) << daemon->Text();
  EXPECT_EQ(titles[0].kind, "rename");
  EXPECT_EQ(titles[0].title, "Listing the files");
  EXPECT_EQ(titles[0].line, 2);

  // A V2 shell run written later goes up in the next batch.
  std::ofstream(TranscriptPath(), std::ios::app)
      << R"({"type":"shell","id":"msg_sh","shellID":"sh_1","command":"make","status":"exited","exit":2,)"
         R"("time":{"created":1767348004000}})"
      << "\n";
  // The shell run is a finished command, so its one line gives a call and a result: five events
  // become seven.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return SentEvents().size() >= 7; }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::vector<OpenCodeSentEvent> later = SentEvents();
  // The new events follow the first five, at positions 5 and 6. Their ids are made from the
  // message id and the shell id together.
  EXPECT_EQ(later[5].event_id, TranscriptIds::OpenCodeCall("msg_sh", "sh_1").ToString());
  EXPECT_EQ(later[6].event_id, TranscriptIds::OpenCodeCallResult("msg_sh", "sh_1").ToString());
  // The appended line is the fifth of the transcript, so its number is 4.
  EXPECT_EQ(later[6].line, 4);
  EXPECT_TRUE(hub_->Report(kOpenCodeSession).changed_event_ids.empty());
}

// The session the pinned OpenCode wrote (scripts/opencode-job). The server
// refuses the first canonical batch; the next drain projects the same lines
// again, and every line goes up with the event ids it had the first time.
TEST_F(OpenCodeRecordingDaemonTest, ARefusedBatchIsProjectedAgainWithTheSameIds) {
  std::vector<std::string> lines;
  // Read from the source tree. If the file cannot be opened the list stays empty, and the count
  // check below ends the test before lines[0] is used.
  std::ifstream recorded(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/opencode/recorded/list_files.jsonl");
  for (std::string line; std::getline(recorded, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // Taken from the recording, so the expected id of the prompt follows the fixture when it is
  // recorded again.
  const std::string user_id(boost::json::parse(lines[0]).at("info").at("id").as_string());
  // Scripted before the daemon starts, so that the error meets the very first batch. One answer is
  // listed, and the later batches must get through for Record to see all the lines.
  hub_->ScriptCanonicalBatches({test_server::RecordingAnswer::kServerError});
  TerminalRecordingSession session(root_, kOpenCodeSession, TerminalTranscript("opencode", TranscriptPath(), lines));
  auto daemon = Record(session, lines.size());

  // Each batch sent, refused or held: the event ids of each line in it.
  std::vector<std::map<int64_t, std::vector<std::string>>> batches;
  for (const boost::json::object& batch : CanonicalBatches()) {
    // The entry is added before the check for events, so a batch without any still takes its place
    // and k below stays the number of the batch sent.
    std::map<int64_t, std::vector<std::string>>& ids = batches.emplace_back();
    const boost::json::value* events = batch.if_contains("events");
    if (events == nullptr || !events->is_array()) continue;
    for (const boost::json::value& event : events->get_array()) {
      // Ids are kept in the order sent, so the comparison below also fails if the same ids come in
      // another order.
      ids[event.at("line").as_int64()].push_back(std::string(event.at("event_id").as_string()));
    }
  }
  // One refused batch and at least one after it. The number is left open because the lines may go
  // up again in more than one batch.
  ASSERT_GE(batches.size(), 2u) << daemon->Text();
  // The prompt, the eight events of the first answer (thinking, text, three
  // calls with their results) and the closing text.
  const std::map<int64_t, size_t> counts = {{0, 1}, {1, 8}, {2, 1}};
  for (const auto& [line, count] : counts) {
    // Stops here when the refused batch lacks a line, since at() would throw on it both below and
    // in the later comparison.
    ASSERT_TRUE(batches.front().contains(line)) << line;
    EXPECT_EQ(batches.front().at(line).size(), count) << line;
  }
  EXPECT_EQ(batches.front().at(0).front(), TranscriptIds::OpenCode(user_id).ToString());
  // Counts, for each line, the batches after the first that carry it. Each of these must repeat
  // the ids the refused batch had for that line.
  std::map<int64_t, size_t> sent_again;
  for (size_t k = 1; k < batches.size(); ++k) {
    for (const auto& [line, ids] : batches[k]) {
      ++sent_again[line];
      EXPECT_EQ(ids, batches.front().at(line)) << "line " << line << " in batch " << k;
    }
  }
  // The index operator makes a zero for a line that was never sent again, so the check fails with
  // its number.
  for (const auto& [line, count] : counts) EXPECT_GE(sent_again[line], 1u) << line;
  EXPECT_TRUE(hub_->Report(kOpenCodeSession).changed_event_ids.empty());
}

// A hand-over names a file the daemon may read only when it is that
// session's transcript under OpenCode's data directory.
TEST_F(OpenCodeRecordingDaemonTest, AHandOverOutsideOpenCodesDataIsRefused) {
  const std::string user_line =
      R"({"info":{"id":"msg_u","role":"user"},"parts":[{"type":"text","id":"prt_u","text":"hello"}]})";
  TerminalRecordingSession session(root_, kOpenCodeSession,
                                   TerminalTranscript("opencode", TranscriptPath(), {user_line}));
  // An accepted hand-over comes first. It shows that the daemon is connected and takes this kind
  // of transcript, so the refusals below are due to the paths, and each can be asked for once
  // without waiting out "not_yet".
  auto daemon = Record(session, 1);
  const std::string other = "0a1b2c3d4e5f40718293a4b5c6d7e8f9";
  // Each path breaks one half of the rule: the first has the session's file name outside the data
  // directory, the second lies in the right directory under a name that is not the session's.
  const std::vector<fs::path> refused = {
      root_ / "home" / "elsewhere" / (other + ".jsonl"),
      TranscriptPath().parent_path() / "not-the-session.jsonl",
  };
  for (const fs::path& path : refused) {
    TerminalRecordingSession outside(root_, other, TerminalTranscript("opencode", path, {user_line}));
    EXPECT_EQ(
        TerminalRecordingSession::Ask((root_ / "daemons" / "oc.sock").string(), outside.Request(server_.base_url())),
        "refused")
        << path;
  }
  EXPECT_TRUE(daemon->WaitForLine("it is not a transcript of that session under this daemon's OpenCode data"))
      << daemon->Text();
  // A refused session must leave nothing on the server either.
  EXPECT_TRUE(hub_->Lines(other).empty());
}

TEST_F(OpenCodeRecordingDaemonTest, ASubagentTranscriptIsAnnouncedOnceAndAgainAfterARefusal) {
  // Set before the daemon starts, so that the first announcement is met with an error.
  server_.subagent_start().Script({.status = 500, .body = "{}"});
  // Subagent transcripts lie in a directory named after the session, beside its own transcript.
  // The file name "a-b-c" becomes the agent id "abc", without the dashes.
  const fs::path subagent = TranscriptPath().parent_path() / kOpenCodeSession / "a-b-c.jsonl";
  fs::create_directories(subagent.parent_path());
  std::ofstream(subagent) << R"({"info":{"id":"msg_x","role":"user"},"parts":[]})"
                          << "\n";
  // A file in the same directory that is no transcript, for the scan to pass over.
  std::ofstream(subagent.parent_path() / "notes.txt") << "not a transcript\n";
  const std::string user_line =
      R"({"info":{"id":"msg_u","role":"user"},"parts":[{"type":"text","id":"prt_u","text":"delegate"}]})";
  TerminalRecordingSession session(root_, kOpenCodeSession,
                                   TerminalTranscript("opencode", TranscriptPath(), {user_line}));
  auto daemon = Record(session, 1);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !SubagentStarts().empty(); }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  // Compared as text, key order included. The transcript path is the canonical one, so the test
  // resolves it in the same way.
  const std::string expected_body = std::string(R"({"hook_event_name":"subagent_start","session_id":")") +
                                    kOpenCodeSession + R"(","agent_id":"abc","agent_type":"subagent",)" +
                                    R"("transcript_path":")" + fs::canonical(subagent).string() + R"(","cwd":""})";
  EXPECT_EQ(SubagentStarts().front().body, expected_body);

  // Refused: nothing registered; the next drain posts it again, accepted.
  const size_t refused_posts = SubagentStarts().size();
  EXPECT_EQ(daemon->Text().find("registered + child watcher spawned"), std::string::npos) << daemon->Text();
  // The answer is changed before the line is appended, because the new line sets off the drain
  // that posts again. The other way round, that post could still be refused.
  server_.subagent_start().Script({.status = 200, .body = "{}"});
  std::ofstream(TranscriptPath(), std::ios::app) << user_line << "\n";
  ASSERT_TRUE(daemon->WaitForLine("OpenCode subagent abc (subagent) registered + child watcher spawned",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  // The announcement is made although no recorder follows: the daemon logs the request, named by
  // session and agent id, and starts none.
  EXPECT_TRUE(daemon->WaitForLine(std::string("A scan asked for a recorder for ") + kOpenCodeSession +
                                  "-abc, and the daemon starts none for a scan"))
      << daemon->Text();
  // Taken after the registration was logged, so the accepted post is included and any increase
  // from here on would be a repeat.
  const size_t accepted_posts = SubagentStarts().size();
  EXPECT_GT(accepted_posts, refused_posts);

  // Announced: a later drain posts nothing more.
  std::ofstream(TranscriptPath(), std::ios::app) << user_line << "\n";
  // The third line is the first one plus the two appended. Its arrival shows that the daemon has
  // drained again since the subagent was registered.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub_->Lines(kOpenCodeSession).size() >= 3; },
                                         testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_EQ(SubagentStarts().size(), accepted_posts);
}

}  // namespace
}  // namespace drav
