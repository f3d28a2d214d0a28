// What the recorder reads beside Pi and OpenCode transcripts: the pull
// requests their agents created, and OpenCode's subagent transcripts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/harness/vendor_tables/created_pull_request_adapters.h"
#include "core/harness/opencode/opencode_subagent_discovery.h"
#include "core/json/json.h"
#include "core/harness/vendor_tables/vendor_created_pull_request_adapters.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

constexpr char kSideDataPrUrl[] = "https://github.com/o/r/pull/9";

// One transcript in miniature: its lines go to the vendor's adapter in order, and found lists the
// call ids expected over the whole run. An empty found means that nothing may be reported.
struct SideDataCase {
  std::string name;
  std::string vendor;
  std::vector<std::string> lines;
  std::vector<std::string> found;  // call ids of the pull requests found
};

// The command is pasted between JSON quotes without escaping, so a command holding a quote or
// backslash would break the line. The text block before the toolCall makes the adapter look past
// the first content item.
std::string PiCallMessage(const std::string& id, const std::string& command = "gh pr create --fill") {
  return R"({"role":"assistant","content":[{"type":"text","text":"x"},)"
         R"({"type":"toolCall","id":")" + id + R"(","name":"bash","arguments":{"command":")" + command + R"("}}]})";
}

// flags is pasted raw after the content array, so it must be empty or begin with a comma, as in
// ,"isError":false. The id has to equal that of an earlier call for the two to be paired.
std::string PiResultMessage(const std::string& id, const std::string& flags) {
  return R"({"role":"toolResult","toolCallId":")" + id +
         R"(","content":[{"type":"text","text":"https://github.com/o/r/pull/9"}])" + flags + "}";
}

// Kept apart from the message builders because the nested agent case needs bare messages inside
// another line, without this envelope.
std::string PiLine(const std::string& message) { return R"({"type":"message","message":)" + message + "}"; }
std::string PiCall(const std::string& id, const std::string& command = "gh pr create --fill") {
  return PiLine(PiCallMessage(id, command));
}
std::string PiResult(const std::string& id, const std::string& flags) { return PiLine(PiResultMessage(id, flags)); }

// metadata lands inside "state", right after "output", and must be empty or begin with a comma.
// The \n after the address sits in a raw string, so it reaches the parser as a JSON escape and the
// decoded output ends in a newline.
std::string OpenCodePart(const std::string& status, const std::string& metadata) {
  return R"({"info":{"id":"m"},"parts":[{"type":"text","text":"x"},{"type":"tool","tool":"bash","callID":"oc1",)"
         R"("state":{"status":")" + status + R"(","input":{"command":"gh pr create --fill"},)"
         R"("output":"https://github.com/o/r/pull/9\n")" + metadata + "}}]}";
}

TEST(PiOpenCodeCreatedPullRequestTest, FoundFromTranscriptLines) {
  // Left open after "exitCode": so that a case supplies the code and closes both objects: adding
  // 0}} makes a success and 1}} a failure.
  const std::string pi_bash = R"({"type":"message","message":{"role":"bashExecution","command":"gh pr create -f",)"
                              R"("output":"https://github.com/o/r/pull/9","exitCode":)";
  // Success has to be stated, not assumed: a Pi result without isError and an OpenCode part
  // without metadata.exit are dropped like failures. Truncated output is dropped even with exit 0.
  // The nested agent case holds call and result within one line, under details.results[].messages,
  // and must report t2, not the id outer of the enclosing result. A bashExecution carries no call
  // id, hence (none).
  const SideDataCase cases[] = {
      {"pi call settled", "pi", {PiCall("t1"), PiResult("t1", R"(,"isError":false)")}, {"t1"}},
      {"pi result without isError", "pi", {PiCall("t1"), PiResult("t1", "")}, {}},
      {"pi failed result", "pi", {PiCall("t1"), PiResult("t1", R"(,"isError":true)")}, {}},
      {"pi other command", "pi", {PiCall("t1", "ls"), PiResult("t1", R"(,"isError":false)")}, {}},
      {"pi nested agent",
       "pi",
       {R"({"type":"message","message":{"role":"toolResult","toolCallId":"outer","isError":false,"content":"done",)"
        R"("details":{"results":[{"messages":[)" +
            PiCallMessage("t2") + "," + PiResultMessage("t2", R"(,"isError":false)") + "]}]}}}"},
       {"t2"}},
      {"pi bash execution", "pi", {pi_bash + "0}}"}, {"(none)"}},
      {"pi bash execution that failed", "pi", {pi_bash + "1}}"}, {}},
      {"opencode completed", "opencode", {OpenCodePart("completed", R"(,"metadata":{"exit":0})")}, {"oc1"}},
      {"opencode without exit", "opencode", {OpenCodePart("completed", R"(,"metadata":{})")}, {}},
      {"opencode without metadata", "opencode", {OpenCodePart("completed", "")}, {}},
      {"opencode truncated", "opencode",
       {OpenCodePart("completed", R"(,"metadata":{"exit":0,"truncated":true})")}, {}},
      {"opencode error", "opencode", {OpenCodePart("error", R"(,"metadata":{"exit":0})")}, {}},
      {"opencode running", "opencode", {OpenCodePart("running", R"(,"metadata":{"exit":0})")}, {}},
  };
  for (const SideDataCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ICreatedPullRequestAdapter* adapter = CreatedPullRequestAdapters::For(c.vendor);
    ASSERT_NE(adapter, nullptr);
    // Shared by the lines of one case, since a Pi call and its result come on separate lines and
    // the call has to be remembered between them. A new one per case keeps a t1 left waiting by
    // one case from pairing with a result in the next.
    CreatedPullRequestEvidence evidence;
    std::vector<std::string> ids;
    for (const std::string& line : c.lines) {
      adapter->Observe(line, evidence);
      for (const FoundPullRequest& found : evidence.Drain()) {
        EXPECT_EQ(found.pr.url, kSideDataPrUrl);
        // The placeholder lets a pull request found without a call id still show up in the
        // comparison, where skipping it would look like finding nothing.
        ids.push_back(found.call_id.value_or("(none)"));
      }
    }
    EXPECT_EQ(ids, c.found);
  }
}

