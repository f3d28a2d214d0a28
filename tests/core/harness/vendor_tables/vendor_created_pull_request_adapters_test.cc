// The created-pull-request readers of the hook-recorded vendors: for each,
// a table of transcript lines (fed in order to one recording's evidence) to
// the pull requests found, and the output splitting of Gemini and Mistral
// Vibe.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/harness/vendor_tables/created_pull_request_adapters.h"
#include "core/harness/vendor_tables/vendor_created_pull_request_adapters.h"
#include "tests/support/build_paths.h"

namespace drav {
namespace {

// Feeds transcript lines to the per-vendor readers and checks which pull requests come out and
// under which call id. The builder functions below wrap a command, an output and a status in the
// JSON of one vendor, and the big table combines them into short recordings. FoundCallIds runs one
// recording: its lines go in order to the vendor's adapter, which keeps what it has learned in a
// shared evidence object, and the finds are drained from there. The last tests call the Gemini and
// Mistral Vibe output parsers directly. The URL here is the one the table's finds must carry.
constexpr char kPrUrl[] = "https://github.com/o/r/pull/5";

struct AdapterCase {
  std::string name;
  std::string vendor;
  std::vector<std::string> lines;
  std::vector<std::string> found;  // call ids of the pull requests found
};

// Returns the ids in the order they were found. One evidence object lives through the whole
// recording, since a vendor may name the command on one line and give its output on a later one.
std::vector<std::string> FoundCallIds(const AdapterCase& c) {
  const ICreatedPullRequestAdapter* adapter = CreatedPullRequestAdapters::For(c.vendor);
  EXPECT_NE(adapter, nullptr) << c.vendor;
  CreatedPullRequestEvidence evidence;
  std::vector<std::string> ids;
  for (const std::string& line : c.lines) {
    adapter->Observe(line, evidence);
    // Drained after each line, so a find is collected as soon as the line that completes it has
    // been observed.
    for (const FoundPullRequest& found : evidence.Drain()) {
      EXPECT_EQ(found.pr.url, kPrUrl) << c.name;
      // A find without a call id still leaves an entry, so it cannot pass for no find in the
      // comparison.
      ids.push_back(found.call_id.value_or("(none)"));
    }
  }
  return ids;
}

// The result text is inserted as it stands, so it must already be a JSON value with its own
// quotes, as MuseBody returns it.
std::string MuseRecord(const std::string& result_text, const std::string& call = "c1") {
  return R"({"payload_type":"runtime.session","payload":{"event":{"kind":"tool_result_batch_committed","results":[)"
         R"({"tool_call_id":")" + call + R"(","text":)" + result_text + "}]}}}";
}

// A Muse result body as the JSON text of a string.
std::string MuseBody(const std::string& extra) {
  // The body is JSON inside a JSON string, so its inner quotes carry one escape. Text passed as
  // extra lands before the closing brace and must follow suit: it starts with a comma and escapes
  // its quotes, as in ,\"exit_code\":0.
  return "\"{\\\"command\\\":\\\"gh pr create --fill\\\",\\\"output\\\":\\\"https://github.com/o/r/pull/5\\\"" + extra +
         "}\"";
}

// The raw output is inserted as a bare JSON value. The content is appended right after it as a
// further member, so a non-empty one must begin with a comma and its own key.
std::string GrokUpdate(const std::string& status, const std::string& raw, const std::string& content = "") {
  return R"({"params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"g1","status":")" + status +
         R"(","rawOutput":)" + raw + content + "}}}";
}

// The output must arrive as a quoted JSON string. The status is the tool call's own, separate from
// any exit code inside the output, which lets a case set the two against each other.
std::string GeminiRecord(const std::string& status, const std::string& output_json) {
  return R"({"type":"gemini","toolCalls":[{"id":"m1","name":"run_shell_command","status":")" + status +
         R"(","args":{"command":"gh pr create --fill"},"result":[{"functionResponse":{"response":{"output":)" +
         output_json + "}}}]}]}";
}

// The command appears only in this request; the completion built below carries just the call id
// and the output. A Copilot case therefore needs both lines, request first.
std::string CopilotRequest(const std::string& id) {
  return R"({"type":"assistant.message","data":{"toolRequests":[{"name":"bash","toolCallId":")" + id +
         R"(","arguments":{"command":"gh pr create --fill"}}]}})";
}

