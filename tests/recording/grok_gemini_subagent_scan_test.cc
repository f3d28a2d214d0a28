// The Grok, Gemini and Mistral Vibe subagent listers under the scan loop,
// over real session folders and a loopback server with scripted statuses:
// which children are found, what their starts carry, what the host is
// asked, and the log lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "recording/gemini/gemini_subagent_scan.h"
#include "recording/grok/grok_subagent_scan.h"
#include "recording/mistral_vibe/mistral_vibe_subagent_scan.h"
#include "tests/recording/subagent_scan_fixture.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The leading characters rise from the parent through A, B and C, so a sorted set or sorted
// request bodies list the children in that order. Logs, file names and the tracker hold the ids
// with their dashes, while posted starts and host records carry them without.
constexpr char kScanParent[] = "11111111-2222-4333-8444-555555555555";
constexpr char kScanChildA[] = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr char kScanChildB[] = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr char kScanChildC[] = "cccccccc-0000-4000-8000-00000000000c";

// Works on its own copy, so the constants keep their dashes. A 36-character id comes out as the 32
// characters expected as agent_id.
std::string ScanDashless(std::string id) {
  std::erase(id, '-');
  return id;
}

// The update object is left open while it is built, so the three braces at the end close update,
// params and the whole message.
std::string GrokAnnouncement(const std::string& kind, const std::string& child, const std::string& type = "") {
  std::string update = R"({"sessionUpdate":")" + kind + R"(","child_session_id":")" + child + "\"";
  // Without a type the key is absent altogether, not empty. A child announced that way is expected
  // to start as "subagent".
  if (!type.empty()) update += R"(,"subagent_type":")" + type + "\"";
  return R"({"method":"_x.ai/session/update","params":{"update":)" + update + "}}}";
}

// Replaces the whole file, so a second call on the same path does not append. The stream closes on
// return, which puts the text on disk before the next scan reads it.
void WriteLines(const fs::path& path, const std::vector<std::string>& lines) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
}

class GrokGeminiSubagentScanTest : public testing_support::SubagentScanTest {
 protected:
  // Parent and children are sibling folders under one encoded working directory, so a child's log
  // is found from its session id alone.
  fs::path GrokLog(const std::string& session) const {
    return root_ / "sessions" / "%2Fwork" / session / "updates.jsonl";
  }
  // Runs one pass over the parent's log path. The drained lines stand for what was newly read from
  // that log, and need not be in the file on disk.
  void ScanGrok(const std::vector<std::string>& drained, CancelToken cancel = {}) {
    Scan(grok_, GrokLog(kScanParent), drained, cancel);
  }

  // Must stay declared before grok_, because members are initialised in declaration order and the
  // loop is built from this handle. The tests keep the handle to look into the tracker after a
  // scan.
  Shared<GrokSubagentLister> grok_lister_ = MakeShared<GrokSubagentLister>(context_, kScanParent);
  SubagentScanLoop grok_{kScanParent, grok_lister_, context_};
};