TEST(PiOpenCodeCreatedPullRequestTest, QuickFiltersSkipLinesUnread) {
  // A tool result with no call waiting is not read, and neither is an
  // OpenCode line without "parts": a broken line shows it was not parsed.
  CreatedPullRequestEvidence evidence;
  // The result comes before its call here, so it has nothing to pair with and must leave nothing
  // waiting.
  PiCreatedPullRequestAdapter().Observe(PiResult("t1", R"(,"isError":false)"), evidence);
  EXPECT_FALSE(evidence.HasPendingCall());
  PiCreatedPullRequestAdapter().Observe(PiCall("t1"), evidence);
  EXPECT_TRUE(evidence.HasPendingCall());
  // This part would be reported as oc1 if read: it is completed and has exit 0. Only the key is
  // renamed, and the 7 replaced characters are the word parts with its two quotes.
  std::string without_parts = OpenCodePart("completed", R"(,"metadata":{"exit":0})");
  without_parts.replace(without_parts.find("\"parts\""), 7, "\"steps\"");
  OpenCodeCreatedPullRequestAdapter().Observe(without_parts, evidence);
  // The Pi call t1 is still waiting at this point; Drain hands out found pull requests, not
  // waiting calls, so it stays empty.
  EXPECT_TRUE(evidence.Drain().empty());
  // Items of another type are passed over, and a newline follows each text, the last one included:
  // a and b give "a\nb\n".
  EXPECT_EQ(PiCreatedPullRequestAdapter::Text(*json::ParseElement(R"([{"type":"text","text":"a"},{"type":"x"},)"
                                                                 R"({"type":"text","text":"b"}])")),
            "a\nb\n");
}

TEST(OpenCodeSubagentDiscoveryTest, FilesBesideTheTranscriptAndTheirAgentTypes) {
  testing_support::TempDir dir;
  const std::string transcript = dir / "s.jsonl";
  EXPECT_EQ(OpenCodeSubagentDiscovery::SubagentDir(transcript), dir / "s");
  // The directory s does not exist yet, which has to read as no subagents and not as an error.
  EXPECT_TRUE(OpenCodeSubagentDiscovery::EnumerateSubagentFiles(transcript).empty());
  std::filesystem::create_directories(dir / "s/nested");
  // The stream is a temporary, closed at the end of the statement, so the content is on disk
  // before it is read below. The agent name stands on the fourth line, behind a record without
  // info, a blank line and a line that is not JSON, so the search must go on past all three.
  std::ofstream(dir / "s/b.jsonl") << "{\"parts\":[]}\n\nnot json\n{\"info\":{\"agent\":\"reviewer\"}}\n";
  std::ofstream(dir / "s/a.jsonl") << "";
  std::ofstream(dir / "s/notes.txt") << "x";
  std::ofstream(dir / "s/nested/c.jsonl") << "";
  // b was created before a, so the expected order is by name and not by creation. The .txt file is
  // left out, and so is c.jsonl, because nested directories are not entered.
  EXPECT_EQ(OpenCodeSubagentDiscovery::EnumerateSubagentFiles(transcript),
            (std::vector<std::string>{dir / "s/a.jsonl", dir / "s/b.jsonl"}));
  EXPECT_EQ(OpenCodeSubagentDiscovery::ResolveAgentType(dir / "s/b.jsonl"), "reviewer");
  // An empty file and a missing one both fall back to the general name, so a caller gets a usable
  // type either way.
  EXPECT_EQ(OpenCodeSubagentDiscovery::ResolveAgentType(dir / "s/a.jsonl"), "subagent");
  EXPECT_EQ(OpenCodeSubagentDiscovery::ResolveAgentType(dir / "s/missing.jsonl"), "subagent");
}

}  // namespace
}  // namespace drav