// The content goes between quotes already in place, so a line break in it has to be passed as a
// backslash and an n. The success value is written without quotes and becomes a JSON boolean.
std::string CopilotComplete(const std::string& id, const std::string& content, const std::string& success = "true") {
  return R"({"type":"tool.execution_complete","data":{"toolCallId":")" + id + R"(","success":)" + success +
         R"(,"result":{"content":")" + content + R"("}}})";
}

// A case with an empty list expects nothing to be found even though a creating command or its URL
// is present; those cases pin the evidence that must not be enough.
TEST(VendorCreatedPullRequestAdaptersTest, EachVendorsLinesYieldTheirPullRequests) {
  const std::string url = kPrUrl;
  // Two Copilot cases depend on several lines. For p2 the first completion only says that shell 5
  // is still running; when the completion of another call later reports shell 5 with exit code 0
  // and the URL, the find is filed under copilot-shell:5, not under p2 or that other call. For p4
  // the first completion has no shell marker, which ends the call, so a second completion that
  // would otherwise count finds nothing. In the Kiro case one item failed and one succeeded, and
  // k1 is expected once.
  const std::vector<AdapterCase> cases = {
      {"muse record", "muse", {MuseRecord(MuseBody(R"(,\"exit_code\":0)"))}, {"c1"}},
      {"muse frame with a broken child",
       "muse",
       {R"({"retained_frame":{},"children":[{"record_json":"not json"},{"record_json":)" +
        std::string("\"") + "{\\\"payload_type\\\":\\\"runtime.session\\\",\\\"payload\\\":{\\\"event\\\":{\\\"kind\\\":"
        "\\\"tool_result_batch_committed\\\",\\\"results\\\":[{\\\"tool_call_id\\\":\\\"c2\\\",\\\"text\\\":"
        "\\\"{\\\\\\\"command\\\\\\\":\\\\\\\"gh pr create\\\\\\\",\\\\\\\"output\\\\\\\":\\\\\\\"" + url +
        "\\\\\\\",\\\\\\\"exit_code\\\\\\\":0}\\\"}]}}}\"}]}"},
       {"c2"}},
      {"muse exit 1", "muse", {MuseRecord(MuseBody(R"(,\"exit_code\":1)"))}, {}},
      {"muse no exit code", "muse", {MuseRecord(MuseBody(""))}, {}},
      {"muse truncated", "muse", {MuseRecord(MuseBody(R"(,\"exit_code\":0,\"truncated\":true)"))}, {}},
      {"muse not completed", "muse", {MuseRecord(MuseBody(R"(,\"exit_code\":0,\"terminal_status\":\"killed\")"))}, {}},

      {"vibe effect",
       "mistral-vibe",
       {R"({"type":"effect","id":"e1","detail":{"toolName":"tools.bash","input":{"command":"gh pr create"}},)"
        R"("state":{"status":"completed","output":{"structured_content":{"returncode":0,"stdout":")" + url + R"("}}}})"},
       {"e1"}},
      {"vibe call and tool message",
       "mistral-vibe",
       {R"({"role":"assistant","tool_calls":[{"id":"v1","function":{"name":"bash","arguments":"{\"cmd\":\"gh pr create --fill\"}"}}]})",
        R"({"role":"tool","tool_call_id":"v1","content":"command: gh pr create --fill\nstdout: )" + url +
            R"(\nreturncode: 0\nwas_truncated: False"})"},
       {"v1"}},
      {"vibe empty return code",
       "mistral-vibe",
       {R"({"role":"assistant","tool_calls":[{"id":"v2","function":{"name":"bash","arguments":{"command":"gh pr create"}}}]})",
        R"({"role":"tool","tool_call_id":"v2","content":"stdout: )" + url + R"(\nreturncode:"})"},
       {}},
      {"vibe not bash",
       "mistral-vibe",
       {R"({"role":"assistant","tool_calls":[{"id":"v3","function":{"name":"bashful","arguments":{"command":"gh pr create"}}}]})",
        R"({"role":"tool","tool_call_id":"v3","content":"stdout: )" + url + R"(\nreturncode: 0"})"},
       {}},

      {"kiro two items, one failed",
       "kiro",
       {R"({"kind":"ToolResults","data":{"results":{"k1":{"tool":{"kind":{"BuiltIn":{"ExecuteCmd":{"command":"gh pr create"}}}},)"
        R"("result":{"Success":{"items":[{"Json":{"exit_status":"exit status: 1","stdout":")" + url +
        R"("}},{"Json":{"exit_status":"exit status: 0","stdout":")" + url + R"("}}]}}}}}})"},
       {"k1"}},

      {"grok result", "grok",
       {GrokUpdate("completed", R"({"Result":{"command":"gh pr create","output":")" + url + R"(","exit_code":0}})")}, {"g1"}},
      {"grok failed", "grok",
       {GrokUpdate("failed", R"({"Result":{"command":"gh pr create","output":")" + url + R"(","exit_code":0}})")}, {}},
      {"grok bash with content", "grok",
       {GrokUpdate("completed", R"({"type":"Bash","command":"gh pr create","exit_code":0})",
                   R"(,"content":[{"content":{"text":"https://github.com/o/"}},{"x":1},{"content":{"text":"r/pull/5"}}])")},
       {"g1"}},

      {"gemini success", "gemini",
       {GeminiRecord("success", R"j("Command: gh pr create\nDirectory: (root)\nOutput: )j" + url +
                                    R"j(\nError: (none)\nExit Code: 0\nSignal: (none)")j")},
       {"m1"}},
      {"gemini exit 1", "gemini", {GeminiRecord("success", R"("Output: )" + url + R"(\nExit Code: 1")")}, {}},
      {"gemini stdout lead without exit code", "gemini", {GeminiRecord("success", R"("Stdout: )" + url + R"(")")}, {}},
      {"gemini status error", "gemini", {GeminiRecord("error", R"("Output: )" + url + R"(\nExit Code: 0")")}, {}},

      {"copilot plain", "copilot",
       {CopilotRequest("p1"), CopilotComplete("p1", url + "\\n<shellId: 3 completed with exit code 0>")}, {"p1"}},
      {"copilot detached shell", "copilot",
       {CopilotRequest("p2"), CopilotComplete("p2", "<command with shellId: 5 is still running after 30s>"),
        CopilotComplete("other", url + "\\n<shellId: 5 completed with exit code 0>")},
       {"copilot-shell:5"}},
      {"copilot failed with code 0", "copilot",
       {CopilotRequest("p3"), CopilotComplete("p3", url + "\\n<shellId: 3 completed with exit code 0>", "false")}, {}},
      {"copilot no marker drops the call", "copilot",
       {CopilotRequest("p4"), CopilotComplete("p4", "something else"),
        CopilotComplete("p4", url + "\\n<shellId: 3 completed with exit code 0>")},
       {}},
  };
  for (const AdapterCase& c : cases) EXPECT_EQ(FoundCallIds(c), c.found) << c.name;
}