TEST_F(GrokGeminiSubagentScanTest, GrokChildrenAreStartedOnceTheirLogExistsAndSettledWhenFinished) {
  host_.start_answer = true;
  // Child B has already finished but has a log, so it must still be started. Child C has finished
  // as well and has no log yet, so its finish has to be remembered until its start goes through.
  WriteLines(GrokLog(kScanParent), {
                                       GrokAnnouncement("subagent_spawned", kScanChildA, "explore"),
                                       GrokAnnouncement("subagent_spawned", kScanChildB),
                                       GrokAnnouncement("subagent_spawned", kScanChildC, "review"),
                                       GrokAnnouncement("subagent_finished", kScanChildB),
                                       GrokAnnouncement("subagent_finished", kScanChildC),
                                   });
  WriteLines(GrokLog(kScanChildA), {"{}"});
  WriteLines(GrokLog(kScanChildB), {"{}"});
  // The third child's log is not there yet; its start waits for it.
  ScanGrok({});
  std::vector<std::string> starts = TakePosts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].find(R"("agent_id":")" + ScanDashless(kScanChildA) + R"(")"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find(R"("agent_type":"explore")"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find(R"("session_id":")" + std::string(kScanParent) + "\""), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find(R"("transcript_path":")" + GrokLog(kScanChildA).string() + "\""), std::string::npos);
  EXPECT_NE(starts[1].find(R"("agent_type":"subagent")"), std::string::npos) << starts[1];
  ASSERT_EQ(host_.children.size(), 2u);
  EXPECT_EQ(host_.children[0].agent_id, ScanDashless(kScanChildA));
  EXPECT_EQ(host_.children[0].vendor, "grok");
  EXPECT_EQ(host_.children[0].transcript_path, GrokLog(kScanChildA).string());
  // The loop names children as parent id, dash, dashless child id. Child C is missing here because
  // it has not been started.
  EXPECT_EQ(grok_.Children(), (std::set<std::string>{std::string(kScanParent) + "-" + ScanDashless(kScanChildA),
                                                     std::string(kScanParent) + "-" + ScanDashless(kScanChildB)}));
  EXPECT_EQ(log_.Count("Grok subagent " + ScanDashless(kScanChildA) + " (explore) registered"), 1u);
  EXPECT_EQ(log_.Count("Grok subagent " + ScanDashless(kScanChildB) + " (subagent) registered"), 1u);

  // The server refuses: the new child's start is posted at every scan
  // until it is accepted. Only the drained lines are read now; the started
  // child that finished is settled.
  WriteLines(GrokLog(kScanChildC), {"{}"});
  AnswerStatus(500);
  ScanGrok({});
  ScanGrok({});
  starts = TakePosts();
  // Only a lower bound: two scans give at least one post each, and the test leaves room for
  // further tries within a scan.
  EXPECT_GE(starts.size(), 2u);
  for (const std::string& body : starts) EXPECT_NE(body.find(ScanDashless(kScanChildC)), std::string::npos) << body;
  // A refused start must not mark the child as started, or no later scan would post it. Its finish
  // is not settled either, so B is the only stopped child so far.
  EXPECT_FALSE(grok_lister_->tracker().started_children.contains(kScanChildC));
  EXPECT_EQ(grok_lister_->tracker().stopped_children, std::set<std::string>{kScanChildB});
  AnswerStatus(200);
  ScanGrok({GrokAnnouncement("subagent_finished", kScanChildA)});
  // The one post is C's, accepted at last. A was started in the first scan, so its finish line
  // settles it without another start.
  EXPECT_EQ(TakePosts().size(), 1u);
  ScanGrok({});
  EXPECT_TRUE(TakePosts().empty());
  // C's finish was announced only in the first scan's log, so its place here shows that the finish
  // outlived the refused starts.
  EXPECT_EQ(grok_lister_->tracker().stopped_children, (std::set<std::string>{kScanChildA, kScanChildB, kScanChildC}));
  EXPECT_EQ(host_.children.size(), 3u);
}

TEST_F(GrokGeminiSubagentScanTest, AGrokScanThatCannotReadTheWholeLogObservesTheDrainedLines) {
  // No parent log on disk: the drained lines are all there is, and the
  // next scan tries the whole log again.
  WriteLines(GrokLog(kScanChildA), {"{}"});
  ScanGrok({GrokAnnouncement("subagent_spawned", kScanChildA)});
  // Staying unseeded is what makes the next scan go back to the whole log; the drained
  // announcement is still enough to post the start.
  EXPECT_FALSE(grok_lister_->tracker().seeded);
  EXPECT_EQ(TakePosts().size(), 1u);
}

TEST_F(GrokGeminiSubagentScanTest, GeminiChildLogsArePostedWithTheirAgentNamesOnce) {
  host_.start_answer = true;
  SubagentScanLoop gemini{"S", MakeShared<GeminiSubagentLister>(context_, "S"), context_};
  const fs::path parent = root_ / "tmp" / "repo" / "chats" / "session-1.jsonl";
  // The agent name comes from this invoke_agent call, joined to the child by agentId. Child B is
  // mentioned nowhere in the parent log, so it can only get the default type.
  WriteLines(parent, {
                         R"({"sessionId":"S","startTime":"2026-12-19T10:00:00Z"})",
                         R"({"type":"gemini","toolCalls":[{"id":"c1","name":"invoke_agent","agentId":")" +
                             std::string(kScanChildA) + R"(","args":{"agent_name":"reviewer"}}]})",
                     });
  // Child logs sit in a folder named after the parent's session id, next to the parent log, and
  // the file name without its extension is the child's id.
  const fs::path named = parent.parent_path() / "S" / (std::string(kScanChildA) + ".jsonl");
  const fs::path unnamed = parent.parent_path() / "S" / (std::string(kScanChildB) + ".jsonl");
  const fs::path odd = parent.parent_path() / "S" / "notes.jsonl";
  WriteLines(named, {"{}"});
  WriteLines(odd, {"{}"});
  AnswerStatus(400);
  Scan(gemini, parent);
  EXPECT_EQ(TakePosts().size(), 1u);  // the refused one; the odd name never
  // A refused start leaves no child with the host, so the next scan has to post A again along with
  // the new B.
  EXPECT_TRUE(host_.children.empty());
  AnswerStatus(200);
  WriteLines(unnamed, {"{}"});
  Scan(gemini, parent);
  std::vector<std::string> starts = TakePosts();
  ASSERT_EQ(starts.size(), 2u);
  // The bodies agree up to agent_id, so sorting puts A before B whatever order the child logs were
  // found in.
  std::sort(starts.begin(), starts.end());
  EXPECT_NE(starts[0].find(R"("agent_id":")" + ScanDashless(kScanChildA) + R"(","agent_type":"reviewer")"),
            std::string::npos)
      << starts[0];
  EXPECT_NE(starts[1].find(R"("agent_type":"subagent")"), std::string::npos) << starts[1];
  EXPECT_NE(starts[0].find(R"("cwd":"")"), std::string::npos) << starts[0];
  EXPECT_EQ(host_.children.size(), 2u);
  EXPECT_EQ(gemini.Children().count("S-" + ScanDashless(kScanChildA)), 1u);
  // A was posted twice, but only the accepted start counts as a registration.
  EXPECT_EQ(
      log_.Count("Gemini subagent " + ScanDashless(kScanChildA) + " (reviewer) registered + child watcher spawned"),
      1u);
  Scan(gemini, parent);
  EXPECT_TRUE(TakePosts().empty());
}