// A chat log the Gemini CLI itself wrote for a shell call of
// `gh pr create` (the Gemini job keeps it current): the one pull request it
// printed is found, under the call's id.
TEST(VendorCreatedPullRequestAdaptersTest, TheGeminiClisChatLogOfGhPrCreateYieldsItsPullRequest) {
  std::ifstream in(std::string(testing_support::SourceDir()) + "/tests/support/fixtures/gemini/gemini_pr_create.jsonl");
  ASSERT_TRUE(in.is_open());
  CreatedPullRequestEvidence evidence;
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // Nothing is drained between lines here; the finds gather in the evidence until the whole log
    // has been read.
    CreatedPullRequestAdapters::For("gemini")->Observe(line, evidence);
  }
  const std::vector<FoundPullRequest> found = evidence.Drain();
  // Stops the test before the indexing below if there is no find or more than one; the line count
  // tells an empty log from one that was read but not recognised.
  ASSERT_EQ(found.size(), 1u) << lines << " lines";
  EXPECT_EQ(found[0].pr.url, "https://github.com/o/r/pull/12");
  EXPECT_EQ(found[0].pr.number, 12);
  EXPECT_TRUE(found[0].call_id.has_value());
}

// A null adapter is the regular answer for a vendor without a reader, so callers of For have to
// check for it.
TEST(VendorCreatedPullRequestAdaptersTest, CursorAndAntigravityHaveNoAdapter) {
  EXPECT_EQ(CreatedPullRequestAdapters::For("cursor"), nullptr);
  EXPECT_EQ(CreatedPullRequestAdapters::For("antigravity"), nullptr);
}

TEST(VendorCreatedPullRequestAdaptersTest, GeminiOutputLosesTheToolsHeadAndTrailer) {
  using Parsed = GeminiCreatedPullRequestAdapter::ParsedOutput;
  const auto parse = [](std::string_view text) { return GeminiCreatedPullRequestAdapter::Parse(text); };
  const Parsed ok = parse("Command: gh pr create\nDirectory: (root)\nOutput: line one\nline two\nError: (none)\n"
                          "Exit Code: 0\nSignal: (none)\n\n");
  // The text starts after the Output lead and ends before the Error line. Line breaks inside it
  // stay, and the blank lines after the trailer do no harm.
  EXPECT_EQ(ok.text, "line one\nline two");
  EXPECT_FALSE(ok.failed);
  // A head without an Output part counts as failed, although nothing in it reports an error.
  EXPECT_TRUE(parse("Command: x\n").failed);
  EXPECT_EQ(parse("no lead\nExit Code: 0").text, "");
  // The exit code of 0 does not rescue a text that lacks the lead.
  EXPECT_TRUE(parse("no lead\nExit Code: 0").failed);
  // A signal other than (none) means failure even when no exit code is given.
  EXPECT_TRUE(parse("Output: x\nSignal: 9").failed);
  // The wrapper newer CLIs put around a shell's output (as the pinned CLI
  // writes it), and only a whole one.
  const Parsed wrapped = parse("<untrusted_context source=\"shell_remote\">\nOutput: https://github.com/o/r/pull/12\n"
                               "Process Group PGID: 4321\n</untrusted_context>");
  EXPECT_EQ(wrapped.text, "https://github.com/o/r/pull/12");
  // Inside the wrapper a missing exit code line is no failure; the process group line is cut off
  // as part of the trailer.
  EXPECT_FALSE(wrapped.failed);
  EXPECT_TRUE(parse("<untrusted_context source=\"shell_remote\">\nOutput: x\nExit Code: 1\n</untrusted_context>").failed);
  // The closing tag is missing, so the output may be cut short and is not accepted.
  EXPECT_TRUE(parse("<untrusted_context source=\"shell_remote\">\nOutput: x").failed);
}

TEST(VendorCreatedPullRequestAdaptersTest, MistralVibeFieldsJoinTheirContinuationLines) {
  const auto fields = MistralVibeCreatedPullRequestAdapter::Fields(
      "command: gh pr create\nstdout: first\nsecond\nreturncode:  -0 \nwas_truncated: FALSE");
  // The line "second" starts no known field, so it is joined to stdout with its line break kept.
  EXPECT_EQ(fields.stdout_text, "first\nsecond");
  EXPECT_TRUE(fields.has_exit_code);
  // The value is read with the blanks around it ignored, and -0 counts as zero.
  EXPECT_EQ(fields.exit_code, 0);
  EXPECT_FALSE(fields.truncated);
  // The word no is not taken for false, so the output is treated as truncated; FALSE above is
  // accepted in capitals.
  EXPECT_TRUE(MistralVibeCreatedPullRequestAdapter::Fields("was_truncated: no").truncated);
  // The name may have a dotted prefix, but merely ending in bash, as xbash does, is not enough.
  EXPECT_TRUE(MistralVibeCreatedPullRequestAdapter::IsBash("tools.bash"));
  EXPECT_FALSE(MistralVibeCreatedPullRequestAdapter::IsBash("xbash"));
}

}  // namespace
}  // namespace drav