TEST_F(GrokGeminiSubagentScanTest, MistralVibeChildrenAreFollowedAnnouncedOnceAndKeptUntilTheirStoreExists) {
  // This test has a config root of its own, because the live transcripts and their source files
  // are written below it. Host, server, clock and log are still the fixture's.
  const ConfigRoot config((root_ / "config").string());
  const SubagentScanContext vibe{
      .host = host_, .config = config, .url = url_, .http = http_, .time = clock_, .log = log_};
  const fs::path stores = root_ / "vibe" / "logs" / "session" / "unified";
  const std::string parent_live = config.Path({"mistral-vibe", "P.jsonl"});
  // A source file has two lines: the store folder the transcript is made from, then the model.
  WriteLines(parent_live + ".source", {(stores / "P").string(), "devstral"});
  const auto child_store = [&](const std::string& name) {
    WriteLines(
        stores / name / "journal" / "1.jsonl",
        {R"({"type":"projection_delta","payload":{"delta":[{"op":"append_entry","entry":{"id":"m","type":"message","role":"user","content":"go"}}]}})"});
  };
  child_store("P");
  child_store("child-AB");
  child_store("child-EF");
  // The list covers a typed child, one whose store is missing, a repeat of the first under another
  // type, a name with an underscore that also has no store, and an untyped child with a store.
  // Only the first and the last can start at once; the repeat must not replace the type
  // "reviewer".
  std::vector<MistralVibeSubagent> found = {{"child-AB", "reviewer"},
                                            {"child-CD", std::nullopt},
                                            {"child-AB", "other"},
                                            {"child-x_y", std::nullopt},
                                            {"child-EF", std::nullopt}};
  // The lister empties this list during a scan and picks up what is added later, so the list has
  // to outlive the loop.
  SubagentScanLoop loop{"P", MakeShared<MistralVibeSubagentLister>(vibe, "P", found), vibe};
  const auto scan = [&](CancelToken cancel = {}) { Scan(loop, parent_live, {}, cancel); };
  scan();
  EXPECT_TRUE(found.empty()) << "the lister took them over";
  std::vector<std::string> starts = TakePosts();
  ASSERT_EQ(starts.size(), 2u);
  // The id drops the "child-" prefix and is put in lower case: child-AB becomes ab, and its live
  // transcript is named P-ab.
  const std::string child_live = config.Path({"mistral-vibe", "P-ab.jsonl"});
  EXPECT_EQ(
      starts[0],
      R"({"hook_event_name":"subagent_start","session_id":"P","agent_id":"ab","agent_type":"reviewer","transcript_path":")" +
          child_live + R"(","cwd":""})");
  EXPECT_NE(starts[1].find(R"("agent_id":"ef","agent_type":"subagent")"), std::string::npos) << starts[1];
  // Each child's live transcript and source file are there, the parent's
  // model carried over.
  std::ifstream source(child_live + ".source");
  std::string first, second;
  std::getline(source, first);
  std::getline(source, second);
  EXPECT_EQ(first, (stores / "child-AB").string());
  EXPECT_EQ(second, "devstral");
  EXPECT_TRUE(fs::exists(child_live));
  ASSERT_EQ(host_.children.size(), 2u);
  EXPECT_EQ(host_.children[0].vendor, "mistral-vibe");
  EXPECT_EQ(host_.children[0].transcript_path, child_live);
  EXPECT_EQ(log_.Count("Mistral Vibe subagent ab registered + child watcher spawned"), 1u);

  // The child whose store was not there is posted once it is, refused
  // first, then accepted; an announced child found again is not posted.
  scan();
  EXPECT_TRUE(TakePosts().empty());
  child_store("child-CD");
  AnswerStatus(500);
  scan();
  starts = TakePosts();
  ASSERT_FALSE(starts.empty());
  for (const std::string& body : starts) EXPECT_NE(body.find(R"("agent_id":"cd")"), std::string::npos) << body;
  AnswerStatus(200);
  // Reports an announced child again just as child-CD becomes acceptable, so the single post below
  // must be the one for cd.
  found.push_back({"child-AB", "reviewer"});
  scan();
  EXPECT_EQ(TakePosts().size(), 1u);
  scan();
  EXPECT_TRUE(TakePosts().empty());
  EXPECT_EQ(host_.children.size(), 3u);
}

}  // namespace
}  // namespace drav
